// The collectors' toolkit: the machine's context, directory listings, files
// read without following links, version directories and the tools that
// collectors run (fake programs on a test PATH).
#include "collectors/support.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nimbrel_endpoint_cli;
using collectors::Context;
using collectors::DirEntry;

using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;

namespace {

// Only the owner gets the execute bit, and the permissions replace whatever write_file left, so
// these programs run for the user who created them. The body needs no shebang of its own; it is
// handed to /bin/sh.
void write_program(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// name -> type of every entry of a listing.
std::map<std::string, DirEntry::Type> listing(const fs::path& dir, bool* opened = nullptr) {
    // The map sorts by name, so comparisons don't depend on the order in which the directory
    // yields its entries. A name handed over twice would simply overwrite the earlier one.
    std::map<std::string, DirEntry::Type> out;
    const bool ok = collectors::iter_entries(dir, "test/tag", [&](const DirEntry& e) {
        EXPECT_EQ(e.path, dir / e.name);
        out[e.name] = e.type;
    });
    // An empty map can mean an empty directory or one that could not be opened; the flag tells the
    // two apart.
    if (opened != nullptr) *opened = ok;
    return out;
}

// Sets nothing but the search path; the other fields keep the defaults of an empty machine.
Context with_path(const fs::path& bin) {
    Context context;
    context.path = bin.string();
    return context;
}

}  // namespace

TEST(CollectorContext, DefaultsAreAnEmptyMachineWithTheProgramsLimits) {
    const Context c;
    EXPECT_FALSE(c.path);
    EXPECT_FALSE(c.env);
    EXPECT_FALSE(c.is_root);
    EXPECT_FALSE(c.user_home);
    EXPECT_FALSE(c.working_dir);
    EXPECT_EQ(c.system_root, fs::path("/"));
    EXPECT_FALSE(c.osquery);
    ASSERT_NE(c.cache, nullptr);
    EXPECT_FALSE(c.cache->get("npm", "/x", 1)) << "the cache always misses";

    EXPECT_EQ(c.limits.npm, 30s);
    EXPECT_EQ(c.limits.yarn, 15s);
    EXPECT_EQ(c.limits.pnpm, 15s);
    EXPECT_EQ(c.limits.pip, 30s);
    EXPECT_EQ(c.limits.pip_busy_wait, 50ms);
    EXPECT_EQ(c.limits.python, 30s);
    EXPECT_EQ(c.limits.brew_dir, 5s);
    EXPECT_EQ(c.limits.brew_listings, 60s);
    EXPECT_EQ(c.limits.tool_version, 5s);
    EXPECT_EQ(c.limits.osquery, 30s);
    EXPECT_EQ(c.project_walk.budget, 120s);
    EXPECT_EQ(c.project_walk.depth_limit, 8u);
    EXPECT_EQ(c.project_walk.parallelism.kind, utils::Parallelism::Kind::Automatic);
}

TEST(CollectorContext, SystemReadsTheProcess) {
    TempDir t;
    // The variables have to be in place before Context::system is called, because it takes the
    // search path and the home directory from them.
    ScopedEnv env;
    env.set("PATH", (t.path() / "bin").string());
    env.set("HOME", (t.path() / "home").string());
    env.set("NIMBREL_SUPPORT_TEST", "value");
    auto cache = std::make_shared<cache::NoopCache>();

    const Context c = Context::system(cache);
    EXPECT_EQ(c.path, (t.path() / "bin").string());
    EXPECT_EQ(c.user_home, t.path() / "home");
    // The comparison is with the real user id, not the effective one.
    EXPECT_EQ(c.is_root, ::getuid() == 0);
    EXPECT_EQ(c.working_dir, fs::current_path());
    ASSERT_TRUE(c.env);
    EXPECT_EQ(c.env("NIMBREL_SUPPORT_TEST"), "value");
    EXPECT_EQ(c.env("NIMBREL_SUPPORT_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(c.cache, cache);
    // osqueryi is looked up on the PATH the context holds.
    ASSERT_TRUE(c.osquery);
    // The first lookup fails because bin holds no osqueryi yet. The same callable succeeds once
    // the program is written, so the lookup must happen on each call: resolving it when the
    // context is built, or remembering the failure, would break this.
    EXPECT_FALSE(c.osquery().ok());
    write_program(t.path() / "bin" / "osqueryi", "exit 0\n");
    auto found = c.osquery();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().binary(), t.path() / "bin" / "osqueryi");

    // No cache handed over: the one that always misses.
    EXPECT_NE(Context::system(nullptr).cache, nullptr);
    // An unset PATH gives a context with no path at all, which is distinct from one holding an
    // empty string.
    env.set("PATH", std::nullopt);
    EXPECT_FALSE(Context::system(cache).path);
}

TEST(IterEntries, ListsEntriesWithTheirOwnTypes) {
    TempDir t;
    fs::create_directories(t.path() / "dir");
    write_file(t.path() / "file", "x");
    fs::create_directory_symlink(t.path() / "dir", t.path() / "link");
    fs::create_symlink(t.path() / "nowhere", t.path() / "dangling");
    ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0644), 0);
    // The byte 0xff can never occur in valid UTF-8, so this name must come back byte for byte,
    // without being replaced or skipped.
    write_file(t.path() / std::string("bad\xff"), "x");
    fs::create_directories(t.path() / ".hidden");

    bool opened = false;
    const auto got = listing(t.path(), &opened);
    EXPECT_TRUE(opened);
    using T = DirEntry::Type;
    // Types describe the entry itself, not what it leads to: "link" points at a directory and is
    // still a Symlink, and "dangling" is listed although its target doesn't exist. Regular files
    // and FIFOs share Other. Dot files are listed, but "." and ".." are not.
    EXPECT_EQ(got, (std::map<std::string, T>{{".hidden", T::Directory},
                                             {"bad\xff", T::Other},
                                             {"dangling", T::Symlink},
                                             {"dir", T::Directory},
                                             {"fifo", T::Other},
                                             {"file", T::Other},
                                             {"link", T::Symlink}}));

    // A directory that cannot be listed: false, nothing handed over.
    EXPECT_TRUE(listing(t.path() / "missing", &opened).empty());
    // The flag was true after the first listing, so false here shows that the failed listing
    // really reported its failure.
    EXPECT_FALSE(opened);
    EXPECT_TRUE(listing(t.path() / "file", &opened).empty());
    EXPECT_FALSE(opened);
}

TEST(ReadManifestNoFollow, ReadsRegularFilesOnlyWithoutFollowingTheLastLink) {
    TempDir t;
    // The explicit length keeps all three bytes; built from the bare literal, the string would
    // stop at the NUL and hold just "a". The content must therefore be read by size, not up to a
    // terminator.
    write_file(t.path() / "real", std::string("a\0b", 3));
    fs::create_symlink(t.path() / "real", t.path() / "link");
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0644), 0);
    fs::create_directories(t.path() / "dir");
    // A link higher up the path is followed: only the last step is examined.
    fs::create_directory_symlink(t.path(), t.path() / "up");

    auto real = collectors::read_manifest_no_follow(t.path() / "real");
    ASSERT_TRUE(real.ok());
    EXPECT_EQ(real.value(), std::string("a\0b", 3));
    EXPECT_TRUE(collectors::read_manifest_no_follow(t.path() / "up" / "real").ok());
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"link", "not a regular file"},
        {"fifo", "not a regular file"},
        {"dir", "not a regular file"},
        {"missing", "No such file or directory (os error 2)"},
    };
    // "link" points at the readable file "real", so being a link is the sole reason for its
    // refusal. A missing file reports the system's own error text instead.
    for (const auto& c : cases) {
        auto r = collectors::read_manifest_no_follow(t.path() / c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().chain(), c.error) << c.name;
    }
}

TEST(EnumerateVersionDirs, KeepsRealDirectoriesAlongTheWholeSuffix) {
    TempDir t;
    const fs::path versions = t.path() / "versions";
    fs::create_directories(versions / "v1" / "lib" / "node_modules");
    fs::create_directories(versions / ".hidden" / "lib" / "node_modules");
    fs::create_directories(versions / "v2" / "lib");  // no node_modules
    fs::create_directories(t.path() / "elsewhere" / "lib" / "node_modules");
    // The target holds a complete lib/node_modules, so this entry is left out purely because the
    // version directory is a link.
    fs::create_directory_symlink(t.path() / "elsewhere", versions / "linked");
    fs::create_directories(versions / "v3");
    // Here v3 is a real directory and the link sits in the middle of the suffix. Checking just the
    // first or the last step would let it through.
    fs::create_directory_symlink(t.path() / "elsewhere" / "lib", versions / "v3" / "lib");
    write_file(versions / "file", "x");

    // The entry already present must survive, since results are appended to the caller's vector.
    std::vector<fs::path> found = {"/already/there"};
    collectors::enumerate_version_dirs(versions, {"lib", "node_modules"}, "test/version_dirs", found);
    // Directory order is unspecified, so the new entries are sorted, while the first element stays
    // put to show that it wasn't moved. ".hidden" sorts before "v1".
    std::sort(found.begin() + 1, found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{"/already/there", versions / ".hidden/lib/node_modules",
                                            versions / "v1/lib/node_modules"}));

    // No suffix: every version directory itself.
    std::vector<fs::path> dirs;
    collectors::enumerate_version_dirs(versions, {}, "test/version_dirs", dirs);
    // The four are .hidden, v1, v2 and v3; "linked" is a link and "file" is no directory. Without
    // a suffix, v2 and v3 count too.
    EXPECT_EQ(dirs.size(), 4u);
    std::vector<fs::path> none;
    collectors::enumerate_version_dirs(t.path() / "missing", {"lib"}, "test/version_dirs", none);
    EXPECT_TRUE(none.empty());
}

TEST(FindTool, LooksOnlyAtTheContextsAbsolutePathEntries) {
    TempDir t;
    write_program(t.path() / "bin" / "tool", "exit 0\n");
    write_file(t.path() / "plain" / "tool", "not executable");
    EXPECT_EQ(collectors::find_tool(with_path(t.path() / "bin"), "tool"), t.path() / "bin" / "tool");
    Context both;
    // The double colon makes three entries: plain, an empty one and bin. The search must pass over
    // the non-executable tool in plain and the empty entry, which shells traditionally read as the
    // current directory, before it reaches bin.
    both.path = (t.path() / "plain").string() + "::" + (t.path() / "bin").string();
    EXPECT_EQ(collectors::find_tool(both, "tool"), t.path() / "bin" / "tool");
    EXPECT_FALSE(collectors::find_tool(Context{}, "tool")) << "no PATH: nothing is found";
    Context relative;
    // This names the same bin that was found above through its absolute path, so the relative form
    // alone makes the lookup fail.
    relative.path = fs::relative(t.path() / "bin", fs::current_path()).string();
    EXPECT_FALSE(collectors::find_tool(relative, "tool"));
    EXPECT_FALSE(collectors::find_tool(with_path(t.path() / "bin"), "missing"));
}

TEST(RunTool, RunsInTheRootDirectoryAndReportsTheStatus) {
    TempDir t;
    // One script shows four things at once: the working directory on stdout, the arguments in
    // order on stderr, the two streams kept apart, and the exit status.
    write_program(t.path() / "pwd-tool", "pwd -P; echo \"$@\" >&2; exit 3\n");
    auto out = collectors::run_tool(t.path() / "pwd-tool", {"a", "b"}, 10s);
    // A non-zero exit still yields a result; a program that can't be started or overruns its limit
    // yields none.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "/\n");
    EXPECT_EQ(out->stderr_bytes, "a b\n");
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(collectors::run_tool(t.path() / "missing", {}, 10s));
    // With exec, sleep replaces the shell, so the process being stopped is the sleeper itself.
    // Otherwise a child could outlive the shell and keep its output pipes open.
    write_program(t.path() / "slow", "exec sleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(collectors::run_tool(t.path() / "slow", {}, 200ms));
    // Far above the 200ms limit to tolerate a busy machine, yet well below the 30 seconds of
    // sleep, so passing means the run was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ToolOutputText, GivesTheTrimmedOutputOfASuccessfulRun) {
    TempDir t;
    const fs::path bin = t.path() / "bin";
    // A want of nullopt covers every kind of unusable answer: output that is blank after trimming
    // gives no value rather than an empty string, and a printed path is dropped when the status is
    // 1. In the UTF-8 case printf emits the byte 0xFF, which becomes U+FFFD; its expected literal
    // is split because "\xBD" would otherwise swallow the following b as a hex digit.
    struct Case {
        const char* what;
        std::string script;
        std::optional<std::string> want;
    } cases[] = {
        {"trimmed", "printf '  /some/dir \\n\\n'", "/some/dir"},
        {"arguments", "echo \"$1-$2\"", "x-y"},
        {"invalid UTF-8 replaced", "printf 'a\\377b\\n'", "a\xEF\xBF\xBD" "b"},
        {"failure status", "echo /dir; exit 1", std::nullopt},
        {"blank", "printf ' \\n\\t'", std::nullopt},
        {"silent", "true", std::nullopt},
        {"too slow", "exec sleep 30", std::nullopt},
    };
    Context context = with_path(bin);
    for (const auto& c : cases) {
        // Each case overwrites the same program, so the cases must run one after another. All
        // share the 300ms limit, which the quick scripts have to meet as well.
        write_program(bin / "tool", c.script + "\n");
        EXPECT_EQ(collectors::tool_output_text(context, "tool", {"x", "y"}, 300ms), c.want) << c.what;
    }
    EXPECT_EQ(collectors::tool_output_text(context, "absent", {}, 300ms), std::nullopt);
}

TEST(IsRealDir, IgnoresLinks) {
    TempDir t;
    fs::create_directories(t.path() / "d");
    fs::create_directory_symlink(t.path() / "d", t.path() / "l");
    write_file(t.path() / "f", "x");
    EXPECT_TRUE(collectors::is_real_dir(t.path() / "d"));
    // The link leads to the real directory d, so a check that followed links would answer true.
    EXPECT_FALSE(collectors::is_real_dir(t.path() / "l"));
    EXPECT_FALSE(collectors::is_real_dir(t.path() / "f"));
    EXPECT_FALSE(collectors::is_real_dir(t.path() / "missing"));
}

namespace {

// Counts the scalars of the document it is handed.
class CountScalars final : public YAML::EventHandler {
public:
    // Keys and values both count: "a: 1" gives 2, and "b: [2, 3]" adds 3 more for a total of 5.
    // Empty values arrive as OnNull and are not counted.
    int scalars = 0;
    // The empty overrides are required because EventHandler declares these events pure virtual.
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { ++scalars; }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

TEST(ReadFirstYamlDocument, TellsNoneOneOrMoreAndReadsOnlyTheFirst) {
    using collectors::YamlDocuments;
    const struct {
        const char* text;
        YamlDocuments documents;
        int scalars;
    } cases[] = {
        {"", YamlDocuments::None, 0},
        {"# only a comment\n", YamlDocuments::None, 0},
        {"a: 1\nb: [2, 3]\n", YamlDocuments::One, 5},
        {"a: 1\n...\n", YamlDocuments::One, 2},
        {"a: 1\n---\nb: 2\n", YamlDocuments::More, 2},
        // The second document is not read: its error does not count.
        {"a: 1\n--- [unclosed\n", YamlDocuments::More, 2},
    };
    for (const auto& c : cases) {
        // A fresh handler for each text, since the count is never reset.
        CountScalars scan;
        // The "..." marker ends a document without starting another, so it still gives One. With
        // "---" the answer is More, yet the count stays at 2 because b and 2 are never handed to
        // the handler.
        EXPECT_EQ(collectors::read_first_yaml_document(c.text, scan), c.documents) << c.text;
        EXPECT_EQ(scan.scalars, c.scalars) << c.text;
    }
    // A lone "," (on which yaml-cpp's LoadAll never ends) gives an answer.
    CountScalars scan;
    // Returning and throwing a YAML exception are both accepted; what matters is that the call
    // comes back at all.
    try {
        (void)collectors::read_first_yaml_document(",", scan);
    } catch (const YAML::Exception&) {
    }
}
