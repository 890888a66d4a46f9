#!/usr/bin/env bash
# cmake/testedWorkflow on a small project in a folder with a space and an
# accent: tests that pass, tests that fail, and a CTest killed by a signal
# mid-run, also where an earlier run left its log.
usage() {
    cat <<'USAGE'
usage: tests/testedWorkflowTest.sh TESTEDWORKFLOW CMAKE

Makes a project whose workflow presets test: one whose test passes, one
whose test fails, one whose test kills the CTest running it (SIGTERM, then
SIGKILL), and runs each plain with CMAKE, then through TESTEDWORKFLOW
(CMAKE's folder first on PATH): 0 for the first, the plain run's status
for the second (CTest's 8), and for the killed ones the plain run's
status where it is not 0, else 1 with the line, also where a run that
passed left its log. Exits 0 when all of that holds, 1 when not, 2 on a
usage error.
USAGE
}
set -uo pipefail
case ${1:-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 2 ] || { usage >&2; exit 2; }
testedWorkflow=$(realpath "$1")
PATH=$(dirname "$2"):$PATH
work=$(mktemp -d "${TMPDIR:-/tmp}/tested workflow é.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(workflows NONE)
enable_testing()
add_test(NAME Passes COMMAND true)
add_test(NAME Fails COMMAND false)
# The test's parent is the CTest that runs it.
add_test(NAME KillsItsCtest COMMAND sh -c "kill -$ENV{TOSSFILE_KILL_SIGNAL} $PPID")
CMAKE
presets=""
for name in passes fails term kill; do
    case $name in passes) only=Passes ;; fails) only=Fails ;; *) only=KillsItsCtest ;; esac
    presets+="${presets:+,}"
    presets+="{\"name\": \"$name\", \"steps\": [{\"type\": \"configure\", \"name\": \"$name\"}, {\"type\": \"test\", \"name\": \"$name\"}]}"
    configures+="${configures:+,}{\"name\": \"$name\", \"binaryDir\": \"\${sourceDir}/build/\${presetName}\", \"environment\": {\"TOSSFILE_KILL_SIGNAL\": \"${name^^}\"}}"
    tests+="${tests:+,}{\"name\": \"$name\", \"configurePreset\": \"$name\", \"filter\": {\"include\": {\"name\": \"^$only\$\"}}}"
done
cat >"$work/CMakePresets.json" <<JSON
{"version": 6, "configurePresets": [$configures], "testPresets": [$tests], "workflowPresets": [$presets]}
JSON

failed=0
killed="testedWorkflow: the %s workflow ended 0, but its tests did not run to their end (CTest killed?)"
# expect PRESET: the workflow run plain first, then through the wrapper,
# which must end as the plain run did where that ended other than 0 (a
# failed test: CTest's 8), and 1 with its line where a killed CTest left
# the plain run at 0 (as CMake 3.25 leaves it). A log an earlier run left
# at PRESET's place (STALE) is put back before the wrapper runs.
expect() {
    local plain out said status want line=
    (cd "$work" && cmake --workflow --preset "$1" >/dev/null 2>&1)
    plain=$?
    want=$plain
    [ "$1" != passes ] || want=0
    if [ "$plain" -eq 0 ] && [ "$1" != passes ]; then
        want=1
        # shellcheck disable=SC2059
        line=$(printf "$killed" "$1")
    fi
    if [ -n "${STALE:-}" ]; then
        mkdir -p "$work/build/$1/Testing/Temporary"
        cp "$STALE" "$work/build/$1/Testing/Temporary/LastTest.log"
    fi
    (cd "$work" && "$testedWorkflow" "$1" >/dev/null 2>"$work/said")
    status=$?
    # The wrapper's own line, among what CTest says of its failures.
    out=
    while IFS= read -r said; do
        [[ $said != testedWorkflow:* ]] || out+=$said
    done <"$work/said"
    if [ "$status" -ne "$want" ]; then
        echo "testedWorkflowTest: $1 ended $status, not $want (plain: $plain)" >&2
        failed=1
    fi
    if [ "$out" != "$line" ]; then
        printf 'testedWorkflowTest: %s said\n%s\nnot\n%s\n' "$1" "$out" "$line" >&2
        failed=1
    fi
}
expect passes
expect fails
expect term
expect kill
# A log an earlier, whole run left is not taken for the killed run's.
STALE=$work/build/passes/Testing/Temporary/LastTest.log expect term
[ "$failed" -eq 0 ] && echo "testedWorkflowTest: passed, failed and killed test runs each told"
exit "$failed"
