#!/usr/bin/env bash
# Builds and runs the C++ tests of the kernels and of the front end's pure
# units. GoogleTest comes from the system (Debian: libgtest-dev); without it
# the tests are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=(kernel_tests rle_tests polygon_tests mask_iou_tests results_json_tests)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIVEX_CPP_TESTS=ON \
  -DTRIVEX_WERROR=ON -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >"$build/configure.log"
if ! grep -q kernel_tests "$build/build.ninja"; then
  echo "test-kernels: GoogleTest not found, the C++ kernel tests are skipped"
  exit 0
fi
cmake --build "$build" --target "${tests[@]}"
for test in "${tests[@]}"; do
  "$build/$test" --gtest_brief=1
done
