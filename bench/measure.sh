# Sourced by the benchmark scripts that time the built program on a home of
# their own.
#
#   bench_setup NAME PROGRAM   makes $bench_work, a temporary directory
#                              (NAME-XXXXXX in TMPDIR, removed when the script
#                              exits), with a copy of PROGRAM, bin/ with only
#                              what the host facts need (no npm, pnpm, yarn or
#                              osqueryi), cache/, config/, data/ and state/;
#                              $bench_work/home is the home to scan.
#   bench_run OUT ARGS...      runs the program with ARGS as an unprivileged
#                              user (nobody, through setpriv), HOME and XDG_*
#                              inside WORK, standard output to OUT; leaves the
#                              wall time (s, from the clock around the run)
#                              and the peak memory (MB, GNU time) in $wall and
#                              $peak. As root it would scan every real
#                              user's home instead.
#   bench_median VALUES...     the median.
#   bench_measure NAME TOOL_ID CLEAR ARGS...
#                              $runs timed runs of the program with ARGS (the
#                              scan cache removed before each when CLEAR is
#                              1); prints the median wall time, the highest
#                              peak and the components of the run TOOL_ID,
#                              leaves the median in $median and the last
#                              envelope in $bench_work/NAME.json.
#   bench_warm_report COLD WARM
#                              prints the warm run's share of the cold one and
#                              fails unless the last warm envelope is byte for
#                              byte the last no-cache one (names "warm" and
#                              "no-cache" of bench_measure).
#
# When the machine has more than BENCH_CPUS processors (default 8), the
# calling shell is pinned to the first BENCH_CPUS of them with taskset, and
# with it everything it runs (the program, and the other commands a script
# times beside it); $bench_pin tells which.

bench_setup() {
    local name=$1 program=$2 tool p
    bench_work=$(mktemp -d "${TMPDIR:-/tmp}/$name-XXXXXX")
    trap 'rm -rf "$bench_work"' EXIT
    for tool in setpriv taskset; do
        command -v "$tool" >/dev/null || { echo "bench: $tool is required (package util-linux)" >&2; exit 1; }
    done
    [[ -x /usr/bin/time ]] || { echo "bench: GNU time (/usr/bin/time) is required (package \"time\")" >&2; exit 1; }
    bench_setpriv=$(command -v setpriv)
    bench_pin=""
    local cpus=${BENCH_CPUS:-8}
    if (( $(nproc) > cpus )); then
        taskset -p -c "0-$((cpus - 1))" $$ >/dev/null
        bench_pin="processors 0-$((cpus - 1))"
    fi
    chmod 755 "$bench_work"
    mkdir -p "$bench_work/home" "$bench_work/bin" "$bench_work/cache" "$bench_work/config" "$bench_work/data" \
        "$bench_work/state"
    cp "$program" "$bench_work/nimbrel-endpoint-cli"
    for tool in hostname whoami uname; do
        if p=$(command -v "$tool"); then ln -s "$p" "$bench_work/bin/$tool"; fi
    done
}

bench_run() {
    local out=$1; shift
    local stats=$bench_work/time.txt t0 t1
    t0=$EPOCHREALTIME
    env -i HOME="$bench_work/home" XDG_CACHE_HOME="$bench_work/cache" XDG_CONFIG_HOME="$bench_work/config" \
        XDG_DATA_HOME="$bench_work/data" XDG_STATE_HOME="$bench_work/state" PATH="$bench_work/bin" \
        /usr/bin/time -v -o "$stats" "$bench_setpriv" --reuid=65534 --regid=65534 --clear-groups "$bench_work/nimbrel-endpoint-cli" "$@" >"$out"
    t1=$EPOCHREALTIME
    # GNU time shows the wall time in hundredths only: timed here instead.
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$stats")
}

# Removes the scan cache of the runs (the next run starts cold).
bench_clear_cache() { rm -rf "$bench_work/cache/NimbrelLabs"; }

bench_median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

# The higher of two numbers.
bench_max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }

# bench_components FILE TOOL_ID: the number of components of that run in an
# envelope, and the number of their paths.
bench_components() {
    python3 -c 'import json, sys
runs = json.load(open(sys.argv[1]))["data"]["runs"]
comps = [c for r in runs if r["tool_id"] == sys.argv[2] for c in r["components"]]
print(len(comps), sum(len(c.get("details", {}).get("paths", [])) for c in comps))' "$1" "$2"
}

bench_measure() {
    local name=$1 tool_id=$2 clear=$3; shift 3
    local walls=() maxpeak=0 i ncomp npaths
    for ((i = 0; i < runs; i++)); do
        if [[ $clear == 1 ]]; then bench_clear_cache; fi
        bench_run "$bench_work/$name.json" "$@"
        walls+=("$wall")
        maxpeak=$(bench_max "$maxpeak" "$peak")
    done
    median=$(bench_median "${walls[@]}")
    read -r ncomp npaths < <(bench_components "$bench_work/$name.json" "$tool_id")
    printf '%-10s median %6.3f s   peak %7.1f MB   components %d (paths %d)\n' \
        "$name" "$median" "$maxpeak" "$ncomp" "$npaths"
}

bench_warm_report() {
    awk -v c="$1" -v w="$2" 'BEGIN { printf "warm / cold: %.3f\n", w / c }'
    if cmp -s "$bench_work/warm.json" "$bench_work/no-cache.json"; then
        echo "warm envelope: byte for byte the --no-cache envelope"
    else
        echo "warm envelope: DIFFERS from the --no-cache envelope"
        exit 1
    fi
}
