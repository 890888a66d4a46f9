#!/usr/bin/env bash
# The README's systemd units, as pasted, checked by systemd-analyze verify
# after either install.
usage() {
    cat <<'USAGE'
usage: tests/unitsTest.sh TOSSFILE

Takes the units the README shows (each block headed by its path under
/etc/systemd/system/) and checks them with systemd-analyze verify --root
in a scratch root that holds this machine's own units: once as pasted, with
TOSSFILE at /usr/bin/tossfile, where the package puts it, and once with
ExecStart's path changed to /usr/local/bin/tossfile and TOSSFILE there, as
the README says for cmake --install. Exits 0 when both pass, 1 when they
do not, 2 on a usage error, and 77 (skipped) where systemd-analyze or this
machine's units are missing.
USAGE
}
set -euo pipefail
case ${1:-} in
-h|--help) usage; exit 0 ;;
"") echo "unitsTest: no TOSSFILE given" >&2; usage | head -n 1 >&2; exit 2 ;;
-*) echo "unitsTest: unknown option $1" >&2; usage | head -n 1 >&2; exit 2 ;;
esac
[ -x "$1" ] || { echo "unitsTest: no such program: $1" >&2; exit 2; }
tool=$1
root=$(cd "$(dirname "$0")/.." && pwd)
command -v systemd-analyze >/dev/null || { echo "unitsTest: skipped: systemd-analyze is not installed"; exit 77; }
# The units' dependencies (timers.target and the rest) come from this
# machine's own unit directory, copied into each scratch root.
systemUnits=
for dir in /usr/lib/systemd/system /lib/systemd/system; do
    [ -f "$dir/timers.target" ] && { systemUnits=$dir; break; }
done
[ -n "$systemUnits" ] || { echo "unitsTest: skipped: this machine has no systemd units (timers.target)"; exit 77; }

packagePath=/usr/bin/tossfile
installPath=/usr/local/bin/tossfile
work=$(mktemp -d "${TMPDIR:-/tmp}/unitsTest.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Each "# /etc/systemd/system/NAME" line inside an ini block starts a unit.
mkdir "$work/pasted"
awk -v dir="$work/pasted" '
    /^```ini$/ { inBlock = 1; next }
    /^```$/ { inBlock = 0; out = ""; next }
    inBlock && /^# \/etc\/systemd\/system\// { n = split($2, parts, "/"); out = dir "/" parts[n]; next }
    inBlock && out != "" { print > out }' "$root/README.md"
units=()
for unit in "$work/pasted"/*; do
    [ -e "$unit" ] && units+=("$(basename "$unit")")
done
[ ${#units[@]} -gt 0 ] || { echo "unitsTest: the README shows no units" >&2; exit 1; }
shown=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$work/pasted"/* | sort -u)
[ "$shown" = "$packagePath" ] ||
    { echo "unitsTest: the README's ExecStart= names \"$shown\", not the package's $packagePath" >&2; exit 1; }
grep -qF "$installPath" "$root/README.md" ||
    { echo "unitsTest: the README does not say where cmake --install puts the tool ($installPath)" >&2; exit 1; }

# verifyAt PATH: the units, with ExecStart's binary at PATH, in a root
# where PATH is the tool.
verifyAt() {
    local at=$1 scratch=$work/root${1//\//_}
    mkdir -p "$scratch/etc/systemd/system" "$scratch/usr/lib/systemd" "$scratch$(dirname "$at")"
    cp -r "$systemUnits" "$scratch/usr/lib/systemd/system"
    cp "$tool" "$scratch$at"
    for unit in "${units[@]}"; do
        sed "s|^ExecStart=$packagePath |ExecStart=$at |" "$work/pasted/$unit" > "$scratch/etc/systemd/system/$unit"
    done
    local out
    if ! out=$(cd "$scratch" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --root="$scratch" "${units[@]}" 2>&1) ||
        [ -n "$out" ]; then
        echo "$out" >&2
        echo "unitsTest: with the tool at $at, systemd-analyze verify found the above" >&2
        return 1
    fi
    echo "unitsTest: ${units[*]} pass systemd-analyze verify with the tool at $at"
}
verifyAt "$packagePath"
verifyAt "$installPath"
