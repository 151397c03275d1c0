# Sourced by the benchmark scripts: bench_build DIR TARGET... configures DIR
# as a Release build of this repository when it is not one yet, then builds
# the targets, printing the log only on failure.
bench_build() {
    local dir=$1; shift
    local repo log
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    log=$(mktemp)
    if [[ ! -f $dir/build.ninja ]]; then
        cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
    fi
    ninja -C "$dir" "$@" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
    rm -f "$log"
}

# The program in a temporary tree, as the collect benchmarks run it:
# bench_tree NAME sets $work (removed at exit) with home/, bin/ (only what
# the host facts need: hostname, whoami, uname), the XDG folders and a copy
# of the program built in $build; and $pin, the taskset prefix that pins the
# program to the first $cpus processors when the machine has more.
bench_tree() {
    local name=$1 tool
    for tool in python3 setpriv; do
        command -v "$tool" >/dev/null || { echo "$name: $tool is required" >&2; exit 1; }
    done
    [[ -x /usr/bin/time ]] || { echo "$name: GNU time (/usr/bin/time) is required (package \"time\")" >&2; exit 1; }
    pin=()
    if command -v taskset >/dev/null && (( $(nproc) > cpus )); then
        pin=("$(command -v taskset)" -c "0-$((cpus - 1))")
    fi
    work=$(mktemp -d "${TMPDIR:-/tmp}/$name-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    chmod 755 "$work"
    home=$work/home
    mkdir -p "$home" "$work/bin" "$work/cache" "$work/config" "$work/data" "$work/state"
    cp "$build/cli/nimbrel-endpoint-cli" "$work/nimbrel-endpoint-cli"
    for tool in hostname whoami uname; do
        if p=$(command -v "$tool"); then ln -s "$p" "$work/bin/$tool"; fi
    done
}

# bench_run OUT ARGS...: runs the program of the tree as nobody (through
# setpriv: as root it would scan every real user's home instead); leaves
# the wall time (s) and peak memory (MB) in $wall and $peak.
bench_run() {
    local out=$1; shift
    local stats=$work/time.txt
    env -i HOME="$home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
        XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" PATH="$work/bin" \
        /usr/bin/time -v -o "$stats" ${pin[@]+"${pin[@]}"} \
        "$(command -v setpriv)" --reuid=65534 --regid=65534 --clear-groups "$work/nimbrel-endpoint-cli" "$@" >"$out"
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$stats")
    peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$stats")
}

# bench_components FILE TOOL_ID: the number of components of that run in an
# envelope, and the number of their paths.
bench_components() {
    python3 -c 'import json, sys
runs = json.load(open(sys.argv[1]))["data"]["runs"]
comps = [c for r in runs if r["tool_id"] == sys.argv[2] for c in r["components"]]
print(len(comps), sum(len(c["details"].get("paths", [])) for c in comps))' "$1" "$2"
}

# bench_measure NAME TOOL_ID ARGS...: $runs timed runs (before each, the
# shell function bench_before_run when one is defined); prints the median
# wall time, the highest peak and the components of the last run, and
# leaves the median in $median and the peak in $maxpeak.
bench_measure() {
    local name=$1 tool_id=$2; shift 2
    local walls=() i
    maxpeak=0
    for ((i = 0; i < runs; i++)); do
        if declare -F bench_before_run >/dev/null; then bench_before_run; fi
        bench_run "$work/out.json" "$@"
        walls+=("$wall")
        maxpeak=$(awk -v a="$maxpeak" -v b="$peak" 'BEGIN { print (b > a) ? b : a }')
    done
    median=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(( (runs + 1) / 2 ))p")
    read -r ncomp npaths < <(bench_components "$work/out.json" "$tool_id")
    printf '%-10s median %6.2f s   peak %7.1f MB   components %d (paths %d)\n' \
        "$name" "$median" "$maxpeak" "$ncomp" "$npaths"
}
