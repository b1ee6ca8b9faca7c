#!/usr/bin/env bash
# Builds everything from a fresh clone and runs every test: the C++ suites (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), the suites that run threads under
# ThreadSanitizer, the benchmarks' build, a short run of every fuzz target (FUZZ_SECONDS each,
# default 30), then the Python suite, plainly and once more against the extension built under
# AddressSanitizer + UndefinedBehaviorSanitizer.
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

python_asan=()
[ -f python/CMakeLists.txt ] && python_asan=(-DZERLO_BUILD_PYTHON=ON -DZERLO_PYTHON_TESTING=ON
                                             -DPython_EXECUTABLE="$root/.venv/bin/python")
build build/asan -DZERLO_SANITIZE=ON "${python_asan[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

build build/tsan -DZERLO_SANITIZE_THREAD=ON
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs"

scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

if [ -f python/CMakeLists.txt ]; then
  python -m pip install -q --no-build-isolation -C cmake.define.ZERLO_PYTHON_TESTING=ON .
  python -m pytest -q python/tests

  # The package beside the sanitized module; the interpreter, not instrumented, gets the
  # runtimes preloaded, its allocations made visible to them and its leaks not reported.
  pkg=build/asan/python-package
  rm -rf "$pkg" && mkdir -p "$pkg" && cp -r python/zerlo "$pkg/"
  cp build/asan/python/_zerlo*.so "$pkg/zerlo/"
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    PYTHONMALLOC=malloc PYTHONPATH="$root/$pkg" ASAN_OPTIONS=detect_leaks=0 ZERLO_SANITIZED=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    python -m pytest -q -p no:cacheprovider python/tests
fi
