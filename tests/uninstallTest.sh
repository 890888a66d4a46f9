#!/usr/bin/env bash
# The README's line that undoes cmake --install removes what it put, and
# nothing else.
usage() {
    cat <<'USAGE'
usage: tests/uninstallTest.sh BUILD README

Runs the README's two uninstall lines, each after cmake --install of the
build tree BUILD into a scratch prefix: the one for /usr/local (it begins
"p=/usr/local;") into a prefix that holds another file in bin, which must
stay while every file the install put goes; the one for a user's prefix
(it begins "p=$HOME/.local;"), with HOME a scratch folder, once into a
fresh ~/.local, where nothing may be left but HOME itself, and once where
~/.local/bin held a file before, which stays with its folder. Exits 0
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

lineOf() {
    local line
    line=$(grep -F "p=$1; " "$2" | grep -E '^p=' || true)
    [ "$(printf '%s\n' "$line" | grep -c .)" -eq 1 ] ||
        { echo "uninstallTest: the README shows no single line beginning \"p=$1; \"" >&2; exit 1; }
    printf '%s\n' "${line#"p=$1; "}"
}
system=$(lineOf /usr/local "$2")
user=$(lineOf '$HOME/.local' "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/uninstallTest.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# uninstall LINE PREFIX KEPT...: the install into PREFIX, LINE with p set to
# it, then exactly KEPT (paths under $work) must be left.
uninstall() {
    local line=$1 p=$2 installed left
    shift 2
    cmake --install "$build" --prefix "$p" >/dev/null
    installed=$(cd "$p" && find . -type f | sort)
    [ -n "$installed" ] || { echo "uninstallTest: the install put nothing" >&2; exit 1; }
    eval "$line"
    left=$(cd "$work" && find . -mindepth 1 | sort)
    if [ "$left" != "$(printf '%s\n' "$@" | sort)" ]; then
        printf 'installed:\n%s\nleft:\n%s\n' "$installed" "$left" >&2
        echo "uninstallTest: the line for $p did not remove exactly what the install made" >&2
        failed=1
    fi
    rm -rf "${work:?}"/*
}
build=$1

mkdir -p "$work/usr/local/bin"
echo other > "$work/usr/local/bin/other"
uninstall "$system" "$work/usr/local" ./usr ./usr/local ./usr/local/bin ./usr/local/bin/other \
    ./usr/local/share ./usr/local/share/man ./usr/local/share/man/man1 ./usr/local/share/doc

mkdir -p "$work/home"
HOME=$work/home uninstall "$user" "$work/home/.local" ./home
mkdir -p "$work/home/.local/bin"
echo other > "$work/home/.local/bin/other"
HOME=$work/home uninstall "$user" "$work/home/.local" ./home ./home/.local ./home/.local/bin ./home/.local/bin/other

[ "$failed" -eq 0 ] && echo "uninstallTest: each line removes what its install made, and nothing else"
exit "$failed"
