#!/usr/bin/env bash
# The same sources give the same packages, byte for byte, whatever the
# clock, the path or the umask.
usage() {
    cat <<'USAGE'
usage: tests/reproducibleTest.sh PACKAGE.deb...

Given packages built by the release and armhf presets, builds them again
from a copy of the sources at another path, one with a space and an
accent, later, under umask 002 and again under umask 077, with no locale
set and without SOURCE_DATE_EPOCH, and compares them byte for byte; a
difference
fails and names what differs. lintian must report nothing on the packages
built again either. Exits 0 when every package is the same, 1 when one is
not, 2 on a usage error.
USAGE
}
set -euo pipefail
case ${1:-} in
-h|--help) usage; exit 0 ;;
"") echo "reproducibleTest: no package given" >&2; usage | head -n 1 >&2; exit 2 ;;
-*) echo "reproducibleTest: unknown option $1" >&2; usage | head -n 1 >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)

fail() { echo "reproducibleTest: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
second="$work/second copy/tossfile é"
mkdir -p "$second"
(cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$second" && tar -xf -)

# What differs between two packages: the members of the ar archive, and in
# a member that is a tar archive, its listing and the files in it.
explain() {
    local a=$1 b=$2 member
    mkdir -p "$work/a" "$work/b"
    (cd "$work/a" && ar x "$a")
    (cd "$work/b" && ar x "$b")
    diff <(ar tv "$a") <(ar tv "$b") | sed 's/^/  ar headers: /' || true
    for member in $(ar t "$a"); do
        cmp -s "$work/a/$member" "$work/b/$member" && continue
        echo "  member $member differs"
        case $member in
        *.tar*)
            diff <(tar --full-time -tvf "$work/a/$member") <(tar --full-time -tvf "$work/b/$member") |
                sed 's/^/    listing: /' || true
            mkdir -p "$work/a/${member}.d" "$work/b/${member}.d"
            tar -xf "$work/a/$member" -C "$work/a/${member}.d"
            tar -xf "$work/b/$member" -C "$work/b/${member}.d"
            diff -rq "$work/a/${member}.d" "$work/b/${member}.d" | sed 's/^/    /' || true
            ;;
        esac
    done
}

failed=0
for package in "$@"; do
    package=$(cd "$(dirname "$package")" && pwd)/$(basename "$package")
    [ -f "$package" ] || fail "$package: no such package"
    case $package in
    *_armhf.deb) preset=armhf ;;
    *) preset=release ;;
    esac
    for mask in 002 077; do
        # Only the package is compared: the tests are not built a second time.
        (
            cd "$second"
            rm -rf "build/$preset"
            umask "$mask"
            unset SOURCE_DATE_EPOCH LANG LANGUAGE LC_ALL LC_CTYPE
            cmake --preset "$preset" -DBUILD_TESTING=OFF >/dev/null
            cmake --build "build/$preset" >/dev/null
            cpack --preset "$preset" >/dev/null
        ) || fail "$preset: the second build under umask $mask failed"
        again="$second/build/$preset/$(basename "$package")"
        [ -f "$again" ] || fail "$preset: the second build under umask $mask made no $(basename "$package")"
        mkdir -p "$work/lintian"
        TMPDIR=$work/lintian lintian --fail-on error,warning "$again" 2>/dev/null ||
            fail "$again (umask $mask): lintian reports the findings above"
        if cmp -s "$package" "$again"; then
            echo "reproducibleTest: $(basename "$package"): the same bytes from $second under umask $mask"
        else
            echo "reproducibleTest: $(basename "$package") differs when built again under umask $mask:" >&2
            explain "$package" "$again" >&2
            rm -rf "$work/a" "$work/b"
            failed=1
        fi
    done
done
[ "$failed" -eq 0 ]
