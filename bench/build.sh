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
