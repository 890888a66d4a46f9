# The results of bench/run and bench/deviceRows as a table: lines of
# "FIXTURE LABEL MEDIAN_MS SPREAD_MS" in (the spread: the standard deviation
# of the runs), a row a command out, each fixture's commands together, with
# tossfile's median divided by the command's. Labels ending in "Floor" are
# the floors.
function cell(v) { return v == "" ? "-" : sprintf("%.2f", v) }
{
    if (!(($1, $2) in median)) {
        if (!($1 in count)) order[++fixtures] = $1
        label[$1, ++count[$1]] = $2
    }
    median[$1, $2] = $3; spread[$1, $2] = $4
}
END {
    format = "%-16s %-14s %11s %10s %14s\n"
    printf format, "fixture", "command", "median (ms)", "spread", "tossfile/this"
    for (i = 1; i <= fixtures; i++) {
        f = order[i]
        me = median[f, "tossfile"]
        for (j = 1; j <= count[f]; j++) {
            l = label[f, j]; m = median[f, l]
            printf format, j == 1 ? f : "", l, cell(m), "±" cell(spread[f, l]),
                (me == "" || m == "" || m == 0 || l == "tossfile") ? "-" : sprintf("%.2f", me / m)
        }
    }
}
