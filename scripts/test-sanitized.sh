#!/usr/bin/env bash
# Runs the whole test suite against a build of the module with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a fresh virtual
# environment. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-$(command -v python3.11 || command -v python3)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$PYTHON" -m venv "$work/venv"
# shellcheck disable=SC1091
. "$work/venv/bin/activate"
python -m pip install --quiet --upgrade pip
python -m pip install --quiet -Ccmake.define.TRIVEX_SANITIZE=ON ".[test]"

# The interpreter is not instrumented, so the sanitizer runtimes must be
# loaded before anything else: take the very libraries the module links.
module=$(python -c 'import importlib.util as u; print(u.find_spec("trivex_eval_api_cpp").origin)')
runtime() {
  local path
  path=$(ldd "$module" | awk -v lib="$1" '$1 ~ "^" lib "\\.so" { print $3 }')
  if [ -z "$path" ]; then
    echo "test-sanitized: $module does not link $1; was it built with TRIVEX_SANITIZE?" >&2
    exit 1
  fi
  echo "$path"
}
preload="$(runtime libasan) $(runtime libubsan)"

reports="$work/reports"
mkdir "$reports"
# Leaks of the interpreter itself are noise; our own objects are checked by
# reference counts in the tests. allocator_may_return_null lets Python turn
# a refused allocation into MemoryError; a failing C++ new still aborts
# under ASan, so tests of that path skip when TRIVEX_SANITIZED is set.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export TRIVEX_SANITIZED=1

status=0
LD_PRELOAD="$preload" python -m pytest -q -p no:cacheprovider || status=$?

# Subprocesses started by the tests report into the same directory, so a
# report fails the run even when the test around it passed.
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  echo "test-sanitized: sanitizer reports found" >&2
  exit 1
fi
exit "$status"
