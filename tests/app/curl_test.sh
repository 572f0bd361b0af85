#!/usr/bin/env bash
# The route table over a real socket: curl against the service binary, started in a scratch
# directory with plain HTTP and an API token.
#   curl_test.sh <service binary>
set -u
binary=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/pelorn-curl-XXXXXX")
port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
token="tok-$RANDOM$RANDOM"
printf 'BIND_IP=127.0.0.1\nBIND_PORT=%s\nBIND_DISABLE_TLS=true\nAPI_TOKEN=%s\nLOG_LEVEL=debug\n' \
  "$port" "$token" >"$dir/.env"
: >"$dir/db.sqlite3"  # else the service opens the one beside its executable

(cd "$dir" && exec env -i PATH="$PATH" HOME="$dir" BIND_IP=127.0.0.1 "$binary" >"$dir/out.log" 2>&1) &
pid=$!
cleanup() {
  kill -KILL "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

base="http://127.0.0.1:$port"
for _ in $(seq 1 300); do
  curl -s -o /dev/null "$base/" && break
  kill -0 "$pid" 2>/dev/null || { echo "service exited early"; cat "$dir/out.log"; exit 1; }
  sleep 0.1
done

passed=0
failed=0
check() {  # check <what> <got> <want>
  if [[ "$2" == "$3" ]]; then
    passed=$((passed + 1)); echo "ok   $1"
  else
    failed=$((failed + 1)); echo "FAIL $1: got [$2] want [$3]"
  fi
}
# fetch <curl args...>: sets status, headers (lower-case names) and body
fetch() {
  curl -s --max-time 10 -D "$dir/h" -o "$dir/b" "$@" >/dev/null
  status=$(head -1 "$dir/h" | cut -d' ' -f2)
  headers=$(tr -d '\r' <"$dir/h" | tail -n +2 | sed 's/^\([^:]*\):/\L\1:/')
  body=$(cat "$dir/b"; echo x); body=${body%x}
}
header() { printf '%s\n' "$headers" | sed -n "s/^$1: //p" | head -1; }

fetch "$base/assets/css/mvp.css"
size=$(header content-length)
check "mvp.css status" "$status" 200
check "mvp.css type" "$(header content-type)" "text/css; charset=utf-8"
check "mvp.css cache" "$(header cache-control)" "no-cache"
check "mvp.css ranges" "$(header accept-ranges)" "bytes"
check "mvp.css no last-modified" "$(header last-modified)" ""
check "mvp.css length" "$(wc -c <"$dir/b" | tr -d ' ')" "$size"
check "mvp.css content" "$(head -c 17 "$dir/b")" "/* MVP.css v1.14 "

fetch -X POST "$base/assets/css/mvp.css"
check "POST asset status" "$status" 200
check "POST asset length" "$(wc -c <"$dir/b" | tr -d ' ')" "$size"

fetch -I "$base/assets/css/mvp.css"
check "HEAD asset status" "$status" 200
check "HEAD asset length header" "$(header content-length)" "$size"
# On the wire: nothing may follow the header block of a HEAD answer.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'HEAD /assets/css/mvp.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
timeout 10 cat <&3 >"$dir/raw"
exec 3<&-
check "HEAD asset no body" "$(sed -n '/^\r$/,$p' "$dir/raw" | tail -n +2 | wc -c | tr -d ' ')" 0

fetch "$base/assets/js/user@example.com"
check "htmx type" "$(header content-type)" "text/javascript; charset=utf-8"
check "htmx size" "$(header content-length)" 49567

fetch -r 0-9 "$base/assets/css/mvp.css"
check "range status" "$status" 206
check "range header" "$(header content-range)" "bytes 0-9/$size"
check "range body" "$body" "/* MVP.css"
fetch -r 0-1,4-5 "$base/assets/css/mvp.css"
check "ranges status" "$status" 206
check "ranges type" "$(header content-type | cut -d';' -f1)" "multipart/byteranges"
fetch -r "$size-" "$base/assets/css/mvp.css"
check "unsatisfiable status" "$status" 416
check "unsatisfiable range" "$(header content-range)" "bytes */$size"

fetch "$base/assets/js/missing.js"
check "missing status" "$status" 404
check "missing body" "$body" $'404 page not found\n'
check "missing no cache" "$(header cache-control)" ""

fetch "$base/assets?a=1"
check "/assets status" "$status" 301
check "/assets location" "$(header location)" "/assets/?a=1"
fetch --path-as-is "$base/assets/../api/import/vm?x=1"
check "dot-dot status" "$status" 301
check "dot-dot location" "$(header location)" "/api/import/vm?x=1"
fetch "$base/assets/"
check "listing" "$body" $'<pre>\n<a href="css/">css/</a>\n<a href="js/">js/</a>\n</pre>\n'
check "listing type" "$(header content-type)" "text/html; charset=utf-8"

for target in / /no/such/page; do
  fetch "$base$target"
  check "$target status" "$status" 200
  check "$target type" "$(header content-type)" "text/html; charset=utf-8"
  check "$target no cache" "$(header cache-control)" ""
  check "$target page" "${body:0:15}" "<!doctype html>"
done

fetch -X POST -d '{}' "$base/api/import/vm"
check "no token status" "$status" 401
check "no token body" "$body" $'Unauthorized\n'
fetch -X POST -d '{}' -H "Authorization: Bearer wrong-$token" "$base/api/import/vm"
check "wrong token status" "$status" 401
fetch -X POST -d '{}' -H "Authorization: Bearer $token" "$base/api/import/vm"
if [[ "$status" != 401 && "$status" != 404 ]]; then got=handled; else got=$status; fi
check "right token reaches the handler" "$got" handled

kill -INT "$pid"
for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid"
check "exit status after SIGINT" "$?" 0
check "rejections logged" "$(grep -c 'rejected API request without valid token' "$dir/out.log")" 2
check "token never logged" "$(grep -c -- "$token" "$dir/out.log")" 0
check "requests logged" "$(grep 'Request recieved' "$dir/out.log" | grep -c 'path=/assets/css/mvp.css')" 7

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
