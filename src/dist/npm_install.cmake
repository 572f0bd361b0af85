# Installs the web project's npm packages into the build tree, never the source tree: copies
# package.json, the lock file and .npmrc to DIR and runs `npm ci` there (`npm install` when no
# lock file is committed). Run as:
#   cmake -DSRC=<web/> -DDIR=<build dir> -DNPM=<npm> -DSTAMP=<file> -P npm_install.cmake
file(MAKE_DIRECTORY "${DIR}")
file(COPY_FILE "${SRC}/package.json" "${DIR}/package.json" ONLY_IF_DIFFERENT)
file(COPY_FILE "${SRC}/.npmrc" "${DIR}/.npmrc" ONLY_IF_DIFFERENT)
if(EXISTS "${SRC}/package-lock.json")
  file(COPY_FILE "${SRC}/package-lock.json" "${DIR}/package-lock.json" ONLY_IF_DIFFERENT)
  set(args ci)
else()
  file(REMOVE "${DIR}/package-lock.json")
  set(args install)
endif()
execute_process(COMMAND "${NPM}" ${args} --prefer-offline --no-audit --no-fund
                WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ${args} failed in ${DIR} (exit ${rc})")
endif()
file(TOUCH "${STAMP}")
