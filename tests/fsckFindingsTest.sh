#!/usr/bin/env bash
# vm/fsckFindings on small FAT16, FAT32 and exFAT images damaged by hand, a
# row each: what fsck finds is counted by kind, whatever fsck's own status
# says.
usage() {
    cat <<'USAGE'
usage: tests/fsckFindingsTest.sh FSCKFINDINGS

Makes an 8 MiB FAT16 and a 40 MiB FAT32 image with mkfs.vfat, and an
8 MiB exFAT image with mkfs.exfat, damages copies of each by hand (a file
over a free cluster, two files sharing a cluster, a lost cluster, a size
beyond the chain, the dirty bit alone) and checks what FSCKFINDINGS prints
for each. Exits 0 when every row holds, 1 when one does not, 77 when
mkfs.vfat or fsck.vfat is missing; without exfatprogs the exFAT rows are
skipped, and it says so.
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
# exFAT, as the machine's other cards are: its entry sets made by hand,
# checksums and all.
if ! command -v mkfs.exfat >/dev/null || ! command -v fsck.exfat >/dev/null; then
    echo "the exFAT rows skipped: needs mkfs.exfat and fsck.exfat (exfatprogs)"
    exit "$failed"
fi
cat > "$work/exfat.pl" <<'PERL'
# exfat.pl IMAGE COMMAND...: "file SLOT CLUSTER SIZE CHAINED" puts a file
# "A" at SLOT of the root folder (its clusters in the FAT's chain, or,
# CHAINED 0, in one run without it), "bit CLUSTER 0|1" sets the allocation
# bitmap, "fat CLUSTER VALUE" the FAT, "dirty" the volume's dirty flag.
use strict; use warnings;
my ($image, @commands) = @ARGV;
open(my $disk, '+<:raw', $image) or die "$image: $!\n";
sub readAt { my ($at, $n) = @_; seek($disk, $at, 0); read($disk, my $bytes, $n); return $bytes; }
sub writeAt { my ($at, $bytes) = @_; seek($disk, $at, 0); print $disk $bytes; }
my $boot = readAt(0, 512);
my ($fatOffset, undef, $heapOffset, undef, $root) = unpack('V5', substr($boot, 80, 20));
my ($sectorShift, $clusterShift) = unpack('C2', substr($boot, 108, 2));
my $sector = 1 << $sectorShift;
my $cluster = $sector << $clusterShift;
sub clusterAt { return $heapOffset * $sector + ($_[0] - 2) * $cluster; }
# A checksum of exFAT's: rotate right by one, add the byte.
sub sum16 { my ($sum, @bytes) = @_; $sum = ((($sum & 1) ? 0x8000 : 0) + ($sum >> 1) + $_) & 0xffff for @bytes; return $sum; }
my $bitmap;
for my $slot (0 .. 15) {
    my $entry = readAt(clusterAt($root) + 32 * $slot, 32);
    if (ord($entry) == 0x81) { $bitmap = unpack('V', substr($entry, 20, 4)); last; }
}
while (@commands) {
    my $command = shift @commands;
    if ($command eq 'file') {
        my ($slot, $first, $size, $chained) = splice(@commands, 0, 4);
        my $file = pack('C C v v', 0x85, 2, 0, 0x20) . ("\0" x 26);
        my $stream = pack('C C C C v v Q< V V Q<', 0xC0, $chained ? 1 : 3, 0, 1, sum16(0, 0x41, 0), 0, $size, 0,
                          $first, $size);
        my $name = pack('C C v', 0xC1, 0, 0x41) . ("\0" x 28);
        my $set = $file . $stream . $name;
        my @bytes = unpack('C*', $set);
        substr($set, 2, 2) = pack('v', sum16(0, @bytes[0, 1], @bytes[4 .. 95]));
        writeAt(clusterAt($root) + 32 * $slot, $set);
    } elsif ($command eq 'bit') {
        my ($n, $on) = splice(@commands, 0, 2);
        my $at = clusterAt($bitmap) + int(($n - 2) / 8);
        my $mask = 1 << (($n - 2) % 8);
        my $byte = ord(readAt($at, 1));
        writeAt($at, chr($on ? $byte | $mask : $byte & ~$mask & 0xff));
    } elsif ($command eq 'fat') {
        my ($n, $value) = splice(@commands, 0, 2);
        writeAt($fatOffset * $sector + 4 * $n, pack('V', $value));
    } elsif ($command eq 'dirty') {
        writeAt(106, chr(ord(readAt(106, 1)) | 2));
    } else {
        die "exfat.pl: no such command: $command\n";
    }
}
close($disk) or die "$image: $!\n";
PERL
exfatRow() {
    local name=$1 damage=$2 want=$3 got
    img=$work/row.img
    cp "$work/clean.exfat" "$img"
    # shellcheck disable=SC2086
    perl "$work/exfat.pl" "$img" $damage || { echo "FAILED: exFAT, $name: the damage could not be made"; failed=1; return; }
    got=$("$findings" exfat "$img") || { echo "FAILED: exFAT, $name: fsckFindings ended $?"; failed=1; return; }
    if [ "$got" = "$want" ]; then
        echo "ok: exFAT, $name"
    else
        printf 'FAILED: exFAT, %s:\n  got:  %s\n  want: %s\n' "$name" "${got//$'\n'/ | }" "${want//$'\n'/ | }"
        failed=1
    fi
}
truncate -s 8M "$work/clean.exfat"
mkfs.exfat -c 4096 "$work/clean.exfat" >/dev/null
exfatRow "a clean image" "" ""
exfatRow "the dirty flag alone" "dirty" ""
exfatRow "a file over a free cluster" "file 3 10 100 0" "entry over a free cluster 1"
exfatRow "a file whose cluster the bitmap holds" "file 3 10 100 0 bit 10 1" ""
exfatRow "two files sharing a cluster" "file 3 10 100 0 file 6 10 100 0 bit 10 1" "cross-linked files 1"
# exFAT's fsck does not look for clusters no file holds.
exfatRow "a cluster no file holds" "bit 12 1" ""
exfatRow "a size beyond the chain" "file 3 10 5000 1 fat 10 4294967295 bit 10 1" "size and cluster chain differ 1"
exit "$failed"
