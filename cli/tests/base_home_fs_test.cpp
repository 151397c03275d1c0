// Directory handles, descriptor chains and capped reads (utils/home_fs), and
// the per-thread file-system identity (utils/fs_identity).
#include "utils/home_fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "utils/fs_identity.hpp"
#include "utils/process.hpp"
#include "utils/walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace utils = nimbrel_endpoint_cli::utils;
using nimbrel_test::read_file;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;
using utils::Dir;
using utils::EntryType;
using utils::Links;
using Kind = utils::ReadError::Kind;

// A tree with links at every place a chain could meet one.
//   real/sub/file        "data"
//   real/sub/big         kHomeFileCap + 1 bytes (sparse)
//   real/fifo            a FIFO
//   real/linkdir -> sub  a link to a directory
//   real/linkfile -> sub/file
//   outside/secret       "secret"
//   real/escape -> ../outside
class Tree {
public:
    // write_file runs first because it makes real/sub: neither open with O_CREAT nor mkfifo
    // creates a missing parent folder.
    Tree() {
        write_file(root() / "real/sub/file", "data");
        const int fd = ::open((root() / "real/sub/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // Setting the length writes no data, so the file takes next to no disk space. At
        // 16,777,217 bytes it is the smallest file that the default cap must refuse.
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(utils::kHomeFileCap + 1)), 0);
        ::close(fd);
        EXPECT_EQ(::mkfifo((root() / "real/fifo").c_str(), 0644), 0);
        // A relative target is resolved from the folder that holds the link, not from the working
        // directory: "sub" means real/sub here, and "../outside" below means the outside folder
        // next to real.
        fs::create_directory_symlink("sub", root() / "real/linkdir");
        fs::create_symlink("sub/file", root() / "real/linkfile");
        write_file(root() / "outside/secret", "secret");
        fs::create_directory_symlink("../outside", root() / "real/escape");
    }
    const fs::path& root() const { return dir_.path(); }
    // An empty rel gives a handle on the root of the tree itself. The check is EXPECT because
    // ASSERT needs a function that returns void, and this one hands the Dir to its caller.
    Dir open(const std::string& rel) const {
        auto d = Dir::open(root() / rel, Links::Follow);
        EXPECT_TRUE(d.ok()) << rel;
        return std::move(d).value();
    }

private:
    TempDir dir_{"home-fs-test"};
};

// Runs each test twice: through openat2, and through openat step by step.
class HomeFs : public ::testing::TestWithParam<bool> {
protected:
    // The switch stays set after this call and reaches code that knows nothing of the fixture.
    // TearDown therefore puts it back to false, so that tests outside HomeFs do not inherit the
    // step-by-step mode.
    void SetUp() override { utils::force_step_by_step_open(GetParam()); }
    void TearDown() override { utils::force_step_by_step_open(false); }
};

// The parameter becomes the last part of the test name, so a failure tells which way of opening
// broke, as in Opening/HomeFs.ListsEntriesWithTheirOwnTypes/StepByStep.
INSTANTIATE_TEST_SUITE_P(Opening, HomeFs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StepByStep" : "Openat2"; });

// The error kind separates two refusals: NotFound when nothing has that name, NotRegular when
// something is there but is of the wrong type. A refused link and a plain file opened as a folder
// both give NotRegular.
TEST_P(HomeFs, StartFoldersFollowALinkOnlyWhenAsked) {
    Tree t;
    EXPECT_TRUE(Dir::open(t.root() / "real/linkdir", Links::Follow).ok());
    auto refused = Dir::open(t.root() / "real/linkdir", Links::NoFollow);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::NotRegular);
    auto missing = Dir::open(t.root() / "nothing", Links::NoFollow);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, Kind::NotFound);
    auto file = Dir::open(t.root() / "real/sub/file", Links::Follow);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind, Kind::NotRegular);
    const Dir d = t.open("real");
    EXPECT_EQ(d.path(), t.root() / "real");
    // The handle keeps the path it was opened with, and path_of joins a relative name onto it,
    // which gives a path to report for an entry below the handle.
    EXPECT_EQ(d.path_of("sub/file"), t.root() / "real/sub/file");
}

TEST_P(HomeFs, ListsEntriesWithTheirOwnTypes) {
    Tree t;
    const Dir d = t.open("real");
    std::map<std::string, EntryType> seen;
    for (int pass = 0; pass < 2; ++pass) {  // a handle lists again from the start
        // Without this, the entries of the first pass would still be in the map and would hide a
        // second pass that listed nothing.
        seen.clear();
        const utils::ListOutcome listed = d.list([&](const utils::Entry& e) { seen[std::string(e.name)] = e.type; });
        EXPECT_TRUE(listed.opened);
        EXPECT_EQ(listed.error, 0);
    }
    // Comparing the whole map also proves that "." and ".." are not reported. The links must show
    // up as links: linkdir would be a Directory and linkfile a Regular if their targets were
    // examined.
    EXPECT_EQ(seen, (std::map<std::string, EntryType>{{"sub", EntryType::Directory},
                                                      {"fifo", EntryType::Other},
                                                      {"linkdir", EntryType::Symlink},
                                                      {"linkfile", EntryType::Symlink},
                                                      {"escape", EntryType::Symlink}}));
    // A default-made Dir holds no directory. Listing it reports opened as false and does not call
    // the visitor with made-up entries.
    EXPECT_FALSE(Dir().list([](const utils::Entry&) {}).opened);
}

TEST_P(HomeFs, ChainsNeverGoThroughALinkUnlessAsked) {
    Tree t;
    const Dir d = t.open("");
    struct Case {
        std::string rel;
        bool opens;  // without following links
    };
    // Empty steps from doubled or trailing slashes are skipped, but "." and ".." are refused even
    // where the kernel would find a folder. For "real/escape/../real" the kernel would go to
    // outside, up to the root of the tree and down into real, so only the refusal makes the case
    // false.
    const Case cases[] = {
        {"real", true},
        {"real/sub", true},
        {"real//sub/", true},
        {"real/linkdir", false},      // the last step is a link
        {"real/escape/../real", false},
        {"real/linkdir/..", false},
        {"real/./sub", false},
        {"..", false},
        {"/etc", false},
        {"", false},
        {"real/sub/file", false},     // not a directory
        {"real/nothing", false},
    };
    for (const Case& c : cases) {
        auto opened = d.open_dir(c.rel);
        EXPECT_EQ(opened.ok(), c.opens) << c.rel;
        if (opened.ok()) {
            // Paths compare element by element, so a doubled slash makes no difference, while a
            // trailing slash counts as an empty last element. The handle for "real//sub/" thus has
            // to keep that last slash in its path.
            EXPECT_EQ(opened->path(), t.root() / c.rel) << c.rel;
        }
    }
    // A link in the middle of the chain.
    EXPECT_FALSE(d.open_dir("real/escape").ok());
    // The last step, secret, is a regular file, so only the link before it can cause the refusal.
    // O_NOFOLLOW alone would not do this, since it looks at the last step only.
    EXPECT_FALSE(d.read_file("real/escape/secret", Links::NoFollow).ok());
    EXPECT_FALSE(d.read_file("real/linkdir/file", Links::NoFollow).ok());
    // The same steps one by one.
    const std::vector<std::string> steps = {"real", "sub"};
    // This form takes steps that are already split. A step that holds a slash is refused and not
    // split again, so "real/sub" opens as a text above but fails as a single step below.
    EXPECT_TRUE(d.open_dir(steps).ok());
    const std::vector<std::string> bad = {"real", "linkdir"};
    EXPECT_FALSE(d.open_dir(bad).ok());
    const std::vector<std::string> slash = {"real/sub"};
    EXPECT_FALSE(d.open_dir(slash).ok());
    // Where a rule follows links, they are followed.
    auto followed = d.open_dir("real/escape", Links::Follow);
    ASSERT_TRUE(followed.ok());
    // Following links was asked for the opening alone. Each later call on the handle states its
    // own choice, and this read needs no link because secret is a regular file in the folder
    // reached.
    EXPECT_EQ(followed->read_file("secret", Links::NoFollow).value(), "secret");
    EXPECT_EQ(d.read_file("real/linkdir/file", Links::Follow).value(), "data");
}

TEST_P(HomeFs, ReadsRegularFilesUpToTheCap) {
    Tree t;
    const Dir d = t.open("real");
    struct Case {
        std::string rel;
        Links links;
        std::uint64_t cap;
        std::optional<Kind> error;  // none: reads "data"
    };
    // The cap is inclusive: "data" has 4 bytes, so a cap of 4 reads it and a cap of 3 gives
    // TooLarge. A plain blocking open of the FIFO for reading would wait for a writer, and none
    // ever comes here. The path with ".." names a file that exists, yet the answer is NotRegular
    // and not NotFound, as the step itself is refused.
    const Case cases[] = {
        {"sub/file", Links::NoFollow, utils::kHomeFileCap, std::nullopt},
        {"sub/file", Links::NoFollow, 4, std::nullopt},
        {"sub/file", Links::NoFollow, 3, Kind::TooLarge},
        {"linkfile", Links::NoFollow, utils::kHomeFileCap, Kind::NotRegular},
        {"linkfile", Links::Follow, utils::kHomeFileCap, std::nullopt},
        {"fifo", Links::NoFollow, utils::kHomeFileCap, Kind::NotRegular},  // does not block
        {"fifo", Links::Follow, utils::kHomeFileCap, Kind::NotRegular},
        {"sub", Links::NoFollow, utils::kHomeFileCap, Kind::NotRegular},
        {"sub/big", Links::NoFollow, utils::kHomeFileCap, Kind::TooLarge},  // refused before reading
        {"missing", Links::NoFollow, utils::kHomeFileCap, Kind::NotFound},
        {"../outside/secret", Links::NoFollow, utils::kHomeFileCap, Kind::NotRegular},
    };
    for (const Case& c : cases) {
        auto r = d.read_file(c.rel, c.links, c.cap);
        if (!c.error) {
            // ASSERT ends the test at the first bad case, because value() on the next line needs a
            // successful result.
            ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().message;
            EXPECT_EQ(r.value(), "data") << c.rel;
        } else {
            ASSERT_FALSE(r.ok()) << c.rel;
            EXPECT_EQ(r.error().kind, *c.error) << c.rel << ": " << r.error().message;
        }
    }
    // The default cap is stated once: 16 MiB.
    EXPECT_EQ(utils::kHomeFileCap, 16u * 1024 * 1024);
}

TEST_P(HomeFs, MetadataTimesAndLinks) {
    Tree t;
    const Dir d = t.open("real");
    EXPECT_EQ(d.type_at("sub"), EntryType::Directory);
    EXPECT_EQ(d.type_at("linkdir"), EntryType::Symlink);
    EXPECT_EQ(d.type_at("sub/file"), EntryType::Regular);
    EXPECT_EQ(d.type_at("linkdir/file"), EntryType::Unknown);  // through a link: not examined
    EXPECT_EQ(d.type_at("missing"), EntryType::Unknown);
    // type_at has no choice of links and stops at linkdir, whereas stat_at goes through it when
    // told to follow.
    ASSERT_TRUE(d.stat_at("linkdir/file", Links::Follow).has_value());

    // The first element is the access time, which UTIME_OMIT leaves alone, and the second is the
    // modification time. In nanoseconds that is 1'700'000'000 * 1'000'000'000 + 123'456'789, so
    // the checks below would notice a time cut to seconds or rounded.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t.root() / "real/sub").c_str(), times, 0), 0);
    EXPECT_EQ(d.open_dir("sub")->mtime_ns(), 1'700'000'000'123'456'789);
    // Keyed on a link's target: the target's time, not the link's.
    EXPECT_EQ(d.target_mtime_ns("linkdir"), 1'700'000'000'123'456'789);
    EXPECT_EQ(Dir::open(t.root() / "real/linkdir", Links::Follow)->mtime_ns(), 1'700'000'000'123'456'789);
    // The text stored in the link comes back as it is, not resolved to a full path. An entry that
    // exists but is no link gives NotRegular.
    EXPECT_EQ(d.read_link("linkdir").value(), "sub");
    EXPECT_EQ(d.read_link("sub").error().kind, Kind::NotRegular);

    // Five seconds before the epoch is a valid time for the file system, but mtime_ns gives no
    // value for it, so callers never get a negative number.
    struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t.root() / "real/sub").c_str(), before_epoch, 0), 0);
    EXPECT_EQ(d.open_dir("sub")->mtime_ns(), std::nullopt);
}

// A name holding a NUL byte names nothing, wherever a handle takes one:
// never the file named by the text before that byte.
TEST_P(HomeFs, ATextHoldingANulByteNamesNothing) {
    Tree t;
    const Dir d = t.open("real");
    // The length has to be given, because a string built from the bare literal would end at the
    // NUL: 8 characters of "sub/file", the NUL and 5 of ".json" make 14. The text before the NUL
    // names a file that exists, so code that passed the name on as a C string would wrongly
    // succeed.
    const std::string file("sub/file\0.json", 14);
    const std::string dir("sub\0/x", 6);
    for (const Links links : {Links::NoFollow, Links::Follow}) {
        auto read = d.read_file(file, links);
        ASSERT_FALSE(read.ok()) << read.value();
        EXPECT_EQ(read.error().kind, Kind::NotFound);
        auto opened = d.open_dir(dir, links);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().kind, Kind::NotFound);
        EXPECT_FALSE(d.stat_at(file, links).has_value());
    }
    EXPECT_EQ(d.type_at(file), EntryType::Unknown);
    EXPECT_FALSE(d.read_link(std::string("linkdir\0", 8)).ok());
    EXPECT_FALSE(d.target_mtime_ns(std::string("linkdir\0", 8)).has_value());
    EXPECT_FALSE(Dir::open(t.root() / std::string("real\0", 5), Links::Follow).ok());
    // This function works on a bare descriptor and returns a negative number on failure, so it has
    // to refuse the NUL itself and cannot lean on the checks of Dir.
    EXPECT_LT(utils::open_beneath(d.fd(), file, O_RDONLY), 0);
    // The same names without the byte do name something.
    EXPECT_TRUE(d.read_file("sub/file", Links::NoFollow).ok());
    EXPECT_TRUE(d.read_link("linkdir").ok());
}

// A directory in the middle of a chain that a racing thread keeps swapping
// for a link to another folder redirects nothing: each read finds the file
// below the real directory, or nothing. The same reads following links do
// reach the other folder, so the swaps did happen under the reads.
TEST_P(HomeFs, ASwapInTheMiddleOfAChainRedirectsNothing) {
    TempDir t("home-fs-race");
    // Both trees have the same layout below proj and differ only in the content of package.json,
    // so the text that a read returns tells which folder it reached.
    write_file(t.path() / "home/proj/node_modules/pkg/package.json", "inside");
    write_file(t.path() / "outside/node_modules/pkg/package.json", "outside");
    fs::create_directory_symlink(t.path() / "outside", t.path() / "home/proj.link");
    const std::string a = (t.path() / "home/proj").string(), b = (t.path() / "home/proj.link").string();
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread racer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // RENAME_EXCHANGE swaps the two names in one atomic step, so proj exists at all times,
            // as the real folder or as the link. If the call fails, the thread stops swapping, and
            // the count printed by the last check shows how far it got.
            if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) break;
            ++swaps;
        }
    });
    auto home = Dir::open(t.path() / "home", Links::Follow);
    ASSERT_TRUE(home.ok());
    int inside = 0, followed_outside = 0, redirected = 0;
    // At least 2000 rounds run. After that the loop goes on only until both outcomes were seen,
    // the file inside and the followed one outside, and it gives up at 20000.
    for (int i = 0; i < 20000 && (inside == 0 || followed_outside == 0 || i < 2000); ++i) {
        auto chained = home->read_file("proj/node_modules/pkg/package.json", Links::NoFollow);
        // A read that meets the link may fail, so failures are not counted. Only a successful read
        // with the wrong content is a redirection.
        if (chained.ok()) (chained.value() == "inside" ? inside : redirected) += 1;
        // Here the chain is cut in two, which leaves time for a swap between the steps. The handle
        // is tied to the directory that was opened, not to its name, so the second read must still
        // find the inside file.
        auto nm = home->open_dir("proj/node_modules");
        if (nm.ok()) {
            auto below = nm->read_file("pkg/package.json", Links::NoFollow);
            if (below.ok() && below.value() != "inside") ++redirected;
        }
        auto followed = home->read_file("proj/node_modules/pkg/package.json", Links::Follow);
        if (followed.ok() && followed.value() == "outside") ++followed_outside;
    }
    stop = true;
    racer.join();
    EXPECT_EQ(redirected, 0);
    EXPECT_GT(inside, 0);
    EXPECT_GT(followed_outside, 0) << swaps.load() << " swaps";
}

// Runs `body` in a child process with the ids of "nobody" (when the test
// runs as root) and gives its exit status.
int as_nobody(const std::function<int()>& body) {
    // The child leaves through _exit, so it runs no exit handlers or static destructors of the
    // test program and does not flush buffers copied from the parent. Status 90 means that the ids
    // could not be changed and 99 that the child did not exit normally, so bodies should use other
    // numbers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The user id goes last, because a process that has given up root may no longer change its
        // groups. When the tests do not run as root, the body simply runs as the current user.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Root passes permission checks, so the refusal to list can only be seen from a process with
// ordinary rights. The folders on the way are opened to others first, or the child would fail
// before it reached the one under test.
TEST_P(HomeFs, ASearchOnlyDirectoryOpensButCannotBeListed) {
    TempDir t("home-fs-perm");
    fs::permissions(t.path(), fs::perms(0755));
    write_file(t.path() / "search-only/inner/file", "x");
    fs::permissions(t.path() / "search-only/inner", fs::perms(0755));
    fs::permissions(t.path() / "search-only/inner/file", fs::perms(0644));
    // Mode 0111 lets a user pass through to a name already known but not read the list of names.
    // It is set last, since an ordinary user could create nothing in the folder afterwards.
    fs::permissions(t.path() / "search-only", fs::perms(0111));
    const fs::path root = t.path();
    // Each step returns a number of its own, so the status in a failure message names the step
    // that went wrong, for example 3 when the listing was opened after all.
    const int status = as_nobody([&] {
        auto top = Dir::open(root, Links::NoFollow);
        if (!top.ok()) return 1;
        auto d = top->open_dir("search-only");
        if (!d.ok()) return 2;
        if (d->list([](const utils::Entry&) {}).opened) return 3;
        if (d->read_file("inner/file", Links::NoFollow).value_or("") != "x") return 4;
        return 0;
    });
    // The mode is restored before the result is checked, so that an ordinary user can list and
    // empty the folder again.
    fs::permissions(t.path() / "search-only", fs::perms(0755));
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------
// The identity of a thread

uid_t fsuid_now() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// A file only root can read, and a user of the test's own that cannot.
class RootOnly : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
        fs::permissions(t_.path(), fs::perms(0755));
        write_file(t_.path() / "secret/file", "root only");
        // The folder's mode is what keeps others out; the mode of the file inside is left as it
        // was created.
        fs::permissions(t_.path() / "secret", fs::perms(0700));
        write_file(t_.path() / "open/file", "anyone");
        fs::permissions(t_.path() / "open", fs::perms(0755));
        fs::permissions(t_.path() / "open/file", fs::perms(0644));
        fs::create_directories(t_.path() / "open/nested");
    }
    // The folder is opened afresh on each call, so the answer reflects the identity the thread has
    // at that moment. False covers every kind of failure, a missing file too, which is why tests
    // pair it with a case that must be readable.
    bool readable(const std::string& rel) const {
        auto d = Dir::open(t_.path(), Links::Follow);
        return d.ok() && d->read_file(rel, Links::NoFollow).ok();
    }
    const fs::path& root() const { return t_.path(); }
    static utils::Owner nobody() { return utils::Owner{65534, 65534, {65534}}; }

private:
    TempDir t_{"home-fs-owner"};
};

TEST_F(RootOnly, AnOwnerScopeReadsWithTheOwnersRightsOnThisThreadOnly) {
    ASSERT_TRUE(readable("secret/file"));
    // A thread that runs beside the scope keeps the program's identity.
    std::atomic<int> step{0};
    bool other_reads = false;
    // The step counter puts the two threads in order: 1 says that the scope is active, 2 that the
    // other thread has read. Its read therefore falls inside the scope, where a switch of the
    // whole process would make it fail.
    std::thread other([&] {
        while (step.load() != 1) std::this_thread::yield();
        other_reads = readable("secret/file");
        step.store(2);
    });
    {
        const utils::AsOwner as(nobody());
        ASSERT_TRUE(as.ok()) << as.error();
        EXPECT_TRUE(as.switched());
        EXPECT_TRUE(utils::reading_as_owner());
        // setfsuid with -1 changes nothing and returns the current id, which is how fsuid_now can
        // ask for it without a side effect.
        EXPECT_EQ(fsuid_now(), 65534u);
        // On Linux, a file-system user id that goes from 0 to another value also takes away the
        // thread's right to bypass file permissions, so the 0700 folder now holds for it.
        EXPECT_FALSE(readable("secret/file"));
        EXPECT_TRUE(readable("open/file"));
        step.store(1);
        while (step.load() != 2) std::this_thread::yield();
        other.join();
        EXPECT_TRUE(other_reads);
        {
            // AsProgram lifts the owner's identity for a block inside the scope. When it ends, the
            // thread is the owner again, not the program, as the two checks after the block show.
            const utils::AsProgram program;
            EXPECT_FALSE(utils::reading_as_owner());
            EXPECT_EQ(fsuid_now(), 0u);
            EXPECT_TRUE(readable("secret/file"));
        }
        EXPECT_EQ(fsuid_now(), 65534u);
        EXPECT_FALSE(readable("secret/file"));
    }
    EXPECT_EQ(fsuid_now(), 0u);
    EXPECT_FALSE(utils::reading_as_owner());
    EXPECT_TRUE(readable("secret/file"));
}

// The owner's supplementary groups count for reading, and they are set on
// the reading thread alone (the raw setgroups call: glibc's wrapper would
// change every thread of the process).
TEST_F(RootOnly, TheOwnersGroupsApplyOnTheReadingThreadOnly) {
    constexpr gid_t kGroup = 47390;
    write_file(root() / "group-only/file", "group");
    ASSERT_EQ(::chown((root() / "group-only").c_str(), 0, kGroup), 0);
    // The folder belongs to root and kGroup, and mode 0750 gives others nothing, so for this user
    // membership in kGroup alone decides whether the file can be read.
    fs::permissions(root() / "group-only", fs::perms(0750));
    auto groups_now = [] {
        // The first call only asks for the number of groups and the second fills the list. The max
        // with 0 keeps a failure, -1, from turning into a huge size, and sorting makes lists
        // comparable whatever order the kernel gives.
        std::vector<gid_t> g(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
        g.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(g.size()), g.data()), 0)));
        std::sort(g.begin(), g.end());
        return g;
    };
    const std::vector<gid_t> program_groups = groups_now();
    {
        const utils::AsOwner without(nobody());
        ASSERT_TRUE(without.switched());
        EXPECT_FALSE(readable("group-only/file"));
    }
    std::atomic<int> step{0};
    std::vector<gid_t> other_groups;
    std::thread other([&] {
        while (step.load() != 1) std::this_thread::yield();
        other_groups = groups_now();
        step.store(2);
    });
    {
        const utils::AsOwner with(utils::Owner{65534, 65534, {65534, kGroup}});
        ASSERT_TRUE(with.ok()) << with.error();
        // The exact list matters: no group of the program may remain beside the owner's. The order
        // is the sorted one, 47390 before 65534.
        EXPECT_EQ(groups_now(), (std::vector<gid_t>{kGroup, 65534}));
        EXPECT_TRUE(readable("group-only/file"));
        EXPECT_FALSE(readable("secret/file"));
        step.store(1);
        while (step.load() != 2) std::this_thread::yield();
    }
    other.join();
    // The other thread took its list while the scope was active, so equality shows that the switch
    // did not leak to it. The next line shows that this thread got its own groups back as well.
    EXPECT_EQ(other_groups, program_groups);
    EXPECT_EQ(groups_now(), program_groups);
}

TEST_F(RootOnly, TheIdentityComesBackWhenAnExceptionLeavesTheScope) {
    try {
        // The scope object is destroyed while the stack unwinds, before the handler is entered, so
        // the identity is already restored when the test goes on.
        const utils::AsOwner as(nobody());
        ASSERT_TRUE(as.switched());
        throw std::runtime_error("collector failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(fsuid_now(), 0u);
    EXPECT_TRUE(readable("secret/file"));
}

TEST_F(RootOnly, NoSwitchWithoutAnOwnerOrForRoot) {
    {
        // Having no owner is not an error: ok is true and switched is false. Callers that need the
        // owner's rights must therefore look at switched, not only at ok.
        const utils::AsOwner none(std::nullopt);
        EXPECT_TRUE(none.ok());
        EXPECT_FALSE(none.switched());
        const utils::AsOwner root(utils::Owner{0, 0, {0}});
        EXPECT_FALSE(root.switched());
        EXPECT_TRUE(readable("secret/file"));
    }
    // Nested scopes go back one step at a time.
    const utils::AsOwner outer(utils::Owner{65533, 65533, {}});
    {
        const utils::AsOwner inner(nobody());
        EXPECT_EQ(fsuid_now(), 65534u);
    }
    // The inner scope restores the identity that it found, 65533, and not the program's 0.
    EXPECT_EQ(fsuid_now(), 65533u);
}

TEST_F(RootOnly, ChildProcessesStartWithTheProgramsIdentity) {
    const utils::AsOwner as(nobody());
    ASSERT_TRUE(as.switched());
    utils::Command cat("/bin/cat");
    // The calling thread cannot read this file while the scope is active, so cat can print it only
    // if the child was started with the program's identity.
    cat.arg((root() / "secret/file").string());
    auto out = utils::run_with_timeout(cat, std::chrono::seconds(10));
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->status.success()) << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, "root only");
    utils::Command test("/bin/sh");
    // run_inherited is checked by exit status alone, so the shell's "test -r" turns readability
    // into that status.
    test.arg("-c").arg("test -r " + (root() / "secret/file").string());
    auto inherited = utils::run_inherited(test);
    ASSERT_TRUE(inherited.ok());
    EXPECT_TRUE(inherited->success());
    // And the thread reads as the owner again afterwards.
    EXPECT_EQ(fsuid_now(), 65534u);
}

TEST_F(RootOnly, TheWalksThreadsReadAsTheCaller) {
    // A walk on several threads must carry the caller's identity over to each of them, since a
    // switch applies to one thread only. The serial run is the baseline with the same expected
    // results.
    for (const auto parallelism : {utils::Parallelism::serial(), utils::Parallelism::fixed(4)}) {
        std::atomic<int> threads_as_owner{0};
        std::atomic<int> offered{0};
        std::vector<std::string> found;
        {
            const utils::AsOwner as(nobody());
            ASSERT_TRUE(as.switched());
            const utils::Visitor<std::string> visit = [&](const Dir& d) -> std::optional<std::vector<std::string>> {
                // The counters are atomic because the visitor may run on several threads at once.
                ++offered;
                if (fsuid_now() == 65534u && utils::reading_as_owner()) ++threads_as_owner;
                // open holds a "file" and gives its folder name as a result; open/nested has none
                // and gives nothing, though it still counts as offered.
                if (d.read_file("file", Links::NoFollow).ok()) return std::vector<std::string>{d.path().filename()};
                return std::nullopt;
            };
            found = utils::walk_home<std::string>(root(), std::chrono::seconds(30), 8, parallelism, visit);
        }
        // Threads may finish in any order, so the results are sorted before the comparison.
        std::sort(found.begin(), found.end());
        // "secret" cannot even be opened by its reader: it is not offered.
        EXPECT_EQ(found, std::vector<std::string>{"open"});
        EXPECT_EQ(offered.load(), 2);  // open, open/nested
        EXPECT_EQ(threads_as_owner.load(), offered.load());
    }
}

TEST(Owner, FromTheUserDatabase) {
    auto root = utils::owner_from_user_database("root");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->uid, 0u);
    EXPECT_EQ(root->gid, 0u);
    // The list of groups contains the primary group too, so code that applies it does not have to
    // add gid separately.
    EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), 0u), root->groups.end());
    // An unknown name gives no owner at all, not one filled with zeros, which would mean root.
    EXPECT_EQ(utils::owner_from_user_database("no-such-user-nimbrel"), std::nullopt);
}

}  // namespace
