#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer) in
# build/fuzz and runs each for SECONDS seconds on a corpus seeded by fuzz_seeds. Prints one line
# per target (executions, coverage) and fails when any target finds something: a sanitizer
# report, an uncaught exception, an allocation over the malloc limit, or an input running over
# the timeout. The inputs that failed are kept under build/fuzz/artifacts/<target>/.
#   scripts/fuzz.sh SECONDS [TARGET...]
# FUZZ_JOBS sets how many targets run at once (default: the number of CPUs).
set -euo pipefail
if (($# < 1)) || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds="$1"
shift
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/bootstrap.sh
export PATH="$root/.venv/bin:$PATH"

dir=build/fuzz
echo "fuzz: $(date +%H:%M:%S) building $dir" >&2
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DZERLO_BUILD_TESTS=OFF -DZERLO_WERROR=ON \
  -DZERLO_BUILD_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

if (($#)); then
  targets=("$@")
else
  mapfile -t targets <"$dir/fuzz/targets.txt"
fi
rm -rf "$dir/seeds" "$dir/logs"
"$dir/fuzz/fuzz_seeds" "$dir/seeds"
mkdir -p "$dir/logs"

# A reader may refuse anything but must never need more than a few hundred MiB, nor more than
# two seconds, for one small input.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run() {  # run TARGET: writes logs/TARGET.log and its exit status in logs/TARGET.rc
  local t="$1" rc=0
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t"
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=2 -malloc_limit_mb=256 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t/" \
    "$dir/corpus/$t" "$dir/seeds/$t" >"$dir/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/logs/$t.rc"
}

jobs="${FUZZ_JOBS:-$(nproc)}"
echo "fuzz: $(date +%H:%M:%S) running ${#targets[@]} targets for ${seconds} s each, $jobs at a time" >&2
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  log="$dir/logs/$t.log"
  status=FAILED
  [ "$(cat "$dir/logs/$t.rc" 2>/dev/null)" = 0 ] && status=ok || failed=1
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  printf 'fuzz %-10s %s  %ss  %s runs  cov %s\n' "$t" "$status" "$seconds" "${runs:-?}" "${cov:-?}"
  if [ "$status" = FAILED ]; then
    grep -E -A40 '^==[0-9]+==|runtime error|deadly signal|uncaught|out-of-memory|timeout' "$log" |
      head -60 >&2 || tail -40 "$log" >&2
    echo "fuzz $t: input kept in $dir/artifacts/$t/, log in $log" >&2
  fi
done
exit "$failed"
