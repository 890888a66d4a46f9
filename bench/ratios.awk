# The medians of bench/run and bench/deviceRows as a table: lines of
# "FIXTURE LABEL MEDIAN_MS" in, one row a fixture out, with tossfile's median
# divided by each of the others. The floor is the kernel's copy for a file,
# one pass over the directory for a pick.
function cell(v) { return v == "" ? "-" : sprintf("%.2f", v) }
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "-" : sprintf("%.2f", a / b) }
{ t[$1, $2] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
END {
    format = "%-16s %9s %9s %9s %9s %9s %9s %8s %8s %8s %8s\n"
    printf format, "fixture", "tossfile", "cp", "pipeline", "ls -f", "kernel", "one pass", "vs cp", "vs pipe", "vs ls -f", "vs floor"
    for (i = 1; i <= n; i++) {
        f = order[i]; me = f == "empty" ? t[f, "empty"] : t[f, "tossfile"]
        floor = t[f, "kernelCopy"] != "" ? t[f, "kernelCopy"] : t[f, "onePass"]
        printf format, f, cell(me), cell(t[f, "cp"]), cell(t[f, "pipeline"]), cell(t[f, "ls-f"]),
            cell(t[f, "kernelCopy"]), cell(t[f, "onePass"]),
            ratio(me, t[f, "cp"]), ratio(me, t[f, "pipeline"]), ratio(me, t[f, "ls-f"]), ratio(me, floor)
    }
}
