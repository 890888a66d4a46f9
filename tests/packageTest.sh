#!/usr/bin/env bash
# Checks a built package as a user would meet it and as a distribution would:
# lintian finds nothing to report, it holds the tool, its manual page and
# its licence, and the tool unpacked from it picks, prints and copies.
#   packageTest.sh PACKAGE.deb [EMULATOR...]
set -euo pipefail
package=$1
shift

fail() { echo "packageTest: $package: $*" >&2; exit 1; }

[ -f "$package" ] || fail "no such package"
lintian --fail-on error,warning "$package" 2>/dev/null || fail "lintian reports the findings above"

contents=$(dpkg-deb -c "$package")
for file in ./usr/bin/tossfile ./usr/share/man/man1/tossfile.1.gz ./usr/share/doc/tossfile/copyright \
    ./usr/share/doc/tossfile/changelog.Debian.gz; do
    grep -q " $file\$" <<<"$contents" || fail "does not hold $file"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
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
