#!/usr/bin/env bash
# Shows that the root's-rules check can fail: each of root's rules broken in
# a copy of the tool, one at a time, and the check run on that copy at each
# seed, with its default number of cases; the table says at how many seeds
# the check failed; then each judge of the check's reference broken in a
# copy of the check, run on the tool as it is. Every row should fail at
# every seed. Run by hand, as root, from the checkout (a few minutes on
# two cores).
set -euo pipefail
usage() {
    echo "usage: tests/rootRulesBreaks.sh ORACLE CONTROL [CASES [SEED...]]"
    echo "  ORACLE: build/test/tests/rootRulesOracle; CONTROL: build/test/tests/naiveToss;"
    echo "  CASES: cases a run (400, the suite's); SEEDs: 1 1001 2001 3001 4001 by default"
}
case ${1:-} in
-h|--help) usage; exit 0 ;;
esac
[ $# -ge 2 ] || { usage >&2; exit 2; }
oracle=$(realpath "$1") control=$(realpath "$2")
cases=${3:-400}
shift $(($# < 3 ? $# : 3))
seeds=("$@")
# A run's cases are seeded SEED, SEED+1, ...: seeds far apart share none.
[ ${#seeds[@]} -gt 0 ] || seeds=(1 1001 2001 3001 4001)
src=$(cd "$(dirname "$0")/../src" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name, file, the text as it stands, the text that breaks the rule.
breaks=(
    "root's groups kept while acting as a user" userRights.cpp
    'setgroups(static_cast<std::size_t>(rights.groupCount), rights.groups) != 0'
    'false'
    "no supplementary group while acting as a user" userRights.cpp
    'setgroups(static_cast<std::size_t>(rights.groupCount), rights.groups) != 0'
    'setgroups(0, nullptr) != 0'
    "CAP_DAC_OVERRIDE kept while acting as a user" userRights.cpp
    'word.effective = 0;'
    'word.effective &= CAP_TO_MASK(CAP_DAC_OVERRIDE);'
    "the target removed with the run's own rights (sticky folders)" targetPlace.cpp
    'if (takeOnRights(place.rights)) {
        uid_t maker'
    'if (takeOnRights(Rights{})) {
        uid_t maker'
    "links followed on a nosymfollow mount" userPath.cpp
    'if (S_ISLNK(seen.st_mode) && (static_cast<unsigned long>(mount.f_flags) & mountFollowsNoLinks) != 0) {'
    'if (false) {'
    "another's entry in a user's folder taken for its own owner's" userPath.cpp
    'if (!runsOwn(folder.st_uid))
        return {Answers::User, folder.st_uid};'
    'if (false)
        return {Answers::User, folder.st_uid};'
    "an entry of a folder several may write taken for its owner's" userPath.cpp
    'if (othersMayWrite(folder)) {'
    'if ((folder.st_mode & S_ISVTX) != 0) {'
    "a file or link in a sticky folder taken for its owner's" userPath.cpp
    'if ((folder.st_mode & S_ISVTX) != 0 && S_ISDIR(seen.st_mode))'
    'if ((folder.st_mode & S_ISVTX) != 0)'
    "what everyone may do read from others' bits alone" userPath.cpp
    'mode_t classes = (rootOwns ? 0 : S_IRWXU) | S_IRWXG | S_IRWXO;'
    'mode_t classes = S_IRWXO;'
    "a second user's entry behind the first's followed as the first" userPath.cpp
    '(rights.asUser && answerer.uid == rights.uid)'
    'rights.asUser'
    "a user's groups limited to 128" userRights.cpp
    'list.limit = groupLimit();'
    'list.limit = 128;'
    "a user's groups cut at 128" userRights.cpp
    'rights.groupCount = static_cast<int>(list.count);'
    'rights.groupCount = static_cast<int>(list.count < 128 ? list.count : 128);'
    "a setuid start keeps root's ids" userRights.cpp
    'if (getauxval(AT_SECURE) == 0 && uid == geteuid() && gid == getegid())'
    'if (true)'
    "a start with file capabilities keeps them" userRights.cpp
    'if (getauxval(AT_SECURE) == 0 && uid == geteuid() && gid == getegid())'
    'if (uid == geteuid() && gid == getegid())'
    "a file whose size reads 0 copied empty" fileCopy.cpp
    'return toItsEnd;'
    'return status.st_size;'
    "a FUSE mount root made taken for root's every entry" userPath.cpp
    'if (user != 0)
        answerer = ownerOf(user);'
    'if (user == 0)
        answerer = ownerOf(user);'
    "a user's FUSE mount taken for what its daemon shows" userPath.cpp
    'if (mount.f_type != fuseMagic)
        return true;'
    'if (true)
        return true;'
    "the removed target, held, never let go on a full file system" targetWays.cpp
    'if (file < 0 && (errno == ENOSPC || errno == EDQUOT) && place.removed >= 0) {'
    'if (false) {'
    "the target made with the run's own rights" targetWays.cpp
    'if (takeOnRights(place.rights)) {
        made = unnamedWay'
    'if (takeOnRights(Rights{})) {
        made = unnamedWay'
)

# The other way: a rule of the reference broken in a copy of the check,
# run against the tool as it is.
referenceBreaks=(
    "the reference asks nobody who may write a folder" rootRulesReference.cpp
    'long writer = writerOf(cur);'
    'long writer = rootOnly;'
    "the reference takes several writers for one" rootRulesReference.cpp
    '        shared->met.everyone = true;
        party.everyone = true;
        return true;'
    '        return handTo(seen.st_uid, c, party);'
    "the reference asks no one what everyone may do" rootRulesReference.cpp
    'return sendmsg(asker, &ask.message, 0)'
    'return true || sendmsg(asker, &ask.message, 0)'
    "the reference counts one name for every thing the case made" rootRulesReference.cpp
    'bool severalNames = !S_ISDIR(seen.st_mode) && namesOf(cur, name) > 1;'
    'bool severalNames = false;'
    "the reference takes a hidden name's second name for a leftover" rootRulesReference.cpp
    '!S_ISREG(status.st_mode) || namesOf(dir, hidden) != 1 ||'
    '!S_ISREG(status.st_mode) ||'
    "the reference takes a user's FUSE mount for what its daemon shows" rootRulesReference.cpp
    '        if (mount->second != 0) {'
    '        if (false) {'
    "the reference takes a copy with no room for it for a whole one" rootRulesReference.cpp
    'WEXITSTATUS(status) == 2 ? Made::Emptied'
    'WEXITSTATUS(status) == 2 ? Made::Copied'
    "the reference reads a file up to the size it reports" rootRulesReference.cpp
    'while (shared->size < sizeof shared->bytes &&'
    'while (shared->size < static_cast<std::size_t>(entry.st_size) &&'
)

# The break at row i of the named table made in the copy's file.
breakIn() {
    local -n table=$1
    FROM=${table[$2 + 2]} TO=${table[$2 + 3]} perl -0pi -e \
        '$n = s/\Q$ENV{FROM}\E/$ENV{TO}/g; die "the text to break is not in the file\n" unless $n == 1' \
        "$3/${table[$2 + 1]}"
}

# The check ORACLE run on TOOL at each seed in COPY; its row of the table.
row() {
    local name=$1 checker=$2 tested=$3 copy=$4 failed=0 seed
    for seed in "${seeds[@]}"; do
        "$checker" --cases "$cases" --seed "$seed" --tool "$tested" --control "$control" > "$copy/seed$seed" 2>&1 &
    done
    wait || true
    for seed in "${seeds[@]}"; do
        if grep -qE ' the tool differs from the reference in [1-9]' "$copy/seed$seed"; then failed=$((failed + 1)); fi
    done
    printf '%-66s %d of %d\n' "$name" "$failed" "${#seeds[@]}"
}

build() { c++ -std=c++17 -O2 -D_FILE_OFFSET_BITS=64 -include cstdint -o "$@"; }

printf '%-66s %s\n' "rule broken" "seeds at which the check failed"
for ((i = 0; i < ${#breaks[@]}; i += 4)); do
    copy=$work/$i
    mkdir -p "$copy"
    cp "$src"/*.cpp "$src"/*.h "$copy"/
    breakIn breaks "$i" "$copy"
    build "$copy/tossfile" "$copy"/*.cpp
    row "${breaks[i]}" "$oracle" "$copy/tossfile" "$copy"
done

tests=$(cd "$(dirname "$0")" && pwd)
build "$work/tool" "$src"/*.cpp
for ((i = 0; i < ${#referenceBreaks[@]}; i += 4)); do
    copy=$work/reference$i
    mkdir -p "$copy"
    cp "$tests"/rootRules*.cpp "$tests"/rootRules*.h "$tests"/hiddenNames.h "$copy"/
    breakIn referenceBreaks "$i" "$copy"
    build "$copy/rootRulesOracle" "$copy"/rootRules*.cpp
    row "${referenceBreaks[i]}" "$copy/rootRulesOracle" "$work/tool" "$copy"
done
