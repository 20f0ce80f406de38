#!/usr/bin/env bash
# Builds and runs the C++ tests: every GoogleTest program that CMakeLists.txt
# registers under TRIVEX_CPP_TESTS (each a test of its target's own name).
# GoogleTest comes from the system (Debian: libgtest-dev); without it the
# tests are skipped.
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
mapfile -t programs < <(cd "$build" && ctest -N | awk '$1 == "Test" && $2 ~ /^#/ { print $3 }')
cmake --build "$build" --target "${programs[@]}"
for program in "${programs[@]}"; do
  echo "test-kernels: $program"
  "$build/$program" --gtest_brief=1
done
