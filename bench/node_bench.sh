#!/usr/bin/env bash
# Times the "node" probe of the built program on a synthetic home: 500
# projects of 300 packages each in npm's layout (scoped packages, packages
# nested inside packages, .bin folders, lock files), with no package manager
# and no osqueryi on PATH.
#
#   bench/node_bench.sh [RUNS]        (default 3 timed runs of each)
#
# Reports the wall time and peak memory (GNU time) of
#   collect --probe node --no-cache --dry-run     (no scan cache)
#   collect --probe node --dry-run                (scan cache filled by a first run)
# Targets: no cache < 5 s and < 200 MB on 8 processors; cached < 0.5 s.
# The program is pinned to the first 8 processors (NODE_BENCH_CPUS) with
# taskset when the machine has more.
#
# The program runs as an unprivileged user (nobody, through setpriv) from a
# copy inside the temporary tree, with HOME and XDG_* in that tree: as root
# it would scan every real user's home instead. BUILD_DIR selects the build
# directory (default build-nodebench, a Release build without the tests);
# TMPDIR where the tree is made.
set -euo pipefail

runs=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-nodebench}
projects=${NODE_BENCH_PROJECTS:-500}
packages=${NODE_BENCH_PACKAGES:-300}
cpus=${NODE_BENCH_CPUS:-8}

for tool in python3 setpriv; do
    command -v "$tool" >/dev/null || { echo "node_bench: $tool is required" >&2; exit 1; }
done
setpriv=$(command -v setpriv)
pin=()
if command -v taskset >/dev/null && (( $(nproc) > cpus )); then
    pin=("$(command -v taskset)" -c "0-$((cpus - 1))")
fi
[[ -x /usr/bin/time ]] || { echo "node_bench: GNU time (/usr/bin/time) is required (package \"time\")" >&2; exit 1; }

source "$repo/bench/build.sh"
bench_build "$build" nimbrel-endpoint-cli

work=$(mktemp -d "${TMPDIR:-/tmp}/node-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
home=$work/home
mkdir -p "$home" "$work/bin" "$work/cache" "$work/config" "$work/data" "$work/state"
cp "$build/cli/nimbrel-endpoint-cli" "$work/nimbrel-endpoint-cli"
# Only what the host facts need; no npm, pnpm, yarn or osqueryi.
for tool in hostname whoami uname; do
    if p=$(command -v "$tool"); then ln -s "$p" "$work/bin/$tool"; fi
done

echo "generating $projects projects of $packages packages in $home"
python3 - "$home" "$projects" "$packages" <<'EOF'
import json, os, random, sys

home, projects, packages = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(42)
pool = [f"pkg-{i:04d}" for i in range(1200)]
scopes = ["@babel", "@types", "@octokit", "@aws-sdk", "@smithy"]

def manifest(name, version):
    # Roughly the size of an installed package.json.
    return json.dumps({
        "name": name, "version": version,
        "description": "synthetic package for the node probe benchmark " * 3,
        "main": "index.js", "license": "MIT",
        "repository": {"type": "git", "url": f"git+https://example.invalid/{name}.git"},
        "scripts": {"test": "node test.js", "build": "tsc -p ."},
        "dependencies": {d: "^1.0.0" for d in rng.sample(pool, 4)},
        "_resolved": f"https://registry.example.invalid/{name}/-/{name}-{version}.tgz",
        "_integrity": "sha512-" + "A" * 86,
    }, indent=2)

def write_pkg(directory, name, version):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "package.json"), "w") as f:
        f.write(manifest(name, version))
    with open(os.path.join(directory, "index.js"), "w") as f:
        f.write("module.exports = {};\n")

for p in range(projects):
    proj = os.path.join(home, "code", f"team-{p % 20:02d}", f"project-{p:03d}")
    nm = os.path.join(proj, "node_modules")
    os.makedirs(os.path.join(nm, ".bin"), exist_ok=True)
    with open(os.path.join(proj, "package.json"), "w") as f:
        f.write(json.dumps({"name": f"project-{p:03d}", "version": "1.0.0"}))
    with open(os.path.join(nm, ".package-lock.json"), "w") as f:
        f.write("{}")
    names = rng.sample(pool, packages)
    top = []
    for i, name in enumerate(names):
        version = f"{1 + rng.randrange(3)}.{rng.randrange(3)}.0"
        if i % 10 == 0:  # a scoped package
            name = f"{scopes[i % len(scopes)]}/{name}"
        if i % 15 == 7 and top:  # nested inside an earlier package
            parent = rng.choice(top)
            write_pkg(os.path.join(parent, "node_modules", *name.split("/")), name, version)
            continue
        d = os.path.join(nm, *name.split("/"))
        write_pkg(d, name, version)
        top.append(d)
EOF
chown -R 65534:65534 "$work"
echo "tree: $(find "$home" -name package.json | wc -l) manifests, $(find "$home" -type d | wc -l) directories"

# run_probe OUT ARGS...: runs the program as nobody; leaves the wall time (s)
# and peak memory (MB) in $wall and $peak.
run_probe() {
    local out=$1; shift
    local stats=$work/time.txt
    env -i HOME="$home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
        XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" PATH="$work/bin" \
        /usr/bin/time -v -o "$stats" ${pin[@]+"${pin[@]}"} \
        "$setpriv" --reuid=65534 --regid=65534 --clear-groups "$work/nimbrel-endpoint-cli" "$@" >"$out"
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$stats")
    peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$stats")
}

components() {
    python3 -c 'import json, sys
runs = json.load(open(sys.argv[1]))["data"]["runs"]
comps = [c for r in runs if r["tool_id"] == "node" for c in r["components"]]
print(len(comps), sum(len(c["details"]["paths"]) for c in comps))' "$1"
}

# measure NAME ARGS...: $runs timed runs; prints the median wall time and
# the highest peak.
measure() {
    local name=$1; shift
    local walls=() maxpeak=0
    for ((i = 0; i < runs; i++)); do
        run_probe "$work/out.json" "$@"
        walls+=("$wall")
        maxpeak=$(awk -v a="$maxpeak" -v b="$peak" 'BEGIN { print (b > a) ? b : a }')
    done
    local median
    median=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(( (runs + 1) / 2 ))p")
    read -r ncomp npaths < <(components "$work/out.json")
    printf '%-10s median %6.2f s   peak %7.1f MB   components %d (paths %d)\n' \
        "$name" "$median" "$maxpeak" "$ncomp" "$npaths"
}

echo "processors: $(nproc), program pinned to: ${pin[*]:-all}   timed runs: $runs"
measure "no cache" collect --probe node --no-cache --dry-run
run_probe "$work/out.json" collect --probe node --dry-run   # fills the scan cache
measure "cached" collect --probe node --dry-run
