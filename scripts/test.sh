#!/usr/bin/env bash
# Builds everything from a fresh clone and runs every test: the C++ suites and the Python suite
# against the release tree, both again against a tree built under AddressSanitizer +
# UndefinedBehaviorSanitizer, the suites that run threads under ThreadSanitizer, and a short run
# of every fuzz target (FUZZ_SECONDS each, default 15). It builds only what a stage runs: the
# benchmarks are built by hand (docs/testing.md). The Python suite runs on as many workers as
# there are CPUs (pytest-xdist).
# Each stage starts with a header line (clock time, what it does) and ends with its wall and
# CPU time; a table of all stages closes the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
stages=10

# CPU seconds (user + system) of the finished child processes of this shell.
cpu_seconds() {
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.0f", ($14 + $15) / tck }' \
    "/proc/$$/stat"
}
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
n=0 name="" wall0=0 cpu0=0 summary=()
# stage NAME WHAT: ends the running stage and announces the next.
stage() {
  end_stage
  n=$((n + 1)) name="$1" wall0=$SECONDS cpu0="$(cpu_seconds)"
  printf '\n=== %s  [%d/%d] %s: %s\n' "$(date +%H:%M:%S)" "$n" "$stages" "$1" "$2"
}
end_stage() {
  [ -n "$name" ] || return 0
  local wall=$((SECONDS - wall0)) cpu=$(($(cpu_seconds) - cpu0))
  printf '=== %s  %s done: %s wall, %s CPU\n' "$(date +%H:%M:%S)" "$name" "$(clock $wall)" \
    "$(clock $cpu)"
  summary+=("$(printf '%-14s %7s %7s' "$name" "$(clock $wall)" "$(clock $cpu)")")
  name=""
}

# build DIR OPT_FLAGS [cmake options...]: configures and builds one tree, each target with its
# precompiled header (ZERLO_PCH). The trees keep only line tables for debugging (-g1); the
# sanitized ones are built with light optimization (-Og for AddressSanitizer, half the compile
# time of -O1; -O1 for ThreadSanitizer, where -Og makes GCC report false maybe-uninitialized
# warnings).
build() {
  local dir="$1" opt="$2"
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt -DNDEBUG" \
    -DZERLO_BUILD_TESTS=ON -DZERLO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# stage_package TREE: the package as installed (python/zerlo and the tree's extension module,
# placed by the module's install rule) in TREE/python-package, for PYTHONPATH.
stage_package() {
  local pkg="$1/python-package"
  rm -rf "$pkg" && mkdir -p "$pkg" && cp -r python/zerlo "$pkg/"
  cmake --install "$1" --prefix "$pkg" >/dev/null
}

stage bootstrap "install what is missing (apt packages, .venv with the pinned Python tools)"
scripts/bootstrap.sh
export PATH="$root/.venv/bin:$PATH"
python=(-DZERLO_BUILD_PYTHON=ON -DZERLO_PYTHON_TESTING=ON -DPython_EXECUTABLE="$root/.venv/bin/python")

stage release "build build/release: libraries, C++ suites, extension module"
build build/release "-O2 -g1" "${python[@]}"

stage release-ctest "run the C++ suites of build/release"
ctest --test-dir build/release --output-on-failure -j "$jobs"

stage pytest "run the Python suite against the package staged from build/release"
stage_package build/release
PYTHONPATH="$root/build/release/python-package" python -m pytest -q -p no:cacheprovider -n "$jobs" \
  python/tests

stage asan "build build/asan (AddressSanitizer + UndefinedBehaviorSanitizer): C++ suites, extension"
build build/asan "-Og -g1" -DZERLO_SANITIZE=ON "${python[@]}"

stage asan-ctest "run the C++ suites of build/asan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

stage asan-pytest "run the Python suite against the extension of build/asan"
# The interpreter, not instrumented, gets the runtimes preloaded, its allocations made visible
# to them and its leaks not reported.
stage_package build/asan
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  PYTHONMALLOC=malloc PYTHONPATH="$root/build/asan/python-package" ASAN_OPTIONS=detect_leaks=0 \
  ZERLO_SANITIZED=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  python -m pytest -q -p no:cacheprovider -n "$jobs" python/tests

stage tsan "build build/tsan (ThreadSanitizer): the suites that run threads"
build build/tsan "-O1 -g1" -DZERLO_SANITIZE_THREAD=ON

stage tsan-ctest "run the suites of build/tsan"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs"

stage fuzz "build build/fuzz (clang, libFuzzer), run every fuzz target for ${FUZZ_SECONDS:-15} s"
scripts/fuzz.sh "${FUZZ_SECONDS:-15}"

end_stage
printf '\n%-14s %7s %7s\n' stage wall CPU
printf '%s\n' "${summary[@]}"
printf '%-14s %7s %7s\n' total "$(clock $SECONDS)" "$(clock "$(cpu_seconds)")"
