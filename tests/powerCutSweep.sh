#!/usr/bin/env bash
# Power cuts on the emulated armhf machine. Each cut boots a machine whose
# disk honours its flushes, runs TOOL once (TARGET w/t, DIR w/d holding one
# file of SIZE MiB), and kills the emulator with SIGKILL at a moment between
# just before the run and LAST seconds after it started, the cuts spread
# evenly over that span. The disk's journal is then replayed (e2fsck) and
# TARGET read back. Each cut is one of:
#   old     the old TARGET          absent  no TARGET
#   whole   the whole new file      empty   an empty TARGET
#   torn    anything else           none    the machine never ran the tool
# torn, empty and none fail, and so does anything but whole once the tool's
# exit 0 had reached the console before the cut.
#
#   tests/powerCutSweep.sh [--cuts N] [--jobs J] [--last SECONDS] [--size MIB] TOOL
#
# Prints a line a cut (its number, the moment, what TARGET was, whether the
# tool had exited 0) and the counts; exits 1 when a cut failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cuts=8
jobs=4
last=35
size=16
while [ $# -gt 1 ]; do
    case $1 in
    --cuts) cuts=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --last) last=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    *) echo "powerCutSweep: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--cuts N] [--jobs J] [--last SECONDS] [--size MIB] TOOL" >&2; exit 2; }
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

work=$(mktemp -d "${TMPDIR:-/tmp}/powerCutSweep.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files/w/d"
head -c "${size}M" /dev/urandom > "$work/files/w/d/a"
printf 'old target\n' > "$work/files/w/t"
cp "$tool" "$work/files/tossfile"

marker="power-cut clock starts"
# In the guest: everything on the disk first, then the clock, then the run.
guest="cd /disk/w && sync && echo '$marker' >&2 && sleep 0.2 && /disk/tossfile t d; echo \"tossfile exited \$?\" >&2; sleep 90"

cutOnce() {
    local i=$1 moment=$2 dir=$work/cut$1 class exited=no
    mkdir "$dir"
    "$root/vm/armhfMachine" --memory 64 --disk-size 256 --timeout 180 --flushes \
        --files "$work/files" --console "$dir/console" --keep-disk "$dir/disk.img" \
        --cut "$moment" --cut-marker "$marker" -- sh -c "$guest" > "$dir/log" 2>&1 || true
    grep -q "tossfile exited 0" "$dir/console" && exited=yes
    if ! grep -qF "$marker" "$dir/console" || [ ! -f "$dir/disk.img" ]; then
        class=none
    else
        # 0: clean, 1: mended; the journal is replayed either way.
        e2fsck -fy "$dir/disk.img" > "$dir/fsck" 2>&1 || [ $? -le 1 ] || { echo "$i $moment fsck-failed $exited"; return; }
        if ! debugfs -R "stat /w/t" "$dir/disk.img" 2>/dev/null | grep -q "Inode:"; then
            class=absent
        else
            debugfs -R "dump /w/t $dir/t" "$dir/disk.img" >/dev/null 2>&1
            if cmp -s "$dir/t" "$work/files/w/d/a"; then class=whole
            elif cmp -s "$dir/t" "$work/files/w/t"; then class=old
            elif [ ! -s "$dir/t" ]; then class=empty
            else class=torn:$(stat -c %s "$dir/t")
            fi
        fi
    fi
    echo "$i $moment $class $exited"
    rm -f "$dir/disk.img" "$dir/t"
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
echo "cut moment(s) target exited-0"
for ((i = 0; i < cuts; i++)); do
    read -r n moment class exited < "$work/result$i"
    echo "$n $moment $class $exited"
    case $class in
    torn*|empty|none|fsck-failed) failed=$((failed + 1)) ;;
    *) [ "$exited" = no ] || [ "$class" = whole ] || failed=$((failed + 1)) ;;
    esac
done
awk '{ c[$3 ~ /^torn/ ? "torn" : $3]++; if ($4 == "yes") { e++; if ($3 == "whole") w++ } }
     END { printf "counts:"; for (k in c) printf " %s %d", k, c[k];
           printf "; after exit 0: %d, whole %d\n", e, w }' "$work"/result*
echo "failed: $failed of $cuts"
[ "$failed" -eq 0 ]
