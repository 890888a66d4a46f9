#!/usr/bin/env bash
# cmake/testedWorkflow on a small project in a folder with a space and an
# accent: tests that pass, tests that fail, and a CTest killed by a signal
# mid-run, also where an earlier run left its log.
usage() {
    cat <<'USAGE'
usage: tests/testedWorkflowTest.sh TESTEDWORKFLOW CMAKE

Makes a project whose workflow presets test: one whose test passes, one
whose test fails, one whose test kills the CTest running it (SIGTERM, then
SIGKILL), and runs each through TESTEDWORKFLOW with CMAKE's folder first
on PATH: 0 for the first, CTest's status 8 for the second, 1 with the
line for the killed ones, also right after a run that passed. Exits 0
when all of that holds, 1 when not, 2 on a usage error.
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
# expect PRESET STATUS [LINE]: the wrapper's status, and its line on standard error.
expect() {
    local out status
    out=$(cd "$work" && "$testedWorkflow" "$1" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne "$2" ]; then
        echo "testedWorkflowTest: $1 ended $status, not $2" >&2
        failed=1
    fi
    if [ -n "${3:-}" ] && [ "$out" != "$3" ]; then
        printf 'testedWorkflowTest: %s said\n%s\nnot\n%s\n' "$1" "$out" "$3" >&2
        failed=1
    fi
}
killed="testedWorkflow: the %s workflow ended 0, but its tests did not run to their end (CTest killed?)"
expect passes 0
expect fails 8
# shellcheck disable=SC2059
expect term 1 "$(printf "$killed" term)"
# shellcheck disable=SC2059
expect kill 1 "$(printf "$killed" kill)"
# A log an earlier, whole run left is not taken for the killed run's.
mkdir -p "$work/build/term/Testing/Temporary"
cp "$work/build/passes/Testing/Temporary/LastTest.log" "$work/build/term/Testing/Temporary/"
# shellcheck disable=SC2059
expect term 1 "$(printf "$killed" term)"
[ "$failed" -eq 0 ] && echo "testedWorkflowTest: passed, failed and killed test runs each told"
exit "$failed"
