#!/usr/bin/env bash
# The manual page renders, and names the hidden sibling as the README does.
usage() {
    cat <<'USAGE'
usage: tests/manPageTest.sh PAGE

Renders PAGE (man/tossfile.1) with man -l, or mandoc -T ascii, and checks
that it renders without a warning and names the sibling .NAME.tossfile-new
as the README does. Exits 0 when it does, 1 when it does not, 2 on a usage
error, and 77 (skipped) where neither man nor mandoc is installed.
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
if command -v mandoc >/dev/null; then
    render() { mandoc -T ascii -W warning "$1"; }
elif command -v man >/dev/null; then
    render() { MANWIDTH=80 man --warnings -l "$1"; }
else
    echo "manPageTest: skipped: neither man nor mandoc is installed"
    exit 77
fi
err=$(mktemp "${TMPDIR:-/tmp}/manPageTest.XXXXXX")
trap 'rm -f "$err"' EXIT
page=$(render "$1" 2>"$err") || { cat "$err" >&2; echo "manPageTest: the page does not render" >&2; exit 1; }
[ ! -s "$err" ] || { cat "$err" >&2; echo "manPageTest: warnings while rendering" >&2; exit 1; }
sibling=$(grep -o '\.NAME\.tossfile-new' "$root/README.md" | head -n 1)
[ -n "$sibling" ] || { echo "manPageTest: the README names no sibling" >&2; exit 1; }
flat=$(printf '%s\n' "$page" | tr -s ' \n' '  ')
case $flat in
*"the hidden file $sibling beside the target"*) echo "manPageTest: the page names the sibling $sibling" ;;
*) echo "manPageTest: the page does not say \"the hidden file $sibling beside the target\"" >&2; exit 1 ;;
esac
