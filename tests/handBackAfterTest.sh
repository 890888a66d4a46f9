#!/usr/bin/env bash
# Root's failed first try in a user's checkout: however root's run ends, the
# user's own run then works.
usage() {
    cat <<'USAGE'
usage: tests/handBackAfterTest.sh SOURCE

As root, copies the project at SOURCE into a checkout of an ordinary
user's (nobody), in a folder whose name has a space and an accent, and
runs there as root, each in turn: the test preset's workflow with its
configure failing (as where GoogleTest is missing), the release preset's
with its build failing, and the release preset's interrupted (SIGINT to
its process group) once it has begun to build. After each, the user's own
run of the release preset, started the moment root's has returned, must
pass, and nothing under build/ may be root's then. Exits 0 when each
holds, 1 when one does not, 77 when not root or without setpriv.
USAGE
}
set -euo pipefail
case ${1:-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 1 ] || { usage | head -n 1 >&2; exit 2; }
source=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root, to run as root in a user's checkout"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: needs setpriv (util-linux), to run as the user"; exit 77; }
user=$(id -u nobody) group=$(id -g nobody)
work=$(mktemp -d "${TMPDIR:-/tmp}/handBackAfterTest.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
checkout="$work/a checkout é"
mkdir "$checkout"
for part in CMakeLists.txt CMakePresets.json LICENSE README.md cmake src tests vm man packaging; do
    cp -r "$source/$part" "$checkout/"
done
chown -R "$user:$group" "$checkout"
asUser() {
    (cd "$checkout" && env -i PATH="$PATH" HOME="$work" \
        setpriv --reuid="$user" --regid="$group" --clear-groups "$@")
}
# Under a TMPDIR in a folder of mode 0700 the user can't reach the checkout.
asUser test -r "$checkout/CMakeLists.txt" 2>/dev/null ||
    { echo "skipped: the user nobody can't reach a folder under ${TMPDIR:-/tmp}"; exit 77; }

failed=0
# handedBack WHAT: the user's own release run, started the moment root's
# has returned, passes, and nothing under build/ is root's then.
handedBack() {
    local left
    if ! asUser cmake --workflow --preset release > "$work/user.log" 2>&1; then
        echo "FAILED: after root's run $1, the user's own run at once fails: $(tail -n 3 "$work/user.log")"
        failed=1
        return
    fi
    left=$(find "$checkout/build" -user 0 -print -quit 2>/dev/null || true)
    if [ -n "$left" ]; then
        echo "FAILED: after root's run $1 and the user's, $left is still root's"
        failed=1
    else
        echo "handed back after root's run $1"
    fi
}

# failedRun FILE LINE PRESET WHAT: root's run of PRESET with LINE put in
# FILE (first, or last for a source file), which must fail; FILE is as it
# was after it.
failedRun() {
    local file=$checkout/$1 status=0
    cp "$file" "$work/kept"
    case $1 in
    *.cpp) { cat "$work/kept"; echo "$2"; } > "$file" ;;
    *) { echo "$2"; cat "$work/kept"; } > "$file" ;;
    esac
    (cd "$checkout" && cmake --workflow --preset "$3" > "$work/root.log" 2>&1) || status=$?
    cp "$work/kept" "$file"
    if [ "$status" -eq 0 ]; then
        echo "FAILED: root's run that $4 ended 0"
        failed=1
    fi
    handedBack "that $4"
}
# What configure says where GoogleTest is missing, as the first line of the
# tests' folder; then a source that does not build.
failedRun tests/CMakeLists.txt 'message(FATAL_ERROR "The tests need GoogleTest")' test "failed at configure"
failedRun src/main.cpp '#error broken for the test' release "failed to build"

rm -rf "$checkout/build"
(cd "$checkout" && exec setsid cmake --workflow --preset release > "$work/root.log" 2>&1) &
run=$!
for ((tries = 0; tries < 300; tries++)); do
    [ ! -e "$checkout/build/release/build.ninja" ] || break
    sleep 0.1
done
kill -INT -- "-$run" 2>/dev/null || true
status=0
wait "$run" || status=$?
if [ "$status" -eq 0 ]; then
    echo "FAILED: root's run to be interrupted ended 0 first"
    failed=1
fi
handedBack "interrupted"

exit "$failed"
