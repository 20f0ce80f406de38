#!/usr/bin/env bash
# Runs the tests that evaluate on several threads against a build of both
# modules with ThreadSanitizer, in a fresh virtual environment. Any report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-$(command -v python3.11 || command -v python3)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$PYTHON" -m venv "$work/venv"
# shellcheck disable=SC1091
. "$work/venv/bin/activate"
python -m pip install --quiet --upgrade pip
python -m pip install --quiet -Ccmake.define.TRIVEX_THREAD_SANITIZE=ON ".[test]"

# The interpreter is not instrumented: load the runtime the module links first.
module=$(python -c 'import importlib.util as u; print(u.find_spec("trivex_eval_api_cpp").origin)')
runtime=$(ldd "$module" | awk '$1 ~ /^libtsan\.so/ { print $3 }')
if [ -z "$runtime" ]; then
  echo "test-thread-sanitized: $module does not link libtsan" >&2
  exit 1
fi

reports="$work/reports"
mkdir "$reports"
export TSAN_OPTIONS="halt_on_error=1:log_path=$reports/tsan:suppressions=$PWD/scripts/tsan.supp"
status=0
LD_PRELOAD="$runtime" python -m pytest -q -p no:cacheprovider \
  tests/test_concurrency.py tests/test_columnar.py tests/test_accumulate.py \
  tests/test_mask.py::test_work_is_the_same_on_any_number_of_threads \
  tests/test_metric_segm.py::test_row_major_encoding_is_the_official_whatever_the_worker_count \
  tests/test_keypoints.py::test_oks_blocks_are_the_same_for_any_worker_count \
  tests/test_keypoints.py::test_oks_from_several_threads \
  tests/test_lvis.py::test_native_reader_pieces_agree || status=$?

if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  echo "test-thread-sanitized: sanitizer reports found" >&2
  exit 1
fi
exit "$status"
