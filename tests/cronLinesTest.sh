#!/usr/bin/env bash
# The cron lines of the README and of the manual page, run as cron runs them.
usage() {
    cat <<'USAGE'
usage: tests/cronLinesTest.sh README PAGE

Takes each crontab line (five time fields, then a command) that README and
the manual page PAGE show; they must show the same lines. Each command must
name the tool by the package's absolute path, /usr/bin/tossfile, and hold
no %, which cron turns into a newline. Each is then run as cron runs it,
/bin/sh -c under env -i with cron's PATH=/usr/bin:/bin, with that path
changed to a stand-in that prints a line and ends 255, then one that ends
0, and logger to a stand-in that writes nowhere: the job must end 255, then
0. Exits 0 when all hold, 1 when one does not, 2 on a usage error, and 77
(skipped) where /bin/sh is missing.
USAGE
}
set -euo pipefail
case ${1:-} in
-h|--help) usage; exit 0 ;;
-*) echo "cronLinesTest: unknown option $1" >&2; usage | head -n 1 >&2; exit 2 ;;
esac
[ $# -eq 2 ] || { echo "cronLinesTest: README and PAGE are both needed" >&2; usage | head -n 1 >&2; exit 2; }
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
# The stand-ins' paths quoted for sh, then for sed's replacement.
forSed() { printf '%q' "$1" | sed -e 's/[\\&|/]/\\&/g'; }
standIn=$(forSed "$work/tossfile")
logger=$(forSed "$work/logger")

failed=0
while IFS= read -r line; do
    command=$(printf '%s\n' "$line" | sed -E 's/^([^[:space:]]+[[:space:]]+){5}//')
    case $command in
    *%*) echo "cronLinesTest: cron would cut this line at its %: $line" >&2; failed=1; continue ;;
    esac
    if ! printf '%s\n' "$command" | grep -qF "$tool " ||
        printf '%s\n' "$command" | sed "s|$tool||g" | grep -qE '(^|[^/[:alnum:]])tossfile([[:space:]]|$)'; then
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
done <<< "$readmeLines"
[ "$failed" -eq 0 ] || exit 1
echo "cronLinesTest: $(printf '%s\n' "$readmeLines" | wc -l) lines, the same in README and page, end as the tool ends"
