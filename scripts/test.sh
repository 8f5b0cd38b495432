#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then the sanitizer and
# fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
(cd build && ctest --output-on-failure --timeout 600 -j2)

# The whole suite again under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
# then every fuzz target for a short while (FUZZ_SECONDS each).
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
