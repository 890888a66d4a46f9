#!/usr/bin/env bash
# The README's systemd units, as pasted, checked by systemd-analyze verify.
usage() {
    cat <<'USAGE'
usage: tests/unitsTest.sh TOSSFILE

Takes the units the README shows (each block headed by its path under
/etc/systemd/system/), writes them to a scratch folder with ExecStart's
binary replaced by TOSSFILE and User= by root (a machine
need not have the README's), and checks them with systemd-analyze verify.
Exits 0 when they pass, 1 when they do not, 2 on a usage error, and 77
(skipped) where systemd-analyze is not installed.
USAGE
}
set -euo pipefail
case ${1:-} in
-h|--help) usage; exit 0 ;;
"") echo "unitsTest: no TOSSFILE given" >&2; usage | head -n 1 >&2; exit 2 ;;
-*) echo "unitsTest: unknown option $1" >&2; usage | head -n 1 >&2; exit 2 ;;
esac
[ -x "$1" ] || { echo "unitsTest: no such program: $1" >&2; exit 2; }
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
command -v systemd-analyze >/dev/null || { echo "unitsTest: skipped: systemd-analyze is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/unitsTest.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Each "# /etc/systemd/system/NAME" line inside an ini block starts a unit.
awk -v dir="$work" -v tool="$tool" -v user=root '
    /^```ini$/ { inBlock = 1; next }
    /^```$/ { inBlock = 0; out = ""; next }
    inBlock && /^# \/etc\/systemd\/system\// { n = split($2, parts, "/"); out = dir "/" parts[n]; next }
    inBlock && out != "" {
        if ($0 ~ /^ExecStart=/) { sub(/^ExecStart=[^ ]*/, "ExecStart=" tool) }
        if ($0 ~ /^User=/) { $0 = "User=" user }
        print > out
    }' "$root/README.md"
units=("$work"/*)
[ -e "${units[0]}" ] || { echo "unitsTest: the README shows no units" >&2; exit 1; }
for unit in "${units[@]}"; do
    echo "unitsTest: $(basename "$unit")"
done
if ! out=$(cd "$work" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "${units[@]}" 2>&1) || [ -n "$out" ]; then
    echo "$out" >&2
    echo "unitsTest: systemd-analyze verify found the above" >&2
    exit 1
fi
echo "unitsTest: the units pass systemd-analyze verify"
