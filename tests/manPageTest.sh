#!/usr/bin/env bash
# The manual page renders, and names the hidden sibling as the README does.
usage() {
    cat <<'USAGE'
usage: tests/manPageTest.sh PAGE

Checks PAGE (man/tossfile.1) with every renderer installed, mandoc
(mandoc -T lint -W warning) and man-db (man --warnings -l), saying which it
skipped: each must find no warning, and the page as rendered must name the
sibling .NAME.tossfile-new as the README does. Exits 0 when it does, 1 when
it does not, 2 on a usage error, and 77 (skipped) where neither mandoc nor
man is installed.
USAGE
}
set -euo pipefail
case ${1:-} in
-h|--help) usage; exit 0 ;;
"") echo "manPageTest: no PAGE given" >&2; usage | head -n 1 >&2; exit 2 ;;
-*) echo "manPageTest: unknown option $1" >&2; usage | head -n 1 >&2; exit 2 ;;
esac
[ -f "$1" ] || { echo "manPageTest: no such page: $1" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
err=$(mktemp "${TMPDIR:-/tmp}/manPageTest.XXXXXX")
trap 'rm -f "$err"' EXIT
# quiet NAME COMMAND...: COMMAND succeeds and writes nothing to standard error.
quiet() {
    local name=$1
    shift
    if ! "$@" 2>"$err" >/dev/null || [ -s "$err" ]; then
        cat "$err" >&2
        echo "manPageTest: $name finds the above" >&2
        exit 1
    fi
    echo "manPageTest: $name finds no warning"
}
page=
if command -v mandoc >/dev/null; then
    quiet "mandoc -T lint -W warning" mandoc -T lint -W warning "$1"
    page=$(mandoc -T ascii "$1" | sed "s/.\x08//g")
else
    echo "manPageTest: mandoc skipped: not installed"
fi
if command -v man >/dev/null; then
    quiet "man --warnings" env MANWIDTH=80 man --warnings -l "$1"
    page=$(MANWIDTH=80 man -l "$1" 2>/dev/null | sed "s/.\x08//g")
else
    echo "manPageTest: man skipped: not installed"
fi
[ -n "$page" ] || { echo "manPageTest: skipped: neither mandoc nor man is installed"; exit 77; }
sibling=$(sed -n 's/.*\(\.NAME\.tossfile-new\).*/\1/;T;p;q' "$root/README.md")
[ -n "$sibling" ] || { echo "manPageTest: the README names no sibling" >&2; exit 1; }
flat=$(printf '%s\n' "$page" | tr -s ' \n' '  ')
case $flat in
*"the hidden file $sibling beside the target"*) echo "manPageTest: the page names the sibling $sibling" ;;
*) echo "manPageTest: the page does not say \"the hidden file $sibling beside the target\"" >&2; exit 1 ;;
esac
