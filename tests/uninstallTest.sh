#!/usr/bin/env bash
# The README's line that undoes cmake --install removes what it put, and
# nothing else.
usage() {
    cat <<'USAGE'
usage: tests/uninstallTest.sh BUILD README

Installs the build tree BUILD with cmake --install into a scratch prefix
that holds another file of its own, runs the README's uninstall line
(the one that begins "p=/usr/local;") with p set to that prefix, and checks
that every file the install put is gone and the other file stays. Exits 0
when so, 1 when not, 2 on a usage error.
USAGE
}
set -euo pipefail
case ${1:-} in
-h|--help) usage; exit 0 ;;
-*) echo "uninstallTest: unknown option $1" >&2; usage | head -n 1 >&2; exit 2 ;;
esac
[ $# -eq 2 ] || { echo "uninstallTest: BUILD and README are both needed" >&2; usage | head -n 1 >&2; exit 2; }
[ -f "$1/cmake_install.cmake" ] || { echo "uninstallTest: no build tree: $1" >&2; exit 2; }
[ -f "$2" ] || { echo "uninstallTest: no such file: $2" >&2; exit 2; }

line=$(grep -E '^p=/usr/local; ' "$2" || true)
[ "$(printf '%s\n' "$line" | grep -c .)" -eq 1 ] ||
    { echo "uninstallTest: the README shows no single line beginning \"p=/usr/local; \"" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/uninstallTest.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$prefix/bin"
echo other > "$prefix/bin/other"
cmake --install "$1" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f ! -path ./bin/other | sort)
[ -n "$installed" ] || { echo "uninstallTest: the install put nothing" >&2; exit 1; }
p=$prefix
eval "${line#p=/usr/local; }"
left=$(cd "$prefix" && find . -type f | sort)
if [ "$left" != "./bin/other" ]; then
    printf 'installed:\n%s\nleft:\n%s\n' "$installed" "$left" >&2
    echo "uninstallTest: the line did not remove exactly what the install put" >&2
    exit 1
fi
echo "uninstallTest: the README's line removes the $(printf '%s\n' "$installed" | wc -l) files the install put, and nothing else"
