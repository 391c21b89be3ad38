#!/bin/bash
# The chat view's insertion benchmark (bench_ui_chat_view) pinned to a set of cores: RUNS runs,
# then per mode the median lines/s, the median longest UI stall and the median ratio to the
# per-line peer of the same run.
#   bench/chat_view.sh [CPUS] [RUNS] [LINES] [BUILD]      e.g. bench/chat_view.sh 0,1 5
set -euo pipefail
CPUS=${1:-0-3}
RUNS=${2:-5}
LINES=${3:-2000}
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${4:-$HERE/build/release}
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
for ((i = 1; i <= RUNS; ++i)); do
    taskset -c "$CPUS" "$HERE/tests/ui/run-under-xvfb.sh" "$BUILD/tests/ui/bench_ui_chat_view" "$LINES" 2>/dev/null |
        awk -v run="$i" '/ lines\/s /{print run, $0}' >>"$OUT"
done
echo "cores $CPUS, $RUNS runs of $LINES lines, load $(cut -d' ' -f1-3 /proc/loadavg)"
awk '
function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
    mode = $2
    if (!(mode in seen)) { seen[mode] = 1; order[++modes] = mode }
    for (k = 1; k <= NF; ++k) {
        if ($k == "lines/s") rate[mode] = rate[mode] " " $(k - 1)
        if ($k == "stall") stall[mode] = stall[mode] " " $(k + 1)
        if ($k ~ /^\(x/) { r = $k; sub(/^\(x/, "", r); ratio[mode] = ratio[mode] " " r }
    }
    runs[mode] = runs[mode] " " $1
}
END {
    for (m = 1; m <= modes; ++m) {
        mode = order[m]
        printf "%-18s %7.0f lines/s (%s)  longest stall %6.1f ms (%s)  x%.2f the per-line peer\n", mode,
               median(rate[mode]), rate[mode], median(stall[mode]), stall[mode], median(ratio[mode])
    }
}' "$OUT"
