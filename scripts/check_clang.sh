#!/usr/bin/env bash
# Checks that the clang build with AddressSanitizer, UndefinedBehaviorSanitizer
# and the libFuzzer targets compiles: configures it in $BUILD_DIR
# (build-clang-check) and has clang parse every unit it would compile
# (clang_syntax_check.py), without optimising, writing objects or linking.
# About a fifth of the CPU time of a Release build; repeated runs are mostly
# ccache hits. The full build and the fuzzers are in the README.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
  echo "check_clang: clang++ not found; install it with: bash scripts/setup.sh --clang" >&2
  exit 1
fi

BUILD_DIR=${BUILD_DIR:-build-clang-check}
JOBS=${JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython3_EXECUTABLE=/usr/bin/python3 -DORVANDEL_BUILD_BENCHMARKS=OFF \
  -DORVANDEL_SANITIZE_ADDRESS=ON -DORVANDEL_BUILD_FUZZERS=ON >/dev/null
# The parameter code is generated at build time and included everywhere.
cmake --build "$BUILD_DIR" --target orvandel_parameters_generated >/dev/null
python3 scripts/clang_syntax_check.py "$BUILD_DIR" -j "$JOBS"
