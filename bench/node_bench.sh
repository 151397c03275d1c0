#!/usr/bin/env bash
# Times the "node" probe of the built program on a synthetic home: 500
# projects of 300 packages each in npm's layout (scoped packages, packages
# nested inside packages, .bin folders, lock files), with no package manager
# and no osqueryi on PATH.
#
#   bench/node_bench.sh [RUNS]        (default 3 timed runs of each)
#
# Reports the wall time and peak memory (GNU time) of
#   collect --probe node --no-cache --dry-run   no scan cache
#   collect --probe node --dry-run              cold: the scan cache removed before each run
#   collect --probe node --dry-run              warm: the scan cache filled by the cold runs
# the warm run's share of the cold one, and whether the warm envelope is byte
# for byte the one of the run without the cache.
# Goals: warm at most 35% of cold, every peak under 100 MB.
#
# The program runs as an unprivileged user (nobody) from a copy inside the
# temporary tree, pinned to 8 processors (bench/measure.sh). BUILD_DIR
# selects the build directory (default build-nodebench, a Release build
# without the tests); TMPDIR where the tree is made.
set -euo pipefail

runs=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-nodebench}
projects=${NODE_BENCH_PROJECTS:-500}
packages=${NODE_BENCH_PACKAGES:-300}

command -v python3 >/dev/null || { echo "node_bench: python3 is required" >&2; exit 1; }

source "$repo/bench/build.sh"
source "$repo/bench/measure.sh"
bench_build "$build" nimbrel-endpoint-cli

bench_setup node-bench "$build/cli/nimbrel-endpoint-cli"
work=$bench_work
home=$work/home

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

echo "processors: $(nproc), program pinned to: ${bench_pin:-all}   timed runs: $runs"
bench_measure no-cache node 0 collect --probe node --no-cache --dry-run
bench_measure cold node 1 collect --probe node --dry-run; cold=$median
bench_measure warm node 0 collect --probe node --dry-run; warm=$median
bench_warm_report "$cold" "$warm"
