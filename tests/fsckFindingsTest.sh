#!/usr/bin/env bash
# vm/fsckFindings on small FAT16 images damaged by hand, a row each: what
# fsck finds is counted by kind, whatever fsck's own status says.
usage() {
    cat <<'USAGE'
usage: tests/fsckFindingsTest.sh FSCKFINDINGS

Makes an 8 MiB FAT16 image with mkfs.vfat, damages copies of it by hand
(a file over a free cluster, two files sharing a cluster, a lost cluster,
a size beyond the chain, the dirty bit alone) and checks what FSCKFINDINGS
prints for each. Exits 0 when every row holds, 1 when one does not, 77
when mkfs.vfat or fsck.vfat is missing.
USAGE
}
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
case ${1:-} in -h|--help) usage; exit 0 ;; esac
[ $# -eq 1 ] || { usage | head -n 1 >&2; exit 2; }
findings=$1
for needed in mkfs.vfat fsck.vfat; do
    command -v "$needed" >/dev/null || { echo "skipped: needs $needed (dosfstools)"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/fsckFindingsTest.XXXXXX")
trap 'rm -rf "$work"' EXIT
clean=$work/clean.img
mkfs.vfat -F 16 -s 1 -C "$clean" 8192 >/dev/null

u16() { od -An -tu2 -j"$1" -N2 "$clean" | tr -d ' '; }
u8() { od -An -tu1 -j"$1" -N1 "$clean" | tr -d ' '; }
sectorSize=$(u16 11)
firstFat=$(( $(u16 14) * sectorSize ))
fatSize=$(( $(u16 22) * sectorSize ))
root=$((firstFat + $(u8 16) * fatSize))

# put OFFSET VALUE BYTES: VALUE little-endian at OFFSET of $img.
put() {
    local value=$2 escapes="" i
    for ((i = 0; i < $3; i++)); do escapes+=$(printf '\\%03o' $((value & 255))); value=$((value >> 8)); done
    printf "$escapes" | dd of="$img" bs=1 seek="$1" conv=notrunc status=none
}
# entry SLOT NAME CLUSTER SIZE: a file's entry in the root folder.
entry() {
    local at=$((root + $1 * 32))
    printf '%-11s' "$2" | dd of="$img" bs=1 seek="$at" conv=notrunc status=none
    put $((at + 11)) 32 1
    put $((at + 26)) "$3" 2
    put $((at + 28)) "$4" 4
}
# fat CLUSTER VALUE: in both FATs.
fat() { put $((firstFat + $1 * 2)) "$2" 2; put $((firstFat + fatSize + $1 * 2)) "$2" 2; }

failed=0
row() {
    local name=$1 damage=$2 want=$3 got
    img=$work/row.img
    cp "$clean" "$img"
    eval "$damage"
    got=$("$findings" vfat "$img") || { echo "FAILED: $name: fsckFindings ended $?"; failed=1; return; }
    if [ "$got" = "$want" ]; then
        echo "ok: $name"
    else
        printf 'FAILED: %s:\n  got:  %s\n  want: %s\n' "$name" "${got//$'\n'/ | }" "${want//$'\n'/ | }"
        failed=1
    fi
}

row "a clean image" ":" ""
row "the dirty bit alone" "put 37 1 1" ""
row "a file over a free cluster" 'entry 0 "A       TXT" 3 100' \
    "entry over a free cluster 1
size and cluster chain differ 1"
row "two files sharing a cluster" 'fat 3 65535; entry 0 "A       TXT" 3 100; entry 1 "B       TXT" 3 100' \
    "cross-linked files 1
size and cluster chain differ 1"
row "a cluster no file holds" "fat 5 65535" "lost clusters 1"
row "a size beyond the chain" 'fat 3 65535; entry 0 "A       TXT" 3 5000' "size and cluster chain differ 1"
exit "$failed"
