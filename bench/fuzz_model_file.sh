#!/usr/bin/env bash
# Builds the model-file loading mutation run with AddressSanitizer and UndefinedBehaviorSanitizer
# in build/fuzz and runs it: any read outside an input or a model array, undefined behaviour,
# crash or fault in loading, walking, predicting or saving stops the run with a report. Not part
# of the test run (it takes minutes).
#
#   bash bench/fuzz_model_file.sh [iterations, default 100000] [seed, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  >/dev/null
cmake --build "$build" --target fuzz_model_file
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz_model_file" "${1:-100000}" "${2:-1}"
