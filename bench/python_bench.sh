#!/usr/bin/env bash
# Times the "python" probe of the built program on a synthetic home: 500
# projects, each with a virtual environment of 100 distributions in pip's
# layout (50,000 dist-info folders with METADATA, RECORD, WHEEL and
# INSTALLER, and the packages' own folders) beside a few source folders,
# with no pip, no python3 and no osqueryi on PATH. The distributions are
# drawn from 400 names with 3 versions each (PYTHON_BENCH_NAMES,
# PYTHON_BENCH_VERSIONS), as projects share most of what they install.
#
#   bench/python_bench.sh [RUNS]      (default 3 timed runs of each)
#
# Reports the wall time and peak memory (GNU time) of
#   collect --probe python --dry-run             cold: no scan cache yet (removed before each run)
#   collect --probe python --dry-run             warm: the scan cache filled by the run before
#   collect --probe python --no-cache --dry-run  no scan cache at all
# Targets (Release build): cold < 3 s, warm <= 35% of cold, peak < 100 MB.
# The program is pinned to 8 processors (bench/measure.sh); one --no-cache
# run first warms the page cache, so "cold" is about the scan cache, not
# the disk.
#
# The program runs as an unprivileged user (nobody, through setpriv) from a
# copy inside the temporary tree, with HOME and XDG_* in that tree: as root
# it would scan every real user's home instead. BUILD_DIR selects the build
# directory (default build-pythonbench, a Release build without the tests);
# TMPDIR where the tree is made.
set -euo pipefail

runs=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-pythonbench}
envs=${PYTHON_BENCH_ENVS:-500}
dists=${PYTHON_BENCH_DISTS:-100}
names=${PYTHON_BENCH_NAMES:-400}
versions=${PYTHON_BENCH_VERSIONS:-3}

command -v python3 >/dev/null || { echo "python_bench: python3 is required" >&2; exit 1; }
source "$repo/bench/build.sh"
source "$repo/bench/measure.sh"
bench_build "$build" nimbrel-endpoint-cli

bench_setup python-bench "$build/cli/nimbrel-endpoint-cli"
work=$bench_work
home=$work/home

echo "generating $envs virtual environments of $dists distributions in $home"
python3 - "$home" "$envs" "$dists" "$names" "$versions" <<'EOF'
import os, random, sys

home, envs, dists, names, versions = sys.argv[1], *map(int, sys.argv[2:6])
rng = random.Random(42)
pool = [f"pkg_{i:04d}" if i % 3 else f"Pkg-{i:04d}" for i in range(names)]
releases = {name: [f"{1 + rng.randrange(3)}.{rng.randrange(10)}.{v}" for v in range(versions)] for name in pool}
description = "A synthetic distribution for the python probe benchmark.\n" * 30

def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)

for e in range(envs):
    proj = os.path.join(home, "code", f"team-{e % 20:02d}", f"project-{e:03d}")
    for src in ("src/app/__init__.py", "src/app/main.py", "tests/test_main.py", "docs/index.md", "README.md"):
        write(os.path.join(proj, src), "# source\n")
    venv = os.path.join(proj, ".venv")
    write(os.path.join(venv, "pyvenv.cfg"),
          "home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11.2\n")
    os.makedirs(os.path.join(venv, "bin"), exist_ok=True)
    os.makedirs(os.path.join(venv, "include"), exist_ok=True)
    site = os.path.join(venv, "lib", "python3.11", "site-packages")
    os.makedirs(site, exist_ok=True)
    if not os.path.lexists(os.path.join(venv, "lib64")):
        os.symlink("lib", os.path.join(venv, "lib64"))
    for name in rng.sample(pool, dists):
        version = rng.choice(releases[name])
        info = os.path.join(site, f"{name.replace('-', '_')}-{version}.dist-info")
        module = name.lower().replace("-", "_")
        write(os.path.join(info, "METADATA"),
              f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nSummary: synthetic\n"
              f"Home-page: https://example.invalid/{name}\nAuthor: Example\nLicense: MIT\n"
              f"Requires-Python: >=3.8\nClassifier: Programming Language :: Python :: 3\n"
              f"Description-Content-Type: text/markdown\n\n{description}")
        write(os.path.join(info, "RECORD"),
              f"{module}/__init__.py,sha256=AAAA,10\n{module}/core.py,sha256=BBBB,20\n{info}/METADATA,,\n")
        write(os.path.join(info, "WHEEL"), "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        write(os.path.join(info, "INSTALLER"), "pip\n")
        write(os.path.join(info, "top_level.txt"), module + "\n")
        write(os.path.join(site, module, "__init__.py"), "")
        write(os.path.join(site, module, "core.py"), "VALUE = 1\n")
EOF
chown -R 65534:65534 "$work"
echo "tree: $(find "$home" -name METADATA | wc -l) dist-info folders, $(find "$home" -type d | wc -l) directories"

echo "processors: $(nproc), program pinned to: ${bench_pin:-all}   timed runs: $runs"
bench_run "$work/warmup.json" collect --probe python --no-cache --dry-run   # warms the page cache
bench_measure cold python 1 collect --probe python --dry-run; cold=$median
bench_measure warm python 0 collect --probe python --dry-run; warm=$median
bench_measure no-cache python 0 collect --probe python --no-cache --dry-run
bench_warm_report "$cold" "$warm"
