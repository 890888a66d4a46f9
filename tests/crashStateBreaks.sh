#!/usr/bin/env bash
# Shows that the crash replay can fail: each of the tool's steps for FAT
# taken out of a copy of the tool, and each of the replay's judges out of a
# copy of the replay, one at a time, and the suite's crash-state test on
# that file system run at each seed (vfat or exFAT, one subset a stretch,
# every eighth state judged with the next run). The table says at how many
# seeds it failed; every row should fail at every seed, but the first two,
# the tool and replay as they stand, which should fail at none. Run by hand from
# the checkout, where the armhf build and the emulated machine's files are
# (about four minutes a run; J runs at a time, two cores each).
set -euo pipefail
usage() {
    echo "usage: tests/crashStateBreaks.sh [--jobs J] TOOL [SEED...]"
    echo "  TOOL: build/armhf/tossfile; SEEDs: 1 2 3 by default; J: 3"
}
jobs=3
case ${1:-} in
-h|--help) usage; exit 0 ;;
--jobs) [ $# -ge 2 ] || { usage >&2; exit 2; }; jobs=$2; shift 2 ;;
esac
[ $# -ge 1 ] || { usage >&2; exit 2; }
tool=$(realpath "$1")
shift
seeds=("$@")
[ ${#seeds[@]} -gt 0 ] || seeds=(1 2 3)
checkout=$(cd "$(dirname "$0")/.." && pwd)
export TOSSFILE_MACHINE_CACHE=${TOSSFILE_MACHINE_CACHE:-$checkout/build/armhf-machine}
work=$(mktemp -d "${TMPDIR:-/tmp}/crashStateBreaks.XXXXXX")
trap 'rm -rf "$work"' EXIT

# name, file system, file (src/ for the tool, vm/ for the replay), the text
# as it stands, the text that breaks it.
breaks=(
    "nothing" vfat - - -
    "nothing" exfat - - -
    "exFAT's removal not flushed before the sibling is written" exfat src/fatWrites.cpp
    'return !place.removedOne || (writeEntries(place, file) && fsync(file) == 0);'
    'return !place.removedOne || place.kind == FileSystem::Exfat || (writeEntries(place, file) && fsync(file) == 0);'
    "vfat's removed target let go before its removal is flushed" vfat src/targetWays.cpp
    '    Made made = Made::NotCopied;
    bool flushed = '
    '    Made made = Made::NotCopied;
    if (place.kind == FileSystem::Vfat)
        letGoOfRemoved(place);
    bool flushed = '
    "exFAT's bitmap not flushed through the folder first" exfat src/fatWrites.cpp
    'return place.kind != FileSystem::Exfat || !place.readable || fsync(place.dir) == 0;'
    'return true;'
    "vfat's clusters not taken first" vfat src/fatWrites.cpp
    'if (size <= 0 || place.kind != FileSystem::Vfat)'
    'if (true)'
    "vfat's clusters taken first only for more than one byte" vfat src/fatWrites.cpp
    'if (size <= 0 || place.kind != FileSystem::Vfat)'
    'if (size <= 1 || place.kind != FileSystem::Vfat)'
    "vfat's rename settled without the whole file system written" vfat src/targetWays.cpp
    '(named != HowNamed::Renamed || writeEntries(place, file))'
    'true'
    "the replay's runs in the mount the fixture was written in" exfat vm/crashStates
    'cd / && umount "/$fs" && mount -t "$fs" -o "$options" /dev/vdb "/$fs" && cd "/$fs/w" || exit 1'
    ':'
    "no state judged as the storage kept it (raw)" vfat vm/stateVerdicts.cpp
    'return {"raw", "fsck"};'
    'return {"fsck"};'
    "no rule against damage at a flush" vfat vm/stateVerdicts.cpp
    'if (isFat(fs) && raw != nullptr && state.kept == "-") {'
    'if (false) {'
    "no rule against an entry over free clusters" vfat vm/stateVerdicts.cpp
    'if (isFat(fs) && raw != nullptr && raw->count("entry over a free cluster") != 0) {'
    'if (false) {'
)

# copyWith DIR FILE OLD NEW: the checkout's src/ and vm/ in DIR, FILE
# changed (none for "-").
copyWith() {
    mkdir -p "$1"
    cp -r "$checkout/src" "$checkout/vm" "$1/"
    [ "$2" != - ] || return 0
    python3 - "$1/$2" "$3" "$4" <<'EOF'
import sys
path, old, new = sys.argv[1:]
text = open(path).read()
if text.count(old) != 1:
    sys.exit(f"{path}: the text to break is not there once")
open(path, "w").write(text.replace(old, new))
EOF
}

rows=()
running=0
for ((b = 0; b < ${#breaks[@]}; b += 5)); do
    name=${breaks[b]} fs=${breaks[b + 1]} file=${breaks[b + 2]}
    copy=$work/copy$((b / 5))
    copyWith "$copy" "$file" "${breaks[b + 3]}" "${breaks[b + 4]}"
    broken=$tool
    if [ "${file%%/*}" = src ]; then
        broken=$copy/tossfile
        arm-linux-gnueabihf-g++ -std=c++17 -O2 -static -D_FILE_OFFSET_BITS=64 -fno-exceptions -fno-rtti \
            -I"$copy/src" -o "$broken" "$copy"/src/*.cpp
    fi
    for seed in "${seeds[@]}"; do
        (
            status=0
            "$copy/vm/crashStates" --fs "$fs" --subsets 1 --jobs 2 --next-every 8 --seed "$seed" "$broken" \
                > "$copy/seed$seed.log" 2>&1 || status=$?
            echo "$status" > "$copy/seed$seed.status"
        ) &
        running=$((running + 1))
        if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
    done
    rows+=("$name|$fs|$copy")
done
wait

echo "| taken out | file system | seeds at which the suite's test failed | the first failure at the first such seed |"
echo "|---|---|---|---|"
for row in "${rows[@]}"; do
    IFS='|' read -r name fs copy <<< "$row"
    failedAt=0 first=""
    for seed in "${seeds[@]}"; do
        read -r status < "$copy/seed$seed.status"
        [ "$status" -eq 0 ] && continue
        failedAt=$((failedAt + 1))
        [ -n "$first" ] || first=$(sed -n 's/.*FAILED: *//;T;s/|/,/g;p;q' "$copy/seed$seed.log")
    done
    echo "| $name | $fs | $failedAt of ${#seeds[@]} | ${first:0:160} |"
done
