#!/usr/bin/env bash
# cmake/handBack in a checkout of another user's: what root made there is
# theirs after it; what stands there through a link or a second name is not
# touched.
usage() {
    cat <<'USAGE'
usage: tests/handBackTest.sh HANDBACK

As root, makes a checkout of an ordinary user's (nobody) holding a build
tree of root's: folders, files, a link to a file of root's outside, a
second name of one, a FIFO. Runs HANDBACK on it and checks that the
folders and the files with one link are the user's, and that the file
outside, the second name's file and the FIFO are still root's; then that
nothing changes in a checkout of root's. Exits 0
when each holds, 1 when one does not, 77 when not root.
USAGE
}
set -euo pipefail
case ${1:-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 1 ] || { usage | head -n 1 >&2; exit 2; }
handBack=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root, to make files of root's in a user's checkout"; exit 77; }
user=$(id -u nobody) group=$(id -g nobody)
work=$(mktemp -d "${TMPDIR:-/tmp}/handBackTest.XXXXXX")
trap 'rm -rf "$work"' EXIT
checkout="$work/a checkout é"
mkdir -p "$checkout/build/test/sub"
echo outside > "$work/outside"
echo made > "$checkout/build/test/sub/made"
echo twice > "$work/twice"
ln "$work/twice" "$checkout/build/test/second name"
ln -s "$work/outside" "$checkout/build/test/link"
mkfifo "$checkout/build/test/fifo"
chown "$user:$group" "$checkout"

"$handBack" "$checkout" build/test

failed=0
expect() {
    local got
    got=$(stat -c %u "$2")
    [ "$got" = "$1" ] || { echo "handBackTest: $2 is $got's, not $1's" >&2; failed=1; }
}
for mine in build build/test build/test/sub build/test/sub/made; do expect "$user" "$checkout/$mine"; done
for roots in "$work/outside" "$work/twice" build/test/fifo; do
    case $roots in /*) expect 0 "$roots" ;; *) expect 0 "$checkout/$roots" ;; esac
done
[ "$(stat -c %u "$checkout/build/test/link")" = 0 ] || { echo "handBackTest: the link was changed" >&2; failed=1; }
# A checkout of root's is left as it is, even where its group is another's
# (handed back, root's file would take that group).
chown 0:0 "$checkout/build/test/sub/made"
chown "0:$group" "$checkout"
"$handBack" "$checkout" build/test
[ "$(stat -c %u:%g "$checkout/build/test/sub/made")" = 0:0 ] ||
    { echo "handBackTest: a file in root's checkout was changed" >&2; failed=1; }
[ "$failed" -eq 0 ] && echo "handBackTest: root's files handed back, nothing through a link or a second name"
exit "$failed"
