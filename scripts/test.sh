#!/bin/bash
# Sets up, builds and runs every test: the Linux build (unit and integration
# tests against a real Murmur started by the tests), the unit tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build
# cross-compiled with mingw-w64 and run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

bash scripts/setup.sh

echo "== build (Linux)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSKARVELL_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$JOBS"

echo "== build (Windows, mingw-w64)"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-win -j"$JOBS"

echo "== wine prefix for the Windows programs"
eval "$(scripts/wine-env.sh "$ROOT/build-win/wine-prefix")"
# The wine server outlives the programs it runs by half a minute: end it
# (and what it started) when the tests are done.
trap 'WINEPREFIX="$ROOT/build-win/wine-prefix" wineserver -k >/dev/null 2>&1 || true' EXIT

echo "== unit tests, and the Linux integration tests, under the sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j"$JOBS" --output-on-failure -E 'test_bindretry|test_windows')
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== all tests"
(cd build && ctest -j"$JOBS" --output-on-failure)
