#!/usr/bin/env bash
# vm/fsckFindings on small FAT16 and FAT32 images damaged by hand, a row each: what
# fsck finds is counted by kind, whatever fsck's own status says.
usage() {
    cat <<'USAGE'
usage: tests/fsckFindingsTest.sh FSCKFINDINGS

Makes an 8 MiB FAT16 and a 40 MiB FAT32 image with mkfs.vfat, damages copies of each by hand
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
failed=0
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
    put $((at + 20)) $(($3 >> 16)) 2
    put $((at + 26)) $(($3 & 65535)) 2
    put $((at + 28)) "$4" 4
}
# fat CLUSTER VALUE: in both FATs; end: the end of a chain.
fat() { put $((firstFat + $1 * width)) "$2" "$width"; put $((firstFat + fatSize + $1 * width)) "$2" "$width"; }

row() {
    local name=$1 damage=$2 want=$3 got
    img=$work/row.img
    cp "$clean" "$img"
    eval "$damage"
    got=$("$findings" vfat "$img") || { echo "FAILED: FAT$bits, $name: fsckFindings ended $?"; failed=1; return; }
    if [ "$got" = "$want" ]; then
        echo "ok: FAT$bits, $name"
    else
        printf 'FAILED: FAT%s, %s:\n  got:  %s\n  want: %s\n' "$bits" "$name" "${got//$'\n'/ | }" "${want//$'\n'/ | }"
        failed=1
    fi
}

# FAT16 as the tests' small images are, FAT32 as the machine's cards are.
for bits in 16 32; do
    clean=$work/clean$bits.img
    size=8192
    [ "$bits" -eq 16 ] || size=40000
    mkfs.vfat -F "$bits" -s 1 -C "$clean" "$size" >/dev/null
    u32() { od -An -tu4 -j"$1" -N"${2:-4}" "$clean" | tr -d ' '; }
    sectorSize=$(u32 11 2)
    firstFat=$(( $(u32 14 2) * sectorSize ))
    fats=$(u32 16 1)
    if [ "$bits" -eq 16 ]; then
        width=2 end=65535
        fatSize=$(( $(u32 22 2) * sectorSize ))
        root=$((firstFat + fats * fatSize))
    else
        width=4 end=268435455
        fatSize=$(( $(u32 36) * sectorSize ))
        # The root folder is the chain at the boot sector's root cluster.
        root=$((firstFat + fats * fatSize + ($(u32 44) - 2) * $(u32 13 1) * sectorSize))
    fi
    row "a clean image" ":" ""
    row "the dirty bit alone" "put $(( bits == 16 ? 37 : 65 )) 1 1" ""
    row "a file over a free cluster" 'entry 0 "A       TXT" 3 100' \
        "entry over a free cluster 1
size and cluster chain differ 1"
    # FAT32's count of free clusters, which a cluster taken by hand leaves
    # stale, is told apart.
    stale=""
    [ "$bits" -eq 16 ] || stale=$'\nfree cluster count wrong 1'
    row "two files sharing a cluster" 'fat 3 $end; entry 0 "A       TXT" 3 100; entry 1 "B       TXT" 3 100' \
        "cross-linked files 1$stale
size and cluster chain differ 1"
    row "a cluster no file holds" 'fat 5 $end' "lost clusters 1"
    row "a size beyond the chain" 'fat 3 $end; entry 0 "A       TXT" 3 5000' "${stale#$'\n'}${stale:+$'\n'}size and cluster chain differ 1"
done
exit "$failed"
