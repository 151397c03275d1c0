// Benchmark driver for the home-directory walk.
//
//   walk_bench generate DIR          build a synthetic home in DIR (must not exist)
//   walk_bench walk DIR MODE [RUNS]  walk DIR (MODE: automatic, serial or a thread
//                                    count) RUNS times; print items and times
//
// The synthetic home: a project tree of 211,930 plain directories (fan-out
// 10, 8, 8, 5, 5, 4, 2 over seven levels, some names beginning with "."),
// a file in every other leaf, 500 node_modules trees (17 directories and 8
// package.json files each) and 50 virtual environments (10 under
// .virtualenvs, 40 as ".venv" inside project directories; 9 directories
// and a pyvenv.cfg each).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/walk.hpp"

namespace {

// What the benchmark's visitor finds.
struct Found {
    // The word for the kind of tree that matched, node_modules or venv; walk itself uses only how
    // many of these come back.
    std::string name;
};
using nimbrel_endpoint_cli::utils::Parallelism;
using nimbrel_endpoint_cli::utils::walk_home;

// Running totals of created entries. generate keeps two of them, one for the plain tree and one
// for the node_modules and environment trees, so that their directories can be printed apart.
struct Counts {
    long dirs = 0;
    long files = 0;
};

// A failed mkdir, an existing path included, prints the system's reason and ends the process with
// status 1, so the count rises only for directories that were really created.
void make_dir(const std::string& p, Counts& c) {
    if (::mkdir(p.c_str(), 0755) != 0) {
        std::perror(p.c_str());
        std::exit(1);
    }
    ++c.dirs;
}

void make_file(const std::string& p, const char* text, Counts& c) {
    // O_EXCL makes an existing file an error, as mkdir does for a directory, so no path is counted
    // twice.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(p.c_str());
        std::exit(1);
    }
    const ssize_t n = ::write(fd, text, std::strlen(text));
    (void)n;
    ::close(fd);
    ++c.files;
}

// parent must exist, since mkdir creates a single level; for the same reason each package
// directory is made before its lib and its package.json.
void node_modules_tree(const std::string& parent, Counts& c) {
    const std::string nm = parent + "/node_modules";
    make_dir(nm, c);
    for (int i = 0; i < 8; ++i) {
        const std::string pkg = nm + "/pkg" + std::to_string(i);
        make_dir(pkg, c);
        make_dir(pkg + "/lib", c);
        make_file(pkg + "/package.json", "{\"name\":\"pkg\",\"version\":\"1.0.0\"}\n", c);
    }
}

void venv(const std::string& dir, Counts& c) {
    make_dir(dir, c);
    // The file sits directly in dir because the visitor in walk looks for this name to recognise
    // an environment.
    make_file(dir + "/pyvenv.cfg", "home = /usr/bin\n", c);
    make_dir(dir + "/bin", c);
    make_dir(dir + "/lib", c);
    make_dir(dir + "/lib/python3.11", c);
    const std::string sp = dir + "/lib/python3.11/site-packages";
    make_dir(sp, c);
    for (int i = 0; i < 4; ++i) make_dir(sp + "/mod" + std::to_string(i), c);
}

// Builds the tree breadth first: frontier holds the directories of the last finished level, and
// their children form the next one. The serial number, not chance, picks the dotted names, the
// files and the places of the accepted trees, so the layout is the same in each run.
int generate(const std::string& home) {
    static const int fanout[] = {10, 8, 8, 5, 5, 4, 2};
    constexpr int levels = sizeof fanout / sizeof fanout[0];
    Counts plain;
    Counts accepted;
    make_dir(home, plain);
    --plain.dirs;  // the home itself is not counted
    std::vector<std::string> frontier{home};
    long serial = 0;
    int nm_left = 500;
    int venv_left = 40;
    for (int level = 1; level <= levels; ++level) {
        std::vector<std::string> next;
        // Every parent gets exactly this many children, so next does not reallocate; level 2, for
        // instance, holds 10 * 8 = 80 paths.
        next.reserve(frontier.size() * fanout[level - 1]);
        for (const std::string& parent : frontier) {
            for (int i = 0; i < fanout[level - 1]; ++i) {
                ++serial;
                const bool dot = (serial % 13) == 0;
                std::string p = parent + (dot ? "/.d" : "/d") + std::to_string(i);
                make_dir(p, plain);
                if (level == levels && (serial % 2) == 0) make_file(p + "/README", "x\n", plain);
                // Spread the accepted trees over levels 3 to 5.
                if (level >= 3 && level <= 5) {
                    // Levels 3 to 5 cover serials 91 to 19,930, which hold 640 multiples of 31,
                    // enough for the 500 trees. A serial divisible by both 31 and 307, such as
                    // 9,517, goes to node_modules while any are left.
                    if (nm_left > 0 && serial % 31 == 0) {
                        node_modules_tree(p, accepted);
                        --nm_left;
                    } else if (venv_left > 0 && serial % 307 == 0) {
                        venv(p + "/.venv", accepted);
                        --venv_left;
                    }
                }
                // p is moved from here, so whatever hangs below it has to be made first.
                next.push_back(std::move(p));
            }
        }
        frontier = std::move(next);
    }
    make_dir(home + "/.virtualenvs", plain);
    for (int i = 0; i < 10; ++i) venv(home + "/.virtualenvs/env" + std::to_string(i), accepted);
    std::printf("plain_dirs=%ld accepted_tree_dirs=%ld files=%ld node_modules=%d venvs=%d\n",
                plain.dirs, accepted.dirs, plain.files + accepted.files, 500 - nm_left,
                50 - venv_left);
    // A changed fan-out can leave too few matching serials; trees left over then show as exit
    // status 1.
    return nm_left == 0 && venv_left == 0 ? 0 : 1;
}

int walk(const std::string& home, const std::string& mode, int runs) {
    Parallelism p = Parallelism::automatic();
    if (mode == "serial") {
        p = Parallelism::serial();
    } else if (mode != "automatic") {
        p = Parallelism::fixed(static_cast<unsigned>(std::strtoul(mode.c_str(), nullptr, 10)));
    }
    const nimbrel_endpoint_cli::utils::Visitor<Found> visitor =
        [](const nimbrel_endpoint_cli::utils::Dir& dir) -> std::optional<std::vector<Found>> {
        // The name is tested first, so a node_modules directory is reported without asking for
        // pyvenv.cfg.
        if (dir.path().filename() == "node_modules") return std::vector<Found>{{"node_modules"}};
        if (dir.type_at("pyvenv.cfg") == nimbrel_endpoint_cli::utils::EntryType::Regular)
            return std::vector<Found>{{"venv"}};
        return std::nullopt;
    };
    for (int r = 0; r < runs; ++r) {
        // Only walk_home lies between the two clock readings; printing stays outside the measured
        // span. steady_clock is monotonic, so a change of the system time does not distort the
        // result.
        const auto start = std::chrono::steady_clock::now();
        const auto items = walk_home(home, std::chrono::seconds(120), 8, p, visitor);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("items=%zu ms=%.1f\n", items.size(), ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "walk") == 0)
        return walk(argv[2], argv[3], argc >= 5 ? std::atoi(argv[4]) : 1);
    std::fprintf(stderr, "usage: walk_bench generate DIR | walk_bench walk DIR MODE [RUNS]\n");
    return 2;
}
