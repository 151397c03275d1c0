#include "utils/walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.hpp"

namespace nimbrel_endpoint_cli::utils {
// Names the mode in failure messages.
void PrintTo(const Parallelism& p, std::ostream* os) {
    // gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
    // Parallelism. Automatic leaves the switch and is written after it.
    switch (p.kind) {
    case Parallelism::Kind::Serial: *os << "Serial"; return;
    case Parallelism::Kind::Fixed: *os << "Fixed(" << p.threads << ")"; return;
    case Parallelism::Kind::Automatic: break;
    }
    *os << "Automatic";
}
}  // namespace nimbrel_endpoint_cli::utils

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel_endpoint_cli::utils::Dir;
using nimbrel_endpoint_cli::utils::Parallelism;
using nimbrel_endpoint_cli::utils::walk_home;

// What the test's visitors find: the walk is generic over its items.
struct Item {
    std::string name;
    std::string tag;
};
using Visitor = nimbrel_endpoint_cli::utils::Visitor<Item>;

// Directories down to level 8 have their children offered, so level 9 is the deepest that reaches
// the visitor.
constexpr unsigned kDepthLimit = 8;

// A temporary directory reachable by every user (for the unprivileged child).
class TempTree {
public:
    TempTree() { fs::permissions(root_, fs::perms(0755)); }
    const fs::path& root() const { return root_; }
    fs::path dir(const std::string& rel) const {
        fs::create_directories(root_ / rel);
        return root_ / rel;
    }
    void file(const std::string& rel) const { nimbrel_test::write_file(root_ / rel, "home = /usr\n"); }
    void link(const std::string& target, const std::string& rel) const {
        // The target is stored as given, so a relative one resolves from the directory of the
        // link: "../../real.cfg" in node_modules/fake leads to real.cfg at the tree's root.
        fs::create_directories((root_ / rel).parent_path());
        fs::create_symlink(target, root_ / rel);
    }

private:
    // Must stay above root_, which is initialised from it in order of declaration.
    nimbrel_test::TempDir tmp_{"walk-test"};
    fs::path root_ = tmp_.path();
};

// chain("d", 8, "x") gives "d1/d2/.../d8/x", a path of n + 1 = 9 levels.
std::string chain(const std::string& prefix, int n, const std::string& leaf) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "/";
    return out + leaf;
}

// Every path offered to the visitor, relative to the home.
class Offers {
public:
    void add(std::string rel) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(rel));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

Item item(std::string name, std::string tag) { return Item{std::move(name), std::move(tag)}; }

// Accepts node_modules (two items), directories holding a regular
// pyvenv.cfg (one item) and "stop" (no items); "throws" throws.
Visitor finder(fs::path home, Offers* offers) {
    // nullopt refuses the directory and the walk goes on below it; a vector, even an empty one,
    // accepts it and ends the descent there. The closure keeps the bare Offers pointer, so the log
    // must outlive the walk.
    return [home = std::move(home), offers](const Dir& d) -> std::optional<std::vector<Item>> {
        const fs::path& p = d.path();
        const std::string rel = p.lexically_relative(home).string();
        // Logged before the name is looked at, so a directory whose visit throws still counts as
        // offered.
        if (offers != nullptr) offers->add(rel);
        const std::string name = p.filename().string();
        if (name == "throws") throw std::runtime_error("visitor failure");
        if (name == "stop") return std::vector<Item>{};
        if (name == "node_modules") return std::vector<Item>{item(rel, "a"), item(rel, "b")};
        // A pyvenv.cfg that is a symbolic link is not Regular, even when it leads to a regular
        // file.
        if (d.type_at("pyvenv.cfg") == nimbrel_endpoint_cli::utils::EntryType::Regular)
            return std::vector<Item>{item(rel, "venv")};
        return std::nullopt;
    };
}

// A set, because the threaded modes need not return the directories in a fixed order.
std::set<std::string> names(const std::vector<Item>& items) {
    std::set<std::string> out;
    for (const Item& c : items) out.insert(c.name + "#" + c.tag);
    return out;
}

class WalkTest : public ::testing::TestWithParam<Parallelism> {};

TEST_P(WalkTest, FindsAcceptedTreesWithinTheLimitsAndNeverFollowsLinks) {
    TempTree t;
    // The home itself is named node_modules and holds a pyvenv.cfg: it must
    // not be offered.
    const fs::path home = t.dir("node_modules");
    t.file("node_modules/pyvenv.cfg");
    t.dir("node_modules/a/node_modules/x/node_modules/y");
    t.dir("node_modules/" + chain("d", 8, "node_modules"));   // level 9: found
    t.dir("node_modules/" + chain("e", 9, "node_modules"));   // level 10: not found
    t.file("node_modules/" + chain("d", 8, "venv9/pyvenv.cfg"));
    t.dir("node_modules/" + chain("d", 8, "plain9/node_modules"));
    t.file("node_modules/.cache/venv/pyvenv.cfg");
    t.file("real.cfg");
    t.link("../../real.cfg", "node_modules/fake/pyvenv.cfg");
    t.dir("outside/node_modules");
    t.link("../../outside", "node_modules/b/node_modules");
    t.link("../../outside", "node_modules/b/elsewhere");
    t.link("..", "node_modules/c/up");
    t.link(".", "node_modules/c/self");
    t.dir("node_modules/stop/node_modules");
    t.dir("node_modules/throws/node_modules");

    Offers offers;
    const auto items = walk_home(home, 60s, kDepthLimit, GetParam(), finder(home, &offers));

    const std::string deep_nm = chain("d", 8, "node_modules");
    const std::string deep_venv = chain("d", 8, "venv9");
    EXPECT_EQ(names(items), (std::set<std::string>{
                                "a/node_modules#a", "a/node_modules#b", deep_nm + "#a",
                                deep_nm + "#b", deep_venv + "#venv", ".cache/venv#venv"}));
    // The items of one accepted directory stay together, and the
    // directories follow each other in the order of their paths, whichever
    // thread found them.
    std::vector<std::string> in_order;
    for (const Item& c : items) in_order.push_back(c.name + "#" + c.tag);
    EXPECT_EQ(in_order, (std::vector<std::string>{".cache/venv#venv", "a/node_modules#a", "a/node_modules#b",
                                                  deep_nm + "#a", deep_nm + "#b", deep_venv + "#venv"}));

    const auto offered = offers.all();
    const std::set<std::string> offered_set(offered.begin(), offered.end());
    EXPECT_EQ(offered_set.size(), offered.size()) << "a directory was offered twice";
    for (const std::string& rel : offered) {
        EXPECT_NE(rel, ".");
        EXPECT_LE(std::count(rel.begin(), rel.end(), '/') + 1, 9) << rel;
    }
    for (const char* never : {"a/node_modules/x", "b/node_modules", "b/elsewhere", "c/up", "c/self",
                              "stop/node_modules", "throws/node_modules"}) {
        EXPECT_EQ(offered_set.count(never), 0u) << never;
    }
    EXPECT_EQ(offered_set.count("fake"), 1u);
    EXPECT_EQ(offered_set.count(chain("d", 8, "plain9")), 1u);
    EXPECT_EQ(offered_set.count(chain("e", 8, "e9")), 1u) << "level 9 is offered";
}

TEST_P(WalkTest, ZeroBudgetMissingHomeAndEmptyHomeGiveNothing) {
    TempTree t;
    const fs::path home = t.dir("home");
    t.dir("home/p/node_modules");
    Offers offers;
    // The tree does hold a node_modules, so the empty result and the empty log come from the zero
    // budget alone.
    EXPECT_TRUE(walk_home(home, 0s, kDepthLimit, GetParam(), finder(home, &offers)).empty());
    EXPECT_TRUE(offers.all().empty());
    EXPECT_TRUE(walk_home(t.root() / "missing", 60s, kDepthLimit, GetParam(), finder(home, nullptr)).empty());
    EXPECT_TRUE(walk_home(t.dir("empty"), 60s, kDepthLimit, GetParam(), finder(home, nullptr)).empty());
}

TEST_P(WalkTest, HomeGivenThroughALinkIsWalkedAndOffersPathsAsWalked) {
    TempTree t;
    t.dir("real/p/node_modules");
    // The home is itself a link and is followed, unlike the links met inside the tree. The item
    // must carry the path below "home", not the one below "real".
    t.link("real", "home");
    const fs::path home = t.root() / "home";
    std::vector<std::string> seen;
    std::mutex m;
    Visitor v = [&](const Dir& d) -> std::optional<std::vector<Item>> {
        const fs::path& p = d.path();
        if (p.filename() != "node_modules") return std::nullopt;
        std::lock_guard lock(m);
        seen.push_back(p.string());
        return std::vector<Item>{item(p.string(), "")};
    };
    const auto items = walk_home(home, 60s, kDepthLimit, GetParam(), v);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, (home / "p/node_modules").string());
}

// Root reads through any permission, so the unreadable case runs in a child
// that has given up root.
// A directory that cannot be listed is offered but not entered. Below a
// directory that may be listed but not searched nothing can be opened (nor
// its canonical path resolved): its subdirectories are neither offered nor
// entered, though the listing names them.
TEST_P(WalkTest, UnreadableDirectoryIsSkipped) {
    TempTree t;
    const fs::path home = t.dir("home");
    t.dir("home/locked/node_modules");
    t.dir("home/open/node_modules");
    t.dir("home/listonly/node_modules");
    t.dir("home/listonly/sub/node_modules");
    t.dir("home/searchonly/node_modules");
    fs::permissions(home / "locked", fs::perms::none);
    fs::permissions(home / "listonly", fs::perms(0444));
    fs::permissions(home / "searchonly", fs::perms(0111));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
        }
        // The items found, then the directories offered.
        Offers offers;
        std::string out;
        for (const Item& c : walk_home(home, 60s, kDepthLimit, GetParam(), finder(home, &offers)))
            out += c.name + "#" + c.tag + "\n";
        std::vector<std::string> offered = offers.all();
        std::sort(offered.begin(), offered.end());
        out += "--\n";
        for (const std::string& rel : offered) out += rel + "\n";
        const bool ok = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(ok ? 0 : 4);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::size_t split = out.find("--\n");
    ASSERT_NE(split, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, split), "open/node_modules#a\nopen/node_modules#b\n");
    EXPECT_EQ(out.substr(split + 3), "listonly\nlocked\nopen\nopen/node_modules\nsearchonly\n");
}

TEST_P(WalkTest, StopsOfferingOnceTheBudgetIsSpent) {
    TempTree t;
    const fs::path home = t.dir("home");
    // The slow visitor accepts whatever it gets, so only the 400 directories d0 to d399 can be
    // offered, never the node_modules in them. One thread would need 400 times 20 ms, or 8 s.
    for (int i = 0; i < 400; ++i) t.dir("home/d" + std::to_string(i) + "/node_modules");
    constexpr auto budget = 100ms;
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    const auto start = std::chrono::steady_clock::now();
    Visitor slow = [&](const Dir&) -> std::optional<std::vector<Item>> {
        // Counts calls that begin more than 300 ms after the start: the 100 ms budget plus 200 ms
        // of slack for a busy machine.
        if (std::chrono::steady_clock::now() > start + budget + 200ms) ++late;
        ++calls;
        std::this_thread::sleep_for(20ms);
        return std::vector<Item>{item("x", "")};
    };
    const auto items = walk_home(home, budget, kDepthLimit, GetParam(), slow);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, budget + 2s);
    EXPECT_EQ(late.load(), 0);
    EXPECT_LT(calls.load(), 400);
    // Each call gives one item, so equal numbers show that what was found before the budget ran
    // out is kept.
    EXPECT_EQ(items.size(), static_cast<std::size_t>(calls.load()));
}

// A visitor that says what it could accept: by name alone, or never a
// directory without subdirectories.
class Picky final : public nimbrel_endpoint_cli::utils::DirectoryVisitor {
public:
    Picky(fs::path home, bool by_name) : home_(std::move(home)), by_name_(by_name) {}
    bool offer(const Dir& d) override {
        const std::string rel = d.path().lexically_relative(home_).string();
        offers.add(rel);
        const bool accept = by_name_ ? d.path().filename() == "node_modules"
                                     : d.type_at("pyvenv.cfg") == nimbrel_endpoint_cli::utils::EntryType::Regular;
        if (accept) accepted.add(rel);
        return accept;
    }
    bool may_accept(std::string_view name) const override { return !by_name_ || name == "node_modules"; }
    bool may_accept_leaf() const override { return by_name_; }
    Offers offers;
    Offers accepted;

private:
    fs::path home_;
    bool by_name_;
};

bool counts_subdirectories(const fs::path& p) {
    struct statfs s {};
    if (::statfs(p.c_str(), &s) != 0) return false;
    const auto type = static_cast<unsigned long>(s.f_type);
    return type == 0xEF53 || type == 0x58465342 || type == 0x01021994;  // ext2/3/4, XFS, tmpfs
}

TEST_P(WalkTest, VisitorsThatTellWhatTheyCouldAcceptAreOfferedNothingElse) {
    TempTree t;
    const fs::path home = t.dir("home");
    t.dir("home/a/b/node_modules/x");
    t.dir("home/a/c/d");
    t.dir("home/empty");
    t.file("home/leafvenv/pyvenv.cfg");
    t.file("home/venv/pyvenv.cfg");
    t.dir("home/venv/bin");
    t.dir("home/" + chain("d", 8, "node_modules"));  // level 9: offered, never entered
    t.dir("home/" + chain("e", 9, "node_modules"));  // level 10: never reached

    Picky by_name(home, true);
    nimbrel_endpoint_cli::utils::walk_directories(Dir::open(home, nimbrel_endpoint_cli::utils::Links::Follow).value(),
                                                  60s, kDepthLimit, GetParam(), by_name);
    std::vector<std::string> offered = by_name.offers.all();
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{"a/b/node_modules", chain("d", 8, "node_modules")}));

    Picky needs_subdirs(home, false);
    nimbrel_endpoint_cli::utils::walk_directories(Dir::open(home, nimbrel_endpoint_cli::utils::Links::Follow).value(),
                                                  60s, kDepthLimit, GetParam(), needs_subdirs);
    EXPECT_EQ(needs_subdirs.accepted.all(), std::vector<std::string>{"venv"});
    const auto seen = needs_subdirs.offers.all();
    const std::set<std::string> seen_set(seen.begin(), seen.end());
    // Directories without subdirectories are passed by where the file
    // system's link counts tell; elsewhere they are offered as usual.
    const bool counts = counts_subdirectories(home);
    for (const char* leaf : {"leafvenv", "empty", "a/c/d", "a/b/node_modules/x"}) {
        EXPECT_EQ(seen_set.count(leaf), counts ? 0u : 1u) << leaf;
    }
    for (const char* inner : {"a", "a/b", "a/c", "a/b/node_modules"}) EXPECT_EQ(seen_set.count(inner), 1u) << inner;
}

INSTANTIATE_TEST_SUITE_P(Modes, WalkTest,
                         ::testing::Values(Parallelism::serial(), Parallelism::fixed(1),
                                           Parallelism::fixed(4), Parallelism::automatic()),
                         [](const ::testing::TestParamInfo<Parallelism>& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so they are "Fixed1" and "Fixed4" and not the "Fixed(4)" of
                             // PrintTo.
                             switch (info.param.kind) {
                             case Parallelism::Kind::Serial: return std::string("Serial");
                             case Parallelism::Kind::Fixed: return "Fixed" + std::to_string(info.param.threads);
                             case Parallelism::Kind::Automatic: break;
                             }
                             return std::string("Automatic");
                         });

}  // namespace
