# Entry points for people and CI: `make run` starts the service, `make test` proves it.
SHELL := /bin/bash
.DEFAULT_GOAL := build

BUILD_DIR := build
CLANG_DIR := build-clang
SANITIZE_DIR := build-sanitize
TSAN_DIR := build-tsan
PACKAGES := cmake/debian-packages.txt
TEST_PACKAGES := cmake/debian-packages-test.txt
JOBS := $(shell nproc)

.PHONY: deps deps-test build test test-clang run bench test-sanitize test-tsan fuzz clean

# Installs the Debian packages of the lists that are missing: as root with apt-get, otherwise
# through sudo. The package index is refreshed once, and only when something is missing.
# Node.js (for the npm-built assets) is installed only where there is no `node` at all: a
# machine's own Node.js already carries npm, and Debian's npm package would conflict with it.
# `deps` is what the service needs, `deps-test` adds what the tests need.
deps: LISTS := $(PACKAGES)
deps-test: LISTS := $(PACKAGES) $(TEST_PACKAGES)
deps deps-test:
	@set -euo pipefail; \
	missing=(); \
	while read -r pkg; do \
	  [[ -z "$$pkg" || "$$pkg" == \#* ]] && continue; \
	  dpkg-query -W -f='$${Status}' "$$pkg" 2>/dev/null | grep -q 'install ok installed' \
	    || missing+=("$$pkg"); \
	done < <(sed -e 's/[[:space:]]*$$//' $(LISTS)); \
	command -v node >/dev/null || missing+=(nodejs npm); \
	if (( $${#missing[@]} )); then \
	  if [[ $$(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi; \
	  echo "Installing missing packages: $${missing[*]}"; \
	  "$${sudo[@]}" apt-get update; \
	  "$${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$${missing[@]}"; \
	fi

# Everything: the service, the tests and the benchmarks. The options are given each time
# because `make run` configures the same directory without the tests.
build:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPELORN_BUILD_TESTS=ON -DPELORN_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR)

test: deps-test build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# The whole suite built with clang instead of g++: the code base must compile with both.
# Clang 14 with libstdc++ 12 has no std::source_location; the stand-in of base/source_location.h
# knows only a function's bare name, so the one test of the qualified name in a log entry runs in
# the g++ builds alone.
CLANG_EXCLUDED := ^LoggerTest\.JsonLine$$
test-clang: deps-test
	cmake -S . -B $(CLANG_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPELORN_BUILD_TESTS=ON -DPELORN_BUILD_BENCH=ON
	cmake --build $(CLANG_DIR)
	ctest --test-dir $(CLANG_DIR) --output-on-failure -j$(JOBS) -E '$(CLANG_EXCLUDED)'

# Only the service: no test or benchmark package is needed, and nothing else is compiled.
# A first run binds 127.0.0.1:9443, so it works on any machine; edit .env to change that.
run: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPELORN_BUILD_TESTS=OFF -DPELORN_BUILD_BENCH=OFF
	cmake --build $(BUILD_DIR) --target pelorn
	@if [[ ! -e .env ]]; then cp .env.example .env && echo "Wrote a default .env (from .env.example)"; fi
	./$(BUILD_DIR)/pelorn

# Every benchmark executable of the build; each prints its own figures.
bench: build
	@set -euo pipefail; shopt -s nullglob; ran=0; \
	for b in $(BUILD_DIR)/bench/*_bench; do \
	  [[ -f "$$b" && -x "$$b" ]] || continue; \
	  echo "== $$b"; "$$b"; ran=1; \
	done; \
	(( ran )) || echo "No benchmarks built under $(BUILD_DIR)/bench"

test-sanitize: deps-test
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DPELORN_SANITIZE=address,undefined -DPELORN_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_DIR)
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j$(JOBS)

# ThreadSanitizer over the tests that drive the database, the server, the scheduler, the
# job and the reconciliation sweeps from several threads at once.
TSAN_TARGETS := db_test server_test scheduler_test process_events_test reconcile_test log_test monitor_test vcsim_bin
TSAN_TESTS := ^(Pool|PoolTest|PoolQueueTest|CommitQueueTest|Lease|LocalDBTest|QueriesTest|Close|Server|Stream|Tls|TlsStart|Shutdown|Load|Timeout|Scheduler|ProcessEventsTest|VmModifyDiskTest|ReconcilerTest|ReconcileRouteTest|Logger|MonitorScrape|MonitorFacts)\.
test-tsan: deps-test
	cmake -S . -B $(TSAN_DIR) -G Ninja -DPELORN_SANITIZE=thread -DPELORN_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) --target $(TSAN_TARGETS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)'

# Every libFuzzer target for a bounded time (seconds per target: FUZZ_SECONDS).
FUZZ_SECONDS ?= 30
fuzz: deps-test
	bash fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(CLANG_DIR) $(SANITIZE_DIR) $(TSAN_DIR)
