#!/usr/bin/env bash
# Builds everything from a fresh clone and runs every test: the C++ suites (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), the suites that run threads under
# ThreadSanitizer, the benchmarks' build, a short run of every fuzz target (FUZZ_SECONDS each),
# then the Python suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/bootstrap.sh
export PATH="$root/.venv/bin:$PATH"
jobs="$(nproc)"

build() {  # build DIR [cmake options...]
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERLO_BUILD_TESTS=ON \
    -DZERLO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/release -DZERLO_BUILD_BENCH=ON
ctest --test-dir build/release --output-on-failure -j "$jobs"

build build/asan -DZERLO_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

build build/tsan -DZERLO_SANITIZE_THREAD=ON
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs"

scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

if [ -f python/CMakeLists.txt ]; then
  python -m pip install -q --no-build-isolation -C cmake.define.ZERLO_PYTHON_TESTING=ON .
  python -m pytest -q python/tests
fi
