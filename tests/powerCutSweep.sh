#!/usr/bin/env bash
# Power cuts on the emulated armhf machine.
usage() {
    cat <<'USAGE'
usage: tests/powerCutSweep.sh [--fs TYPE] [--cuts N] [--jobs J] [--last SECONDS] [--size MIB] TOOL

Each cut boots a machine whose disks honour their flushes, with TARGET t and
DIR d (one file of SIZE MiB, 16 by default) on a disk of file system TYPE
(ext4 by default; f2fs, btrfs, xfs, vfat, exfat), runs the armhf TOOL once,
and kills the emulator at a moment between just before the run and LAST
seconds (35) after it, the N cuts (8) spread evenly over that span, J (4)
at a time. A second machine then mounts the disk again (the file system's
own recovery) and reads TARGET back. A machine that never got to the run,
or that could not read the disk back (a module killed for memory at boot,
xfs's in about one boot of twelve), is the sweep's: that cut is made again
on a fresh machine, twice at most, or read again, once. Each cut is one of:
  old     the old TARGET          absent  no TARGET
  whole   the whole new file      empty   an empty TARGET
  torn    anything else           none    the machine never ran the tool
  unread  the disk could not be read back
torn, empty, none and unread fail, and so does anything but whole once the tool's
exit 0 had reached the console before the cut; so does a leftover of the
tool's own beside TARGET once the next run has removed it.

Prints a line a cut (its number, the moment, what TARGET was, whether the
tool had exited 0, what fsck said of the disk before it was mounted again)
and the counts; exits 1 when a cut failed, 2 on a usage error.
USAGE
}
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
root=$(cd "$(dirname "$0")/.." && pwd)

misuse() { echo "powerCutSweep: $*" >&2; usage | head -n 1 >&2; exit 2; }
fs=ext4
cuts=8
jobs=4
last=35
size=16
while [ $# -gt 0 ]; do
    case $1 in
    -h|--help) usage; exit 0 ;;
    --fs|--cuts|--jobs|--last|--size) [ $# -ge 2 ] || misuse "$1 needs a value" ;;
    -*) misuse "unknown option $1" ;;
    *) break ;;
    esac
    case $1 in
    --fs) fs=$2 ;;
    --cuts) cuts=$2 ;;
    --jobs) jobs=$2 ;;
    --last) last=$2 ;;
    --size) size=$2 ;;
    esac
    shift 2
done
[ $# -eq 1 ] || misuse "one TOOL needed"
[ -f "$1" ] || misuse "no such tool: $1"
case $fs in ext4|f2fs|btrfs|xfs|vfat|exfat) ;; *) misuse "no such file system: $fs" ;; esac
for number in "$cuts" "$jobs" "$size"; do [[ $number =~ ^[1-9][0-9]*$ ]] || misuse "not a count: $number"; done
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

work=$(mktemp -d "${TMPDIR:-/tmp}/powerCutSweep.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files/d"
head -c "${size}M" /dev/urandom > "$work/files/d/a"
printf 'old target\n' > "$work/files/t"
cp "$tool" "$work/files/tossfile"
newSum=$(md5sum < "$work/files/d/a" | cut -d' ' -f1)
oldSum=$(md5sum < "$work/files/t" | cut -d' ' -f1)
emptySum=$(md5sum < /dev/null | cut -d' ' -f1)
# xfs takes no less than 300 MiB.
diskSize=384

marker="power-cut clock starts"
# In the guest: the fixture onto the disk and on the storage first, then
# the clock, then the run.
# A disk the machine could not mount (its module killed for memory at boot)
# leaves /$fs a folder of the initial file system: no clock, no run there.
guest="grep -q ' /$fs ' /proc/mounts && mkdir /$fs/w && cp -r /disk/d /disk/t /$fs/w/ && cd /$fs/w && sync && echo '$marker' >&2 &&
    sleep 0.2 && /disk/tossfile t d; echo \"tossfile exited \$?\" >&2; sleep 90"
# After it, on a machine booted with the disk the cut left: what TARGET
# holds, what else is beside it, and, when a leftover of the tool's is
# there, what is beside it once the next run has removed TARGET.
# Its first line says what was read, "target SUM" or "target absent": a
# machine that could not mount the disk (its module killed for memory at
# boot) says nothing of TARGET.
readBack="cd /$fs/w && { [ -e t ] && echo \"target \$(md5sum < t | cut -d' ' -f1)\" || echo 'target absent'; } && ls -a &&
    if [ -e .t.tossfile-new ]; then echo next run; : > t; /disk/tossfile t d > /dev/null; ls -a; fi"

cutOnce() {
    local i=$1 moment=$2 dir=$work/cut$1 exited=no fsck=- sum class attempt
    mkdir "$dir"
    # A machine that never got to the run (its disk's module killed for
    # memory at boot: xfs's, on the 64 MiB machine, in about one boot of
    # twelve) is the sweep's, not the cut's: the cut is made again on a
    # fresh one, twice at most.
    for attempt in 1 2 3; do
        rm -f "$dir/disk.img"
        "$root/vm/armhfMachine" --memory 64 --disk-size 64 --timeout 180 --flushes \
            --files "$work/files" --disk "$fs:$diskSize:$dir/disk.img" --console "$dir/console" \
            --cut "$moment" --cut-marker "$marker" -- sh -c "$guest" > "$dir/log" 2>&1 || true
        ! grep -qF "$marker" "$dir/console" || [ ! -f "$dir/disk.img" ] || break
    done
    grep -q "tossfile exited 0" "$dir/console" && exited=yes
    if ! grep -qF "$marker" "$dir/console" || [ ! -f "$dir/disk.img" ]; then
        # Why the machine never got to the run, for the summary.
        { tail -n 5 "$dir/log"; tail -n 5 "$dir/console"; } | tr -s '\r\n' '  ' > "$work/why$i"
        echo "$i $moment none $exited $fsck"
        return
    fi
    # FAT has no journal: what its fsck finds beyond what every cut leaves
    # (the dirty bit) is reported, not failed.
    case $fs in
    vfat|exfat)
        "$root/vm/fsckFindings" "$fs" "$dir/disk.img" > "$dir/fsck" 2>&1 || true
        if [ -s "$dir/fsck" ]; then fsck=damaged; else fsck=clean; fi ;;
    esac
    # The disk read back on a machine of its own (256 MiB: it reads, it is
    # not the device); one that said nothing of TARGET is the sweep's: the
    # disk is read again, once, on a fresh one.
    for attempt in 1 2; do
        cp --sparse=always "$dir/disk.img" "$dir/read.img"
        "$root/vm/armhfMachine" --memory 256 --disk-size 64 --timeout 120 --files "$work/files" \
            --disk "$fs:$dir/read.img" -- sh -c "$readBack" > "$dir/readBack" 2>&1 || true
        sum=$(sed -n '1s/^target //p' "$dir/readBack")
        [ -z "$sum" ] || break
    done
    rm -f "$dir/read.img"
    case $sum in
    "$newSum") class=whole ;;
    "$oldSum") class=old ;;
    "$emptySum") class=empty ;;
    absent) class=absent ;;
    "")
        class=unread
        { echo "read back: "; tail -n 5 "$dir/readBack"; } | tr -s '\r\n' '  ' > "$work/why$i" ;;
    *) class=torn ;;
    esac
    # A leftover the next run did not take away.
    if awk '/^next run/ { next_ = 1 } next_ && $0 == ".t.tossfile-new" { found = 1 } END { exit !found }' \
        "$dir/readBack"; then
        class=$class+leftover
    fi
    echo "$i $moment $class $exited $fsck"
    rm -f "$dir/disk.img"
}

running=0
for ((i = 0; i < cuts; i++)); do
    # Evenly spread, each somewhere within its own share of the span.
    moment=$(awk -v i="$i" -v n="$cuts" -v last="$last" -v r="$RANDOM" \
        'BEGIN { printf "%.2f", (i + r / 32768) * last / n }')
    cutOnce "$i" "$moment" > "$work/result$i" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

failed=0
echo "$fs: cut moment(s) target exited-0 fsck"
for ((i = 0; i < cuts; i++)); do
    read -r n moment class exited fsck < "$work/result$i"
    echo "$n $moment $class $exited $fsck"
    case $class in
    torn*|empty*|none|unread|*leftover) failed=$((failed + 1)) ;;
    *) [ "$exited" = no ] || [ "$class" = whole ] || failed=$((failed + 1)) ;;
    esac
done
awk -v fs="$fs" '{ c[$3]++; if ($4 == "yes") { e++; if ($3 == "whole") w++ } if ($5 == "damaged") d++ }
     END { printf "%s counts:", fs; for (k in c) printf " %s %d", k, c[k];
           printf "; after exit 0: %d, whole %d; fsck found damage: %d\n", e, w, d }' "$work"/result*
for why in "$work"/why*; do
    [ -f "$why" ] && echo "cut ${why##*/why} never ran the tool, or was never read back: $(cat "$why")"
done
echo "failed: $failed of $cuts"
[ "$failed" -eq 0 ]
