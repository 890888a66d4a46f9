#!/usr/bin/env bash
# The project's mutation run, by hand: a seeded sample of one-token changes
# to src/, each built in a copy of the checkout and run against the suites
# that can see it, and whether a test noticed.
usage() {
    cat <<'USAGE'
usage: tests/mutationRun.sh [--seed S] [--count N] [--jobs J] [--only FILE]... [--machine] [--list]

Copies the checkout's committed tree (git archive HEAD) into a scratch
folder, builds its test preset there, and draws N (150) of the one-token
changes tests/mutants makes in src/ (or in each FILE given with --only,
such as src/fatWrites.cpp) with seed S (1). Each is made in the copy
alone, built, and run against the host suite (ctest -j J, 8 by default,
stopping at the first failure); one in FAT code (fatWrites.cpp, FAT's
lines and functions in targetPlace.cpp, or a line of targetWays.cpp that
asks for FAT's writes) that the host suite lets pass
is, with --machine, run against the emulated machine's FAT tests as well
(the armhf-vm preset: the vfat tests, then the power cuts and
crash-state replays on vfat and exFAT). Prints a line a change: killed
by the first test that failed, not built, or survived; then the counts.
--list prints the draw and runs nothing. With no option at all it prints
this and runs nothing (tests/mutationRun.sh --seed 1 runs the defaults).
The checkout itself is never changed; the copy goes when the run ends.
Run as root for the whole suite (about 15 s a change on 15 cores).
USAGE
}
set -euo pipefail
# A run takes most of an hour: it starts only when asked with an option.
[ $# -gt 0 ] || { usage; exit 2; }
seed=1 count=150 jobs=8 machine=false list=false only=()
while [ $# -gt 0 ]; do
    case $1 in
    -h|--help) usage; exit 0 ;;
    --seed) seed=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --machine) machine=true; shift ;;
    --only) only+=("$2"); shift 2 ;;
    --list) list=true; shift ;;
    *) usage | head -n 1 >&2; exit 2 ;;
    esac
done
checkout=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/mutationRun.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Stopped, it stops what it started (a suite, the emulated machines) too.
trap 'trap - INT TERM; kill 0 2>/dev/null; exit 130' INT TERM
tree=$work/tree
mkdir "$tree"
git -C "$checkout" archive HEAD | tar -x -C "$tree"
cd "$tree"
cmake --preset test > "$work/configure.log" 2>&1 || { echo "mutationRun: the copy does not configure" >&2; exit 1; }
cmake --build build/test > "$work/build.log" 2>&1 || { echo "mutationRun: the copy does not build" >&2; exit 1; }
[ ${#only[@]} -gt 0 ] || only=(src/*.cpp src/*.h)
build/test/tests/mutants --seed "$seed" --count "$count" "${only[@]}" > "$work/draw"
if $list; then
    cat "$work/draw"
    exit 0
fi
ctest --test-dir build/test -j "$jobs" > "$work/test.log" 2>&1 ||
    { echo "mutationRun: the copy fails its own suite (see a run of it)" >&2; exit 1; }
machineReady=false
# The machine's kernel and userland, fetched once, from the checkout's cache.
if [ -z "${TOSSFILE_MACHINE_CACHE:-}" ] && [ -d "$checkout/build/armhf-machine" ]; then
    export TOSSFILE_MACHINE_CACHE=$checkout/build/armhf-machine
fi

# Whether the change at FILE LINE lies in FAT code: all of fatWrites.cpp;
# in targetPlace.cpp a line that names FAT or learns the file system's kind
# (which FAT's writes go by), or one in a function only FAT calls (the last
# function begun at or before it); in targetWays.cpp a line that asks for
# one of FAT's writes.
fatCode() {
    case $1 in
    src/fatWrites.cpp) return 0 ;;
    src/targetPlace.cpp)
        sed -n "$2p" "$1" | grep -qiE 'fat|vfat|exfat|cluster|sharer|aside|statfs|kind' ||
            sed -n "1,$2p" "$1" | grep -E '^[A-Za-z].*\(' | tail -n 1 |
            grep -qE ' (onFat|mayShare|addSharer|shortNamesSharing|moveAside|sharersOf|allMovedAside)\(' ;;
    src/targetWays.cpp)
        sed -n "$2p" "$1" | grep -qE '(removalFirst|takeClustersFirst|bitmapFirst|writeEntries)\(' ;;
    *) return 1 ;;
    esac
}

# The first test a ctest log lists as failed.
firstFailed() { sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Child aborted\|Exception\|Subprocess aborted\|Not Run\).*/\1/p' "$1" | head -n 1; }

killed=0 survived=0 unbuilt=0 n=0
while IFS=$'\t' read -r -u 3 file line column rule from to; do
    n=$((n + 1))
    cp "$file" "$work/kept"
    where="$file:$line:$column $rule '$from' -> '$to'"
    if ! build/test/tests/mutants --apply "$file" "$line" "$column" "$from" "$to"; then
        echo "$n $where: could not be made"
        continue
    fi
    if ! cmake --build build/test > "$work/build.log" 2>&1; then
        echo "$n $where: not built"
        unbuilt=$((unbuilt + 1))
    elif ! ctest --test-dir build/test -j "$jobs" --stop-on-failure > "$work/test.log" 2>&1; then
        echo "$n $where: killed by $(firstFailed "$work/test.log")"
        killed=$((killed + 1))
    elif $machine && fatCode "$file" "$line"; then
        if ! $machineReady; then
            cmake --preset armhf-vm > "$work/machine.log" 2>&1 && machineReady=true
        fi
        # The vfat tests first: they settle most changes in seconds, where
        # the power cuts and replays take minutes.
        if $machineReady && cmake --build build/armhf-vm > "$work/build.log" 2>&1 &&
            { ! ctest --test-dir build/armhf-vm -j 4 --stop-on-failure -R '^Vfat\.' > "$work/test.log" 2>&1 ||
                ! ctest --test-dir build/armhf-vm -j 4 --stop-on-failure \
                    -R '^(PowerCut\.On_(vfat|exfat)|CrashStates\.On_(vfat|exfat))' > "$work/test.log" 2>&1; }; then
            echo "$n $where: killed on the emulated machine by $(firstFailed "$work/test.log")"
            killed=$((killed + 1))
        else
            echo "$n $where: survived, on the emulated machine too"
            survived=$((survived + 1))
        fi
    else
        echo "$n $where: survived"
        survived=$((survived + 1))
    fi
    cp "$work/kept" "$file"
done 3< "$work/draw"
echo "mutationRun: seed $seed, $n changes: $killed killed, $survived survived, $unbuilt not built"
