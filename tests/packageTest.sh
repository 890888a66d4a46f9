#!/usr/bin/env bash
# Checks a built package as a user would meet it and as a distribution would.
usage() {
    cat <<'USAGE'
usage: tests/packageTest.sh PACKAGE.deb [EMULATOR...]

Checks PACKAGE.deb: lintian reports no error or warning, it holds the tool,
its manual page, its licence and changelog, and the tool unpacked from it
(started behind EMULATOR, such as qemu-arm, when given) picks, prints and
copies. Exits 0 when all holds, 1 when something does not, 2 on a usage
error.
USAGE
}
set -euo pipefail
case ${1:-} in
-h|--help) usage; exit 0 ;;
"") echo "packageTest: no package given" >&2; usage | head -n 1 >&2; exit 2 ;;
-*) echo "packageTest: unknown option $1" >&2; usage | head -n 1 >&2; exit 2 ;;
esac
package=$1
shift

fail() { echo "packageTest: $package: $*" >&2; exit 1; }

[ -f "$package" ] || fail "no such package"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/packageTest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# lintian leaves files of its own in TMPDIR: a folder that goes with the test.
mkdir "$scratch/lintian"
TMPDIR=$scratch/lintian lintian --fail-on error,warning "$package" 2>/dev/null || fail "lintian reports the findings above"

contents=$(dpkg-deb -c "$package")
for file in ./usr/bin/tossfile ./usr/share/man/man1/tossfile.1.gz ./usr/share/doc/tossfile/copyright \
    ./usr/share/doc/tossfile/changelog.Debian.gz; do
    grep -q " $file\$" <<<"$contents" || fail "does not hold $file"
done

dpkg -x "$package" "$scratch/root"
cd "$scratch"
mkdir sounds
printf 'only sound\n' > sounds/bell.ogg
echo old > alarm.ogg

status=0
"$@" "$scratch/root/usr/bin/tossfile" alarm.ogg sounds > out 2> err || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
printf 'randChosenFileName: ./sounds/bell.ogg \n' | cmp -s - out || fail "printed '$(cat out)'"
[ ! -s err ] || fail "wrote to standard error: $(cat err)"
cmp -s alarm.ogg sounds/bell.ogg || fail "the copy differs from the chosen file"
echo "packageTest: $package: ok"
