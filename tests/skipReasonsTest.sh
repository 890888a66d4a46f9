#!/usr/bin/env bash
# cmake/skipReasons on the report a real CTest run writes, in a folder with a
# space and an accent: each skipped test listed with its reason, nothing
# else, and no stale report left for the next run.
usage() {
    cat <<'USAGE'
usage: tests/skipReasonsTest.sh SKIPREASONS CMAKE CTEST

Makes a small CMake project of six tests (skipped the way GoogleTest
skips, also as a row named with its parameter; by status 77 with a
"skipped: " line, and with only a last line; passed while printing
"skipped: "; failed), runs them with CTEST
writing a JUnit report and checks what SKIPREASONS prints from it, then
that it removed the report and prints nothing on a second call. Exits 0
when all of that holds, 1 when not.
USAGE
}
set -euo pipefail
case ${1:-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 3 ] || { usage | head -n 1 >&2; exit 2; }
skipReasons=$1 cmake=$2 ctest=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/skip reasons é.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME AsGoogleTest COMMAND sh -c "echo '[ RUN      ] A.b'; echo 'a.cpp:4: Skipped'; echo 'needs a <card> & \"root\"'; echo '[  SKIPPED ] A.b (0 ms)'")
add_test(NAME "Rows/AsGoogleTest.b/x  # GetParam() = x" COMMAND sh -c "echo 'a.cpp:9: Skipped'; echo 'needs a row'; echo '[  SKIPPED ] Rows/A.b/x'")
set_tests_properties(AsGoogleTest "Rows/AsGoogleTest.b/x  # GetParam() = x" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME BySkippedLine COMMAND sh -c "echo 'looking'; echo 'tool: skipped: needs root'; echo 'done'; exit 77")
add_test(NAME ByLastLine COMMAND sh -c "echo 'first'; echo 'no emulator here'; echo; exit 77")
set_tests_properties(BySkippedLine ByLastLine PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME PassedSayingSkipped COMMAND sh -c "echo 'man skipped: not installed'")
add_test(NAME Failed COMMAND sh -c "echo 'skipped: never'; exit 1")
EOF
"$cmake" -S "$work" -B "$work/build" >/dev/null
(cd "$work/build" && "$ctest" --output-junit "$work/report.xml" >/dev/null 2>&1) || true

failed=0
expected=$(printf '\nWhy they did not run:\n\tAsGoogleTest: needs a <card> & "root"\n\tRows/AsGoogleTest.b/x: needs a row\n\tBySkippedLine: needs root\n\tByLastLine: no emulator here')
said=$("$skipReasons" "$work/report.xml")
if [ "$said" != "$expected" ]; then
    printf 'skipReasonsTest: printed\n%s\nnot\n%s\n' "$said" "$expected"
    failed=1
fi
if [ -e "$work/report.xml" ]; then
    echo "skipReasonsTest: the report was left"
    failed=1
fi
said=$("$skipReasons" "$work/report.xml")
if [ -n "$said" ]; then
    printf 'skipReasonsTest: without a report, printed\n%s\n' "$said"
    failed=1
fi
exit "$failed"
