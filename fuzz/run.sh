#!/usr/bin/env bash
# Bounded fuzzing run for CI and developers: builds every libFuzzer target with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, replays the saved crashes of
# fuzz/regressions/<target>/, then fuzzes each target for a fixed time starting from a copy of
# fuzz/corpus/<target>/ (the repository's corpora are never written to).
#
#   fuzz/run.sh [seconds-per-target]      (default 30)
#
# Environment: FUZZ_BUILD_DIR (default <repo>/build-fuzz-ci), FUZZ_PARALLEL (targets fuzzed at
# once, default the number of cores, at most 8), FUZZ_TARGETS (a space-separated subset).
# Prints one line per target and exits 1 when any target crashed, leaked, hung or failed its own
# checks; the inputs that did it are kept under <build dir>/fuzz-artifacts/<target>/.
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz-ci}"
cores="$(nproc)"
[ "$cores" -gt 8 ] && cores=8
parallel="${FUZZ_PARALLEL:-$cores}"
targets="${FUZZ_TARGETS:-changes decode dotenv duration pathclean rfc3339 soap}"

for tool in clang clang++ cmake ninja; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool not found" >&2; exit 2; }
done

# A sanitizer report must end the run with the input saved, not scroll past.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"

start=$(date +%s)
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORN_BUILD_FUZZ=ON -DPELORN_BUILD_TESTS=OFF \
  -DPELORN_BUILD_BENCH=OFF -DPELORN_SANITIZE=address,undefined >"$build/fuzz-configure.log" 2>&1 || {
  cat "$build/fuzz-configure.log" >&2
  echo "fuzz: configure failed" >&2
  exit 1
}
if ! cmake --build "$build" --target fuzz_all -j "$cores" >"$build/fuzz-build.log" 2>&1; then
  grep -E "error|FAILED" "$build/fuzz-build.log" | head -40 >&2
  echo "fuzz: build failed (full log: $build/fuzz-build.log)" >&2
  exit 1
fi
echo "fuzz: built ${targets// /, } in $(( $(date +%s) - start ))s"

work="$(mktemp -d "${TMPDIR:-/tmp}/pelorn-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
failed=0

# Saved crashes first: each file is run once and must pass.
for dir in "$repo"/fuzz/regressions/*/; do
  [ -d "$dir" ] || continue
  name="$(basename "$dir")"
  files=("$dir"*)
  [ -e "${files[0]}" ] || continue
  if "$build/fuzz/${name}_fuzz" -runs=1 "${files[@]}" >"$work/regress-$name.log" 2>&1; then
    echo "fuzz: regressions $name: ${#files[@]} inputs pass"
  else
    echo "fuzz: regressions $name: FAILED"
    tail -40 "$work/regress-$name.log"
    failed=1
  fi
done

# fuzzOne NAME: fuzzes one target into $work/NAME.log, its exit status in $work/NAME.rc.
fuzzOne() {
  local name="$1" corpus="$work/corpus-$1" out="$work/artifacts-$1"
  mkdir -p "$corpus" "$out"
  cp -R "$repo/fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
  set +e
  "$build/fuzz/${name}_fuzz" "$corpus" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" >"$work/$name.log" 2>&1
  echo $? >"$work/$name.rc"
  set -e
}

running=0
for name in $targets; do
  [ -x "$build/fuzz/${name}_fuzz" ] || { echo "fuzz: no target ${name}_fuzz" >&2; exit 2; }
  fuzzOne "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

for name in $targets; do
  log="$work/$name.log"
  rc="$(cat "$work/$name.rc")"
  status="$(grep -aE '^#[0-9]+' "$log" | tail -1 || true)"
  execs="$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$status")"
  cov="$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$status")"
  ft="$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$status")"
  corp="$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$status")"
  rate="$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | head -1)"
  seeds="$(find "$repo/fuzz/corpus/$name" -type f | wc -l)"
  if [ "$rc" = 0 ]; then
    result=ok
  else
    result="CRASH (exit $rc)"
    failed=1
    mkdir -p "$artifacts/$name"
    cp "$work/artifacts-$name"/* "$artifacts/$name/" 2>/dev/null || true
  fi
  printf 'fuzz: %-10s execs %-9s exec/s %-7s cov %-5s ft %-6s corpus %s->%s  %s\n' \
    "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$seeds" "${corp:-?}" "$result"
  if [ "$rc" != 0 ]; then
    grep -aE 'ERROR|SUMMARY|_fuzz: |Test unit written|^0x|runtime error' "$log" | awk '!seen[$0]++' | head -20 | sed 's/^/    /'
    for f in "$work/artifacts-$name"/*; do
      [ -f "$f" ] || continue
      echo "    saved $artifacts/$name/$(basename "$f") ($(stat -c %s "$f") bytes):"
      head -c 512 "$f" | od -An -c | head -12 | sed 's/^/    /'
    done
  fi
done

echo "fuzz: finished in $(( $(date +%s) - start ))s, ${seconds}s per target"
if [ "$failed" != 0 ]; then
  echo "fuzz: FAILED (reproduce: $build/fuzz/<target>_fuzz <saved input>)"
  exit 1
fi
