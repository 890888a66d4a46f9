#!/usr/bin/env bash
# The cron lines of the README and of the manual page, run as cron runs them.
usage() {
    cat <<'USAGE'
usage: tests/cronLinesTest.sh README PAGE [TOOL]

Takes each crontab line (five time fields, then a command) that README and
the manual page PAGE show; they must show the same lines. Each command must
name the tool by the package's absolute path, /usr/bin/tossfile, and hold
no %, which cron turns into a newline. Each is then run as cron runs it,
/bin/sh -c under env -i with cron's PATH=/usr/bin:/bin, with that path
changed to a stand-in that prints a line and ends 255, then one that ends
0, and logger to a stand-in that writes nowhere: the job must end 255, then
0. With the built TOOL, each is run again from a home and a card whose
paths have a space (/home/user and /mnt/sd moved into a scratch folder),
with the card's folder missing, empty, and holding one sound: the job must
end 255, 255 and 0, what it logs must say why, never that a sound was kept
when none is left, a line that puts a default sound in place must leave
it there where no old sound is kept, and the sound on the card must become
TARGET. Exits 0 when all hold, 1 when one does not, 2 on a usage
error, and 77 (skipped) where /bin/sh is missing.
USAGE
}
set -euo pipefail
case ${1:-} in
-h|--help) usage; exit 0 ;;
-*) echo "cronLinesTest: unknown option $1" >&2; usage | head -n 1 >&2; exit 2 ;;
esac
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "cronLinesTest: README and PAGE are both needed" >&2; usage | head -n 1 >&2; exit 2; }
built=${3:-}
[ -z "$built" ] || [ -x "$built" ] || { echo "cronLinesTest: no such tool: $built" >&2; exit 2; }
[ -z "$built" ] || built=$(cd "$(dirname "$built")" && pwd)/$(basename "$built")
for file in "$1" "$2"; do
    [ -f "$file" ] || { echo "cronLinesTest: no such file: $file" >&2; exit 2; }
done
[ -x /bin/sh ] || { echo "cronLinesTest: skipped: no /bin/sh to run the lines with"; exit 77; }

tool=/usr/bin/tossfile
cronLine='^([0-9*][0-9*,/-]*[[:space:]]+){5}[^[:space:]]'
readmeLines=$(grep -E "$cronLine" "$1" || true)
# In the page, only the literal blocks, where a line stands as printed.
pageLines=$(awk '/^\.Bd -literal/ { on = 1; next } /^\.Ed/ { on = 0 } on' "$2" | grep -E "$cronLine" || true)
[ -n "$readmeLines" ] || { echo "cronLinesTest: the README shows no cron line" >&2; exit 1; }
if [ "$readmeLines" != "$pageLines" ]; then
    diff <(printf '%s\n' "$readmeLines") <(printf '%s\n' "$pageLines") >&2 || true
    echo "cronLinesTest: the README's cron lines (<) and the page's (>) differ" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cronLinesTest.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\n: \n' > "$work/logger"
chmod +x "$work/logger"
# The stand-ins' paths quoted for sh (single quotes: bash's %q writes $'...'
# for a byte outside ASCII where no locale is set, which sh does not read),
# then for sed's replacement.
forSh() { printf "'%s'" "$(printf '%s' "$1" | sed -e "s/'/'\\\\''/g")"; }
forSed() { forSh "$1" | sed -e 's/[\\&|/]/\\&/g'; }
standIn=$(forSed "$work/tossfile")
logger=$(forSed "$work/logger")

failed=0
while IFS= read -r line; do
    command=$(printf '%s\n' "$line" | sed -E 's/^([^[:space:]]+[[:space:]]+){5}//')
    case $command in
    *%*) echo "cronLinesTest: cron would cut this line at its %: $line" >&2; failed=1; continue ;;
    esac
    # Here-strings, not pipes: grep -q stops at its first match.
    if ! grep -qF "$tool " <<< "$command" ||
        grep -qE '(^|[^/[:alnum:]])tossfile([[:space:]]|$)' <<< "${command//"$tool"/}"; then
        echo "cronLinesTest: the tool is not named as $tool: $line" >&2
        failed=1
        continue
    fi
    run=$(printf '%s\n' "$command" | sed -e "s|$tool|$standIn|g" -e "s|\\blogger\\b|$logger|g")
    for status in 255 0; do
        printf '#!/bin/sh\necho "randChosenFileName: ./stand-in "\nexit %s\n' "$status" > "$work/tossfile"
        chmod +x "$work/tossfile"
        got=0
        (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work" SHELL=/bin/sh /bin/sh -c "$run") >/dev/null 2>&1 || got=$?
        if [ "$got" -ne "$status" ]; then
            echo "cronLinesTest: with the tool ending $status the job ends $got: $line" >&2
            failed=1
        fi
    done
    [ -n "$built" ] || continue
    # With the tool itself, from a home and a card whose paths have a space,
    # the card's folder missing, empty, then holding one sound: the job ends
    # as the tool ends, and what it logs tells the truth.
    for card in missing empty present; do
        rm -rf "$work/my home" "$work/my card" "$work/log"
        mkdir "$work/my home"
        printf 'old sound\n' > "$work/my home/alarm.ogg"
        printf 'old wallpaper\n' > "$work/my home/wallpaper.png"
        printf 'default sound\n' > "$work/my home/default.ogg"
        if [ "$card" != missing ]; then
            mkdir -p "$work/my card/alarms" "$work/my card/wallpapers"
        fi
        if [ "$card" = present ]; then
            printf 'new sound\n' > "$work/my card/alarms/a new one.ogg"
            printf 'new sound\n' > "$work/my card/wallpapers/a new one.png"
        fi
        printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> %s\n' "$(forSh "$work/log")" > "$work/logger"
        real=$(printf '%s\n' "$command" | sed -e "s|$tool|$(forSed "$built")|g" -e "s|\blogger\b|$logger|g" \
            -e "s|/home/user|$(forSed "$work/my home")|g" -e "s|/mnt/sd|$(forSed "$work/my card")|g")
        got=0
        (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work/my home" SHELL=/bin/sh /bin/sh -c "$real") \
            >/dev/null 2>&1 || got=$?
        target=""
        [[ ! $command =~ /home/user/[a-z]+\.(ogg|png) ]] || target=${BASH_REMATCH[0]}
        target="$work/my home/${target#/home/user/}"
        logged=$(cat "$work/log" 2>/dev/null || true)
        case $card in
        missing) want=255 why="Error opening directory: $work/my card/" ;;
        empty) want=255 why="no file to choose from in $work/my card/" ;;
        present) want=0 why="" ;;
        esac
        if [ "$got" -ne "$want" ]; then
            echo "cronLinesTest: with the card's folder $card the job ends $got: $line" >&2
            failed=1
        elif [ -n "$why" ] && [[ $logged != *"$why"* ]]; then
            echo "cronLinesTest: with the card's folder $card the job logs \"$logged\": $line" >&2
            failed=1
        elif [ ! -s "$target" ] && [[ $logged == *kept* ]]; then
            echo "cronLinesTest: the job logs \"$logged\" with no sound left: $line" >&2
            failed=1
        elif [ "$card" = present ] && [ "$(cat "$target" 2>/dev/null)" != "new sound" ]; then
            echo "cronLinesTest: with a sound on the card, TARGET is not it: $line" >&2
            failed=1
        elif [ "$card" != present ] && [[ $command == *default* ]] &&
            [ "$(cat "$target" 2>/dev/null)" != "default sound" ] && [[ $logged != *kept* ]]; then
            echo "cronLinesTest: the default sound is not in place after \"$logged\": $line" >&2
            failed=1
        fi
    done
    printf '#!/bin/sh\n: \n' > "$work/logger"
done <<< "$readmeLines"
[ "$failed" -eq 0 ] || exit 1
echo "cronLinesTest: $(printf '%s\n' "$readmeLines" | wc -l) lines, the same in README and page, end as the tool ends"
