#!/usr/bin/env bash
# Builds and runs the C++ tests of the kernels and the pure units. GoogleTest comes from the
# system (Debian: libgtest-dev); without it the tests are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIVEX_CPP_TESTS=ON \
  -DTRIVEX_WERROR=ON -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >"$build/configure.log"
if ! grep -q kernel_tests "$build/build.ninja"; then
  echo "test-kernels: GoogleTest not found, the C++ kernel tests are skipped"
  exit 0
fi
cmake --build "$build" --target kernel_tests oks_tests
"$build/kernel_tests" --gtest_brief=1
"$build/oks_tests" --gtest_brief=1
