// The Python collectors on hand-made site-packages folders in the layouts of
// pip and of the per-user tools, with fake pip, python3 and osqueryi on a
// test PATH. The real environments of Debian's Python are in
// pypi_real_envs_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cache/dir_scan.hpp"
#include "cache/sqlite.hpp"
#include "collectors/pypi.hpp"
#include "probes/registry.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using namespace std::chrono_literals;
using collectors::Component;
using collectors::PackageDetails;
namespace pypi = collectors::pypi;
using utils::Dir;
using utils::Links;

using nimbrel_test::LogCapture;
using nimbrel_test::read_file;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;
using nimbrel_test::write_script;

namespace {

// (name, version, purl, paths) of a component.
using Row = std::tuple<std::string, std::string, std::string, std::vector<std::string>>;
using Rows = std::vector<Row>;
using Paths = std::vector<std::string>;

// Gives the paths of a component, or an empty list when it carries no details at all. std::get
// throws if the details hold another alternative than PackageDetails, so a component of the wrong
// kind fails the test instead of passing as one without paths.
std::vector<std::string> paths_of(const Component& c) {
    if (!c.details) return {};
    return std::get<PackageDetails>(*c.details).paths;
}

// Flattens components into tuples, which gtest can compare and print field by field. Type,
// provider and namespace are not part of a row, so a wrong one would go unnoticed here;
// PypiComponent checks those three on its own.
Rows rows(const std::vector<Component>& cs) {
    Rows out;
    for (const Component& c : cs) out.emplace_back(c.name, c.version, c.purl, paths_of(c));
    return out;
}

// (name, version) of each component, in order.
using NV = std::vector<std::pair<std::string, std::string>>;
// Leaves out paths and package URL, for tests where only the set or order of distributions
// matters.
NV nvs(const std::vector<Component>& cs) {
    NV out;
    for (const Component& c : cs) out.emplace_back(c.name, c.version);
    return out;
}

// A dist-info folder of that name in `site` with this METADATA text.
fs::path metadata(const fs::path& site, const std::string& dir, const std::string& text) {
    // The callers never create `site` or `dir` first: write_file is relied on to make the missing
    // parent folders.
    write_file(site / dir / "METADATA", text);
    return site / dir;
}

// A well-formed distribution NAME-VERSION.dist-info.
void dist(const fs::path& site, const std::string& name, const std::string& version) {
    // The second Name stands behind the blank line and so belongs to the description. A parser
    // that read on past the header block would report "later" instead of the distribution's name.
    metadata(site, name + "-" + version + ".dist-info",
             "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\nSummary: x\n\nName: later\n");
}

// Opens the folder as the collectors expect it, as a Dir and not a path. The check is EXPECT_TRUE
// because gtest's ASSERT macros return without a value and cannot stand in a function that has a
// result.
Dir open_dir(const fs::path& p) {
    auto d = Dir::open(p, Links::Follow);
    EXPECT_TRUE(d.ok()) << p;
    return std::move(d).value();
}

// The names of a folder in listing order (the order the scan reports).
std::vector<std::string> listing_order(const fs::path& dir) {
    // Directory order is up to the file system, so the tests cannot write it down as a constant.
    // They read the same unchanged folder through this helper and build the expected list from
    // what it gives.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

void set_old_mtime(const fs::path& p) {
    // The first element is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time far into the past. The next entry made in the folder then surely moves
    // that time, even where the file system keeps coarse time stamps.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A machine whose PATH holds only `bin`, without osquery, whose pip and
// interpreter get `limit`.
collectors::Context machine(const fs::path& bin, std::chrono::nanoseconds limit = 10s) {
    // The osquery member keeps its default here; FakeMachine::context sets it when a fake osqueryi
    // exists. One limit serves pip and the interpreter alike, so a case with a hanging tool can
    // shorten both at once.
    collectors::Context context;
    context.path = bin.string();
    context.limits.pip = context.limits.python = limit;
    return context;
}

// The quotes around the delimiter stop the shell from expanding dollar signs, backquotes and
// backslashes, so JSON arrives unchanged. The text must not contain a line that is just EOF. The
// result ends in a newline, which lets a case append a further command such as "exit 1".
std::string cat_heredoc(const std::string& text) { return "cat <<'EOF'\n" + text + "\nEOF\n"; }

// A temporary tree that the unprivileged user 65534 can read, for reading
// a home as its owner (so that permissions count when the tests run as root).
struct OwnedTree {
    TempDir t;
    // The root of the tree must be open to others: hand_over does not change its owner, so user
    // 65534 can pass through it only by the permissions for everyone else.
    OwnedTree() { fs::permissions(t.path(), fs::perms(0755)); }
    const fs::path& path() const { return t.path(); }
    void hand_over() const {
        // Only root may give files away. Without root the tree already belongs to the user who
        // runs the tests, and its permissions count for that user as they are.
        if (::geteuid() != 0) return;
        // The iterator yields what lies below the start folder but not that folder itself, which
        // therefore keeps its owner.
        for (const auto& e : fs::recursive_directory_iterator(t.path())) {
            // lchown changes a link itself; chown would change the owner of whatever the link
            // points to, which may lie outside the tree.
            ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Components and package URLs

TEST(PypiComponent, KeepsTheNameAndNormalisesThePackageUrl) {
    // Checks that the component keeps the name as given while only the package URL is normalised,
    // and that pypi_component and pypi_purl agree on that URL.
    struct Case {
        std::string name, version, purl;
    };
    // Each underscore becomes one hyphen and letters become lower case, so Foo_Bar gives foo-bar,
    // and a__b--c gives a--b--c because runs are not merged. Dots stay, as in zope.interface. A
    // plus sign becomes %2B and a space %20, while the slash in the version "1 2/3" is left as it
    // is. An empty version drops the @ as well.
    const std::vector<Case> cases = {
        {"Foo_Bar", "1.0", "pkg:pypi/foo-bar@1.0"},
        {"zope.interface", "6.1", "pkg:pypi/zope.interface@6.1"},
        {"requests", "", "pkg:pypi/requests"},
        {"Local", "1.0+ubuntu.1", "pkg:pypi/local@1.0%2Bubuntu.1"},
        {"a__b--c", "1", "pkg:pypi/a--b--c@1"},  // runs of separators stay
        // Unicode lower-casing, not ASCII only: İ becomes i with a combining dot.
        {"\xC3\x84pfel_\xC4\xB0", "2", "pkg:pypi/%C3%A4pfel-i%CC%87@2"},
        {"x y", "1 2/3", "pkg:pypi/x%20y@1%202/3"},
    };
    for (const Case& c : cases) {
        Component comp = pypi::pypi_component(c.name, c.version, {"/site"});
        EXPECT_EQ(rows({comp}), (Rows{{c.name, c.version, c.purl, Paths{"/site"}}})) << c.name;
        EXPECT_EQ(comp.type, collectors::ComponentType::Package);
        EXPECT_EQ(comp.provider, collectors::ComponentProvider::Pypi);
        EXPECT_EQ(comp.namespace_, "pypi");
        EXPECT_EQ(pypi::pypi_purl(c.name, c.version), c.purl);
    }
    // An empty version and no paths leave their keys out of the JSON.
    EXPECT_EQ(collectors::components_to_json_text({pypi::pypi_component("six", "", {})}),
              R"([{"type":"package","provider":"pypi","namespace":"pypi","name":"six","purl":"pkg:pypi/six","details":{"type":"package"}}])");
}

// Covers the two filters a distribution must pass: the folder name decides whether METADATA is
// looked at, and the headers decide whether a name and version come out.
TEST(PypiDistInfo, NamesAndHeaders) {
    // The part before ".dist-info" needs a hyphen of its own, so foo.dist-info fails although the
    // suffix contains one. What follows that hyphen may be empty, as in a-.dist-info. The suffix
    // is compared with its case, and the whole name must be UTF-8.
    for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
             {"requests-2.31.0.dist-info", true},
             {"a-.dist-info", true},
             {"Foo_Bar-1.0+local.dist-info", true},
             {"foo.dist-info", false},
             {".dist-info", false},
             {"-.dist-inf", false},
             {"Foo-1.0.DIST-INFO", false},
             {"six-1.16.0.egg-info", false},
             {"requests-2.31.0.dist-info.bak", false},
             {"bad\xFF-1.0.dist-info", false},
         }) {
        EXPECT_EQ(pypi::is_dist_info_name(name), ok) << name;
    }

    using NameVersion = pypi::NameVersion;
    struct Case {
        std::string what, text;
        std::optional<NameVersion> want;
    };
    // Reading ends as soon as both headers have been seen, even if one was blank. With "Name: a,
    // Name: b, Version: 1" the version is still open at the second Name, so b wins; with "Name: a,
    // Version: 1, Name: c" reading has ended before c. The UTF-8 check covers the whole text, also
    // behind the point where reading ends. The NUL case passes its length, 21, because a plain
    // literal would be cut off after "Name: a".
    const std::vector<Case> cases = {
        {"plain", "Metadata-Version: 2.1\nName: requests\nVersion: 2.31.0\n", NameVersion{"requests", "2.31.0"}},
        {"crlf", "Name: a\r\nVersion: 1.0\r\n\r\nName: b\r\n", NameVersion{"a", "1.0"}},
        {"capitals", "NAME: A\nVERSION: 1\n", NameVersion{"A", "1"}},
        {"no space after colon", "Name:a\nVersion:1\n", NameVersion{"a", "1"}},
        {"value trimmed", "Name: \t a b \u3000\nVersion:  1 \n", NameVersion{"a b", "1"}},
        {"value keeps its colons", "Name: a:b\nVersion: 1\n", NameVersion{"a:b", "1"}},
        {"space before colon", "Name : a\nVersion: 1\n", std::nullopt},
        {"version after the blank line", "Name: a\n\nVersion: 1\n", std::nullopt},
        {"a line of spaces ends the block", "Name: a\n   \t\nVersion: 1\n", std::nullopt},
        {"blank name", "Name:   \nVersion: 1\n", std::nullopt},
        {"empty version", "Name: a\nVersion:\n", std::nullopt},
        {"later header wins", "Name: a\nName: b\nVersion: 1\n", NameVersion{"b", "1"}},
        {"reading stops once both are seen", "Name: a\nVersion: 1\nName: c\n", NameVersion{"a", "1"}},
        {"blank seen first, stops before a better one", "Name:\nVersion: 1\nName: a\n", std::nullopt},
        {"continuation lines are ignored", "Name: a\n Version: 9\n\tName: x\nVersion: 1\n", NameVersion{"a", "1"}},
        {"last line without newline", "Name: a\nVersion: 1", NameVersion{"a", "1"}},
        {"lines without colon ignored", "garbage\nName: a\nmore\nVersion: 1\n", NameVersion{"a", "1"}},
        {"missing version", "Name: a\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8 anywhere", "Name: a\nVersion: 1\n\nDescription: \xFF\n", std::nullopt},
        {"a NUL byte is text", std::string("Name: a\0b\nVersion: 1\n", 21), NameVersion{std::string("a\0b", 3), "1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(pypi::parse_metadata(c.text), c.want) << c.what;
}

// ---------------------------------------------------------------------------
// One site-packages folder

TEST(PypiSitePackages, ReadsDistInfosOnlyAsRealDirectoriesAndRegularFiles) {
    TempDir t;
    const fs::path site = t.path() / "site-packages";
    dist(site, "requests", "2.31.0");
    // The local version checks that a plus sign in the folder name is accepted and reaches the
    // package URL as %2B further down.
    dist(site, "Foo_Bar", "1.0+local");
    // Here and in the next two folders METADATA is well formed, so only the folder's name can be
    // the reason for leaving it out.
    metadata(site, "foo.dist-info", "Name: foo\nVersion: 1\n");
    metadata(site, "Upper-1.0.DIST-INFO", "Name: upper\nVersion: 1\n");
    metadata(site, "six-1.16.0.egg-info", "Name: six\nVersion: 1.16.0\n");
    write_file(site / "six-1.16.0.egg-info" / "PKG-INFO", "Name: six\nVersion: 1.16.0\n");
    // A well-formed name on a regular file: the name test alone would let it pass, the check for a
    // real directory does not.
    write_file(site / "plain-1.0.dist-info", "not a folder");
    fs::create_directories(site / "requests");
    // A link with a well-formed name to a real metadata folder.
    dist(t.path() / "elsewhere", "linked", "1.0");
    fs::create_directory_symlink(t.path() / "elsewhere" / "linked-1.0.dist-info", site / "linked-1.0.dist-info");
    // METADATA that is a link, a FIFO, a folder, not UTF-8, too large.
    fs::create_directories(site / "lnk-1.0.dist-info");
    // The link leads to METADATA that would parse. If it were followed, requests 2.31.0 would be
    // found a second time and the count of two below would fail.
    fs::create_symlink(site / "requests-2.31.0.dist-info" / "METADATA", site / "lnk-1.0.dist-info" / "METADATA");
    fs::create_directories(site / "fifo-1.0.dist-info");
    // A plain blocking open of a FIFO for reading waits until some process opens it for writing,
    // and none ever does here. The time limit below would catch such an open only if it ended, so
    // a real regression shows as a hanging test.
    ASSERT_EQ(::mkfifo((site / "fifo-1.0.dist-info" / "METADATA").c_str(), 0644), 0);
    fs::create_directories(site / "dir-1.0.dist-info" / "METADATA");
    // The byte E9 is not valid UTF-8 in this position, so the file is rejected as a whole; no
    // replacement character may appear in a reported name.
    metadata(site, "latin-1.0.dist-info", "Name: caf\xE9\nVersion: 1.0\n");
    metadata(site, "huge-1.0.dist-info", "Name: huge\nVersion: 1\n");
    // resize_file extends the file with zero bytes to one byte over the cap, without writing them
    // out. The valid headers at the start stay in place, so a reader that merely cut the file at
    // the cap would report huge 1.
    fs::resize_file(site / "huge-1.0.dist-info" / "METADATA", utils::kHomeFileCap + 1);
    fs::create_directories(site / "nometa-1.0.dist-info");

    const auto start = std::chrono::steady_clock::now();
    auto found = pypi::enumerate_packages_in_site_packages(site);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a FIFO never blocks";
    // In listing order: the two good ones.
    std::vector<std::string> order;
    // Keeps the two expected folders in the order in which the file system lists them, which is
    // the order the scan must report.
    for (const std::string& name : listing_order(site))
        if (name == "requests-2.31.0.dist-info" || name == "Foo_Bar-1.0+local.dist-info") order.push_back(name);
    // Fatal, because the loop below indexes `order` by the positions of `found`.
    ASSERT_EQ(found.size(), 2u);
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Name and version come from METADATA, not from the folder's name. dist() wrote both
        // alike, so putting them together again must give the folder the entry was read from.
        EXPECT_EQ(found[i].name + "-" + found[i].version + ".dist-info", order[i]);
        EXPECT_EQ(found[i].site_packages, site);
    }

    // The components carry the folder, not the dist-info folder.
    auto comps = pypi::cached_site_packages_scan(nullptr, open_dir(site));
    // The order was checked above. Sorting by name gives a fixed expectation here, with Foo_Bar
    // first since capitals sort before small letters.
    std::sort(comps.begin(), comps.end(), [](const Component& a, const Component& b) { return a.name < b.name; });
    EXPECT_EQ(rows(comps), (Rows{{"Foo_Bar", "1.0+local", "pkg:pypi/foo-bar@1.0%2Blocal", Paths{site.string()}},
                                 {"requests", "2.31.0", "pkg:pypi/requests@2.31.0", Paths{site.string()}}}));

    // A folder that does not exist, or is a file: nothing, and no event.
    LogCapture logs("debug");
    EXPECT_TRUE(pypi::enumerate_packages_in_site_packages(t.path() / "missing").empty());
    EXPECT_TRUE(pypi::enumerate_packages_in_site_packages(site / "plain-1.0.dist-info").empty());
    EXPECT_EQ(logs.count("read_dir entry failed"), 0);
}

// The scan cache is keyed by the folder and its modification time, so an entry stays in use until
// something is added to or removed from the folder itself.
TEST(PypiSitePackages, ServedFromTheScanCacheWhileTheFolderIsUnchanged) {
    TempDir t;
    const fs::path site = t.path() / "venv/lib/python3.11/site-packages";
    dist(site, "a", "1.0");
    set_old_mtime(site);
    auto opened = cache::SqliteCache::open(t.path() / "cache" / "scan-cache.db");
    ASSERT_TRUE(opened.ok());
    cache::SharedCache shared = opened.value();
    // Opens the folder anew for every scan, so that nothing but the cache can carry a result from
    // one call to the next.
    auto scan = [&] { return nvs(pypi::cached_site_packages_scan(shared, open_dir(site))); };
    EXPECT_EQ(scan(), (NV{{"a", "1.0"}}));
    // METADATA rewritten in place: the folder keeps its time, the stored list comes back.
    dist(site, "a", "1.0");
    // Rewriting METADATA touches the file and not the site-packages folder, whose time depends
    // only on its direct entries. The 9.9 written here is thus not seen by the next scan, which
    // shows that the list came from the cache.
    metadata(site, "a-1.0.dist-info", "Name: a\nVersion: 9.9\n");
    EXPECT_EQ(scan(), (NV{{"a", "1.0"}}));
    // Looks the entry up with the three parts of its key: tool id, folder, and the folder's
    // modification time in nanoseconds.
    EXPECT_TRUE(shared->get("pypi", site, *cache::dir_mtime_ns(site)).has_value()) << "under the tool id \"pypi\"";
    // A new distribution changes the folder's time: scanned again.
    dist(site, "b", "2.0");
    auto again = scan();
    std::sort(again.begin(), again.end());
    // Version 9.9 of `a` shows up together with `b`: a changed time leads to a scan of the whole
    // folder, and not just to adding the new entry to the stored list.
    EXPECT_EQ(again, (NV{{"a", "9.9"}, {"b", "2.0"}}));
}

// ---------------------------------------------------------------------------
// The machine's packages

namespace {

// Fake pip3/pip, python3/python and osqueryi whose runs are recorded as
// "<tool> <working dir> <arguments>" lines.
struct FakeMachine {
    // Must stay the first member: `bin` and `ran` are initialised from its path, and members are
    // initialised in the order of their declaration.
    TempDir t;
    fs::path bin = t.path() / "bin";
    fs::path ran = t.path() / "ran";
    FakeMachine() { fs::create_directories(bin); }

    // Installs a shell script that first records its call and then runs `body`. Since the line is
    // written first, tools that fail or hang are recorded as well. It is appended, so the file
    // shows the order in which different tools started. `pwd -P` gives the working directory with
    // links resolved.
    fs::path tool(const std::string& name, const std::string& body) {
        return write_script(bin / name, "echo \"" + name + " $(pwd -P) $*\" >> '" + ran.string() + "'\n" + body);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        // When no tool ran, the file was never created; the tests count on read_file giving an
        // empty text then.
        const std::string text = read_file(ran);
        std::size_t start = 0;
        // Takes whole lines only. Text after the last newline would be dropped, but echo ends
        // every record with one.
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
    collectors::Context context(std::chrono::nanoseconds limit = 10s) const {
        collectors::Context c = machine(bin, limit);
        // osquery is offered only if its fake is already in `bin`, so a test has to call
        // tool("osqueryi", ...) before it calls context().
        if (fs::exists(bin / "osqueryi")) {
            // The function keeps its own copy of the path, so it does not depend on a local
            // variable that is gone when a collector calls it.
            const std::string path = bin.string();
            c.osquery = [path] { return osquery::OsqueryClient::create_with(std::nullopt, path); };
        }
        return c;
    }
};

// The listing used by most cases: two packages, so a collector that got its data from pip reports
// exactly two components.
const std::string kListing = R"([{"name":"Foo_Bar","version":"1.0"},{"name":"pip","version":"23.0.1"}])";

}  // namespace

// Without osquery the packages come from pip's listing and their path from the interpreter's
// purelib folder. The two can fail apart from each other: a bad interpreter costs only the paths,
// a bad listing costs everything.
TEST(PypiGlobal, PipListWithThePurelibFolder) {
    const std::string purelib = "echo '/usr/lib/python3/dist-packages'";
    struct Case {
        std::string what, pip, python;
        Rows want;
        std::vector<std::string> calls;
    };
    const Paths dist_packages{"/usr/lib/python3/dist-packages"};
    const Rows both = {{"Foo_Bar", "1.0", "pkg:pypi/foo-bar@1.0", dist_packages},
                       {"pip", "23.0.1", "pkg:pypi/pip@23.0.1", dist_packages}};
    const Rows no_paths = {{"Foo_Bar", "1.0", "pkg:pypi/foo-bar@1.0", {}}, {"pip", "23.0.1", "pkg:pypi/pip@23.0.1", {}}};
    // pip's exit status is ignored as long as its output parses, while the interpreter's "echo /x;
    // exit 1" gives no path. A malformed entry voids the whole listing: in "missing version" the
    // valid package `a` is lost along with `b`. Blank names are the exception and are dropped one
    // by one, which leaves Foo_Bar.
    const std::vector<Case> cases = {
        {"listing", cat_heredoc(kListing), purelib, both, {}},
        {"exit 1 with a valid listing", cat_heredoc(kListing) + "exit 1", purelib, both, {}},
        {"extra members and white space after", cat_heredoc(R"([{"name":"Foo_Bar","version":"1.0","editable_project_location":"/src"},
            {"version":"23.0.1","name":"pip"}]   )"),
         purelib, both, {}},
        {"interpreter fails", cat_heredoc(kListing), "echo /x; exit 1", no_paths, {}},
        {"interpreter prints nothing", cat_heredoc(kListing), "printf '  \\n'", no_paths, {}},
        {"interpreter prints bytes that are not UTF-8", cat_heredoc(kListing), "printf '/x\\377'", no_paths, {}},
        {"interpreter hangs", cat_heredoc(kListing), "sleep 30", no_paths, {}},
        {"blank names dropped", cat_heredoc(R"([{"name":" ","version":"1"},{"name":"","version":"2"},{"name":"Foo_Bar","version":"1.0"}])"),
         purelib, {both[0]}, {}},
        {"names and versions as listed", cat_heredoc(R"([{"name":" a ","version":" 1 "}])"), purelib,
         {{" a ", " 1 ", "pkg:pypi/%20a%20@%201%20", dist_packages}}, {}},
        {"missing version", cat_heredoc(R"([{"name":"a","version":"1"},{"name":"b"}])"), purelib, {}, {}},
        {"member given twice", cat_heredoc(R"([{"name":"a","version":"1","name":"b"}])"), purelib, {}, {}},
        {"version not text", cat_heredoc(R"([{"name":"a","version":1}])"), purelib, {}, {}},
        {"not an array", cat_heredoc(R"({"name":"a","version":"1"})"), purelib, {}, {}},
        {"element not an object", cat_heredoc(R"([["a","1"]])"), purelib, {}, {}},
        {"text after the array", cat_heredoc(kListing + " [notice] a newer pip"), purelib, {}, {}},
        {"garbage", "echo 'ERROR: something'", purelib, {}, {}},
        {"empty output", "true", purelib, {}, {}},
        {"hangs", "sleep 30", purelib, {}, {}},
        {"empty array", "echo '[]'", purelib, {}, {}},
    };
    for (const Case& c : cases) {
        // A new machine for each case, because the recorded calls pile up in one file and are
        // compared in full below.
        FakeMachine m;
        m.tool("pip3", c.pip);
        m.tool("python3", c.python);
        LogCapture logs("debug");
        const auto start = std::chrono::steady_clock::now();
        // The limit of 500 ms is what ends the "sleep 30" scripts. It holds for each tool, so even
        // a slow case stays far below the 5 s checked next.
        auto found = pypi::PypiCollector(m.context(500ms)).collect();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(rows(found.value()), c.want) << c.what;
        if (c.what == "blank names dropped") {
            // The listing of this case has one name of a single space and one empty name; each is
            // dropped with a log line of its own.
            EXPECT_EQ(logs.lines_with("dropping package with empty name from pip list output").size(), 2u);
        }
        // Each tool ran once, from "/", with the fixed arguments.
        EXPECT_EQ(m.calls(), (std::vector<std::string>{
                                 "python3 / -c import sysconfig,sys;sys.stdout.write(sysconfig.get_paths()['purelib'])",
                                 "pip3 / list --format=json"}))
            << c.what;
    }
}

// Checks the choice of tools by what actually ran, not by the result, since pip3 and pip would
// give the same listing.
TEST(PypiGlobal, FindsPip3ElsePipAndPython3ElsePython) {
    struct Case {
        std::string what;
        std::vector<std::string> tools;
        std::vector<std::string> ran;
    };
    // The expected order puts the interpreter before pip, yet pip is looked up first: with no pip
    // on the PATH the last case expects that no interpreter runs either.
    const std::vector<Case> cases = {
        {"both of each", {"pip3", "pip", "python3", "python"}, {"python3", "pip3"}},
        {"pip and python only", {"pip", "python"}, {"python", "pip"}},
        {"no interpreter", {"pip3"}, {"pip3"}},
        {"no pip: no interpreter started either", {"python3", "python"}, {}},
    };
    for (const Case& c : cases) {
        FakeMachine m;
        for (const std::string& tool : c.tools) {
            // rfind with position 0 can match only at the start, which makes it a prefix test:
            // pip3 and pip print the listing, the interpreters a folder.
            m.tool(tool, tool.rfind("pip", 0) == 0 ? cat_heredoc(kListing) : "echo /purelib");
        }
        auto found = pypi::PypiCollector(m.context()).collect();
        ASSERT_TRUE(found.ok());
        std::vector<std::string> ran;
        // A recorded line starts with the tool's name, followed by a space.
        for (const std::string& call : m.calls()) ran.push_back(call.substr(0, call.find(' ')));
        EXPECT_EQ(ran, c.ran) << c.what;
        EXPECT_EQ(found->size(), c.ran.empty() ? 0u : 2u) << c.what;
    }
    // A tool only in a relative or empty PATH entry is not found.
    FakeMachine m;
    m.tool("pip3", cat_heredoc(kListing));
    collectors::Context relative = m.context();
    // The two colons at the ends make empty entries, which a shell would read as the current
    // directory. The entry between them leads to the right folder but is relative. None of the
    // three may be searched, so the pip3 in that folder must not run.
    relative.path = ":" + fs::relative(m.bin, fs::current_path()).string() + ":";
    EXPECT_TRUE(pypi::PypiCollector(relative).collect().value().empty());
    EXPECT_TRUE(m.calls().empty());
}

// Any rows from osquery settle the matter, even if none of them is usable; pip is the fallback
// only when osquery gives no rows or fails.
TEST(PypiGlobal, OsqueryRowsComeFirst) {
    struct Case {
        std::string what, osquery;
        Rows want;
        bool pip_runs;
        std::size_t dropped;
    };
    // A missing version or an empty path is accepted and simply left out. The row without a name
    // vanishes without a log line, which is why this case expects zero dropped. The name " c "
    // keeps its spaces, in the component and as %20 in the URL.
    const std::string rows_json =
        R"([{"name":"Foo_Bar","version":"1.0","path":"/usr/lib/python3/dist-packages"},{"name":"b"},{"version":"9"},{"name":" c ","version":"2","path":""}])";
    const Rows from_pip = {{"Foo_Bar", "1.0", "pkg:pypi/foo-bar@1.0", Paths{"/purelib"}},
                           {"pip", "23.0.1", "pkg:pypi/pip@23.0.1", Paths{"/purelib"}}};
    // "blank names only" and "no rows" both leave osquery without a usable package, but differ in
    // what follows: the first has rows, so pip is not asked and the result stays empty, while the
    // second goes on to pip.
    const std::vector<Case> cases = {
        {"rows",
         cat_heredoc(rows_json),
         {{"Foo_Bar", "1.0", "pkg:pypi/foo-bar@1.0", Paths{"/usr/lib/python3/dist-packages"}},
          {"b", "", "pkg:pypi/b", {}},
          {" c ", "2", "pkg:pypi/%20c%20@2", {}}},
         false,
         0},
        {"blank names only", cat_heredoc(R"([{"name":" ","version":"1"},{"name":"","version":"2"}])"), {}, false, 2},
        {"no rows", "echo '[]'", from_pip, true, 0},
        {"no output", "true", from_pip, true, 0},
        {"fails", "exit 1", from_pip, true, 0},
        {"garbage", "echo 'not json'", from_pip, true, 0},
    };
    for (const Case& c : cases) {
        FakeMachine m;
        m.tool("pip3", cat_heredoc(kListing));
        m.tool("python3", "echo /purelib");
        // Has to come before m.context(), which looks for this file to decide whether osquery is
        // available.
        m.tool("osqueryi", c.osquery);
        LogCapture logs("debug");
        auto found = pypi::PypiCollector(m.context()).collect();
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(rows(found.value()), c.want) << c.what;
        const auto calls = m.calls();
        ASSERT_FALSE(calls.empty());
        // osquery runs in the test's own working directory, while the interpreter and pip are
        // started from "/".
        EXPECT_EQ(calls[0], "osqueryi " + fs::current_path().string() +
                                " --json SELECT name, version, path FROM python_packages LIMIT 100000")
            << c.what;
        // Three calls are osqueryi, the interpreter and pip; one call is osqueryi alone.
        EXPECT_EQ(calls.size(), c.pip_runs ? 3u : 1u) << c.what << ": interpreter and pip only after osquery";
        EXPECT_EQ(logs.lines_with("dropping package with empty name from osquery results").size(), c.dropped)
            << c.what;
    }
}

TEST(PypiGlobal, BusyPipIsStartedAgainAfterAWait) {
    // While the test holds pip open for writing, starting it fails with
    // ETXTBSY. The wait is made longer than the default, so that the
    // moment the file is released falls clearly between two attempts.
    const auto wait = 300ms;
    struct Case {
        std::string what;
        // The time after which the file is let go, or nothing if it stays busy until the collector
        // has given up.
        std::optional<std::chrono::milliseconds> release_after;
        bool listed;
        std::chrono::milliseconds at_least;
    };
    // Attempts come at about 0, 300 and 600 ms. The file is freed after 600 - 150 = 450 ms, midway
    // between the second and the third, so the result must take at least 600 ms. If it is never
    // freed, five attempts have four waits between them, 1200 ms in all.
    const std::vector<Case> cases = {
        {"free on the third attempt", wait * 2 - wait / 2, true, wait * 2},
        {"busy on all five attempts", std::nullopt, false, wait * 4},
    };
    for (const Case& c : cases) {
        FakeMachine m;
        const fs::path pip = m.tool("pip3", cat_heredoc(kListing));
        m.tool("python3", "echo /purelib");
        collectors::Context context = m.context();
        context.limits.pip_busy_wait = wait;
        // Opened for writing but never written to. O_CLOEXEC keeps the descriptor from living on
        // in the interpreter or another started program, which would keep pip busy after the test
        // has let it go.
        int fd = ::open(pip.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::thread release;
        if (c.release_after) {
            // The thread closes `fd` and sets it to -1 in the main function's variable, so the
            // main function can tell whether closing is still left to it. A second close could hit
            // a descriptor opened since under the same number.
            release = std::thread([&fd, after = *c.release_after] {
                std::this_thread::sleep_for(after);
                ::close(std::exchange(fd, -1));
            });
        }
        const auto start = std::chrono::steady_clock::now();
        auto found = pypi::PypiCollector(context).collect();
        const auto took = std::chrono::steady_clock::now() - start;
        // The join has to come before `fd` is read again, as the thread writes it, and before the
        // next ASSERT, since leaving the function with a joinable std::thread ends the whole
        // program.
        if (release.joinable()) release.join();
        if (fd >= 0) ::close(fd);
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found->size(), c.listed ? 2u : 0u) << c.what;
        EXPECT_GE(took, c.at_least) << c.what;
        if (!c.listed) {
            // The upper bound is 1.2 s plus 3 s for a slow machine; it shows that the collector
            // gives up instead of trying without end.
            EXPECT_LT(took, wait * 4 + 3s) << c.what << ": four waits, five attempts";
        }
        std::size_t pip_runs = 0;
        // Adds 1 for each line that starts with "pip3 ". A start that fails with ETXTBSY never
        // reaches the script, so failed attempts leave no line.
        for (const std::string& call : m.calls()) pip_runs += call.rfind("pip3 ", 0) == 0;
        EXPECT_EQ(pip_runs, c.listed ? 1u : 0u) << c.what;
    }
}

// ---------------------------------------------------------------------------
// .condarc and Poetry's settings

TEST(PypiCondarc, ReadsTheEnvsDirsList) {
    using Entries = std::vector<std::optional<std::string>>;
    struct Case {
        std::string what, text;
        // An empty list and no value are different answers: the first means that the file sets the
        // list to nothing, the second that the file has no usable list and the next one may be
        // asked.
        std::optional<Entries> want;
    };
    // Null entries keep their place as empty optionals, and quoting decides: a plain ~ is null,
    // "~" is text. A bad entry or a second envs_dirs key rejects the whole file, while other keys
    // may repeat. The NUL case passes its length, 16, so that the NUL behind the 15 characters of
    // text belongs to the input.
    const std::vector<Case> cases = {
        {"block list", "envs_dirs:\n  - ~/envs\n  - /opt/conda/envs\n", Entries{"~/envs", "/opt/conda/envs"}},
        {"flow list and other keys", "channels: [conda-forge]\nenvs_dirs: [a, 'b']\nauto_activate_base: false\n",
         Entries{"a", "b"}},
        {"empty list", "envs_dirs: []\n", Entries{}},
        {"null entries, quoted ~ kept", "envs_dirs:\n  - ~\n  - \"~\"\n  - null\n  - NULL\n  -\n  - ''\n",
         Entries{std::nullopt, "~", std::nullopt, std::nullopt, std::nullopt, ""}},
        {"scalars of other kinds are text", "envs_dirs: [1, true, 0.5]\n", Entries{"1", "true", "0.5"}},
        {"an alias to a list", "base: &dirs [x, y]\nenvs_dirs: *dirs\n", Entries{"x", "y"}},
        {"aliases to scalars", "a: &a '/p'\nenvs_dirs: [*a, *a]\n", Entries{"/p", "/p"}},
        {"other keys may repeat", "channels: [a]\nchannels: [b]\nenvs_dirs: [x]\n", Entries{"x"}},
        {"nested envs_dirs is another key", "other:\n  envs_dirs: [no]\nenvs_dirs: [yes]\n", Entries{"yes"}},
        {"absent", "channels: [a]\n", std::nullopt},
        {"null", "envs_dirs:\n", std::nullopt},
        {"~", "envs_dirs: ~\n", std::nullopt},
        {"given twice", "envs_dirs: [a]\nenvs_dirs: [b]\n", std::nullopt},
        {"given twice, once null", "envs_dirs: [a]\n'envs_dirs': null\n", std::nullopt},
        {"not a list", "envs_dirs: /opt/envs\n", std::nullopt},
        {"a mapping", "envs_dirs: {a: b}\n", std::nullopt},
        {"an entry that is a list", "envs_dirs: [a, [b]]\n", std::nullopt},
        {"an entry that is a mapping", "envs_dirs:\n  - a\n  - b: c\n", std::nullopt},
        {"an entry aliasing a list", "x: &x [a]\nenvs_dirs: [*x]\n", std::nullopt},
        {"top level a list", "- envs_dirs\n", std::nullopt},
        {"top level text", "envs_dirs\n", std::nullopt},
        {"not YAML", "envs_dirs: [a\n", std::nullopt},
        {"unknown alias", "envs_dirs: *nowhere\n", std::nullopt},
        {"two documents", "envs_dirs: [a]\n---\nenvs_dirs: [b]\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"comments only", "# nothing\n", std::nullopt},
        {"not UTF-8", "envs_dirs: [caf\xE9]\n", std::nullopt},
        {"escapes", "envs_dirs: [\"a\\u0085b\\tc\"]\n", Entries{"a\u0085b\tc"}},
        // yaml-cpp gives these two escapes as bytes that are not UTF-8.
        {"escapes yaml-cpp gets wrong", "envs_dirs: [\"a\\Nb\", \"c\\_d\"]\n", std::nullopt},
        {"a NUL byte", std::string("envs_dirs: [a]\n\0", 16), std::nullopt},
        {"deep nesting", "x: " + std::string(5000, '[') + std::string(5000, ']') + "\nenvs_dirs: [a]\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pypi::parse_condarc_envs_dirs(c.text), c.want) << c.what;

    // Aliases repeat text; the text built from one document is bounded.
    std::string bomb = "a: &a '" + std::string(1 << 20, 'x') + "'\nenvs_dirs: [";
    // With the last alias added below, 101 aliases refer to a text of 1 MiB. A document of little
    // more than 1 MiB would thus grow to about 101 MiB of entries.
    for (int i = 0; i < 100; ++i) bomb += "*a, ";
    bomb += "*a]\n";
    // Over the bound the file counts as unusable; no shortened list comes back.
    EXPECT_EQ(pypi::parse_condarc_envs_dirs(bomb), std::nullopt);
}

// Turns one entry of the list into a path without looking at the disk, so the home directory need
// not exist. An empty result means that the entry names no directory.
TEST(PypiCondarc, TurnsEntriesIntoDirectories) {
    const fs::path home = "/home/u";
    struct Case {
        std::optional<std::string> entry;
        std::optional<fs::path> want;
    };
    // "~//envs" is the delicate one: cutting off "~/" leaves "/envs", and appending an absolute
    // path to an fs::path replaces the left side, so a plain join would leave the home. Only a
    // leading "~" alone or "~/" is expanded; "~user/envs" and " ~/envs" are taken as ordinary
    // relative names below the home. Trailing slashes are kept, and fs::path treats them as a
    // difference.
    const std::vector<Case> cases = {
        {"~", home},
        {"~/envs", home / "envs"},
        {"~//envs", home / "envs"},  // conda's own expansion; not "/envs"
        {"~/", home / ""},
        {"/opt/conda/envs", fs::path("/opt/conda/envs")},
        {"envs", home / "envs"},
        {" ~/envs", home / " ~/envs"},  // not trimmed, so not expanded
        {"~user/envs", home / "~user/envs"},
        {"envs/", home / "envs/"},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t", std::nullopt},
        {std::string("/opt/a\0b", 8), std::nullopt},  // names no directory
    };
    // A missing entry is shown as "(null)" in a failure, to tell it from an empty one.
    for (const Case& c : cases) EXPECT_EQ(pypi::condarc_entry_dir(home, c.entry), c.want) << c.entry.value_or("(null)");
}

// ~/.condarc is asked before ~/.conda/.condarc. The second file holds a list of its own throughout
// the cases, so the result shows which file was used.
TEST(PypiCondarc, FirstFileWithTheListWinsAndLinkedEntriesAreDropped) {
    TempDir t;
    const fs::path home = t.path() / "home";
    fs::create_directories(home / ".conda");
    fs::create_directories(home / "real-envs");
    fs::create_directory_symlink(home / "real-envs", home / "linked-envs");
    fs::create_directories(t.path() / "elsewhere");
    write_file(t.path() / "elsewhere" / "condarc", "envs_dirs: [from-link]\n");
    const std::string second = "envs_dirs: [second]\n";
    using P = std::vector<fs::path>;
    struct Case {
        std::string what;
        // Each way of making the file is a function because the cases are built before the loop
        // runs; the file must appear only after the one of the previous case is gone.
        std::function<void()> make;  // writes ~/.condarc
        P want;
    };
    // The returned function holds `text` by value, since the parameter is gone by the time the
    // loop calls it. `home` outlives the cases and is held by reference.
    auto home_rc = [&](const std::string& text) { return [&, text] { write_file(home / ".condarc", text); }; };
    // The first case has eight entries and six results. The null entry and the linked folder are
    // dropped, envs appears twice because duplicates are not merged, and "missing" stays since
    // nothing there is a link. The empty list stops the search, whereas every unusable file leads
    // on to the second. A link to the settings file itself is followed, but /dev/zero behind a
    // link is not read as one.
    const std::vector<Case> cases = {
        {"home first",
         home_rc("envs_dirs:\n  - \"~\"\n  - ~/envs\n  - envs\n  - /opt/conda/envs\n  - ~\n  - linked-envs\n  - "
                 "real-envs\n  - missing\n"),
         P{home, home / "envs", home / "envs", "/opt/conda/envs", home / "real-envs", home / "missing"}},
        {"empty list: the second file is not read", home_rc("envs_dirs: []\n"), P{}},
        {"not YAML", home_rc("envs_dirs: [\n"), P{home / "second"}},
        {"without the key", home_rc("channels: [x]\n"), P{home / "second"}},
        {"key given twice", home_rc("envs_dirs: [a]\nenvs_dirs: [b]\n"), P{home / "second"}},
        {"no file", [] {}, P{home / "second"}},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((home / ".condarc").c_str(), 0644), 0); }, P{home / "second"}},
        {"/dev/zero behind a link", [&] { fs::create_symlink("/dev/zero", home / ".condarc"); }, P{home / "second"}},
        {"a directory", [&] { fs::create_directories(home / ".condarc"); }, P{home / "second"}},
        {"too large", [&] {
             write_file(home / ".condarc", "envs_dirs: [big]\n#");
             // One byte over the cap. The usable list at the start of the file must not be taken,
             // so "big" may not appear in the result.
             fs::resize_file(home / ".condarc", utils::kHomeFileCap + 1);
         },
         P{home / "second"}},
        {"a link to a settings file is read",
         [&] { fs::create_symlink(t.path() / "elsewhere" / "condarc", home / ".condarc"); }, P{home / "from-link"}},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Depending on the last case this is a file, a link, a FIFO or a folder. remove_all deals
        // with all of them and removes a link without touching its target; the error code keeps a
        // missing file from throwing.
        fs::remove_all(home / ".condarc", ec);
        fs::remove(home / ".condarc", ec);
        write_file(home / ".conda" / ".condarc", second);
        c.make();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pypi::condarc_envs_dirs(open_dir(home)), c.want) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    }
    // The second file alone, and neither.
    fs::remove(home / ".condarc");
    // The key is there but null, which counts as no list. With the first file gone nothing is left
    // to ask, and the result is an empty list.
    write_file(home / ".conda" / ".condarc", "envs_dirs: ~\n");
    EXPECT_EQ(pypi::condarc_envs_dirs(open_dir(home)), P{});
}

// Two steps: parse_poetry_config takes the raw settings from the text, and poetry_virtualenvs_dir
// turns them into a folder. The placeholder {cache-dir} passes through the first step untouched
// and is replaced in the second.
TEST(PypiPoetry, ReadsTheSettings) {
    using Config = pypi::PoetryConfig;
    struct Case {
        std::string what, text;
        std::optional<Config> want;
    };
    // Absent keys give a Config with empty members, so that the defaults apply. A key of the wrong
    // type, a repeated key or a syntax error rejects the file as a whole, even if the other
    // setting would be usable.
    const std::vector<Case> cases = {
        {"both", "cache-dir = \"/c\"\n[virtualenvs]\npath = \"{cache-dir}/envs\"\ncreate = true\n",
         Config{"/c", "{cache-dir}/envs"}},
        {"dotted key", "virtualenvs.path = \"/v\"\n", Config{std::nullopt, "/v"}},
        {"neither, other keys", "[repositories.x]\nurl = \"https://example.com\"\n[virtualenvs]\nin-project = true\n",
         Config{}},
        {"empty", "", Config{}},
        {"cache-dir a number", "cache-dir = 1\n", std::nullopt},
        {"virtualenvs not a table", "virtualenvs = \"x\"\n", std::nullopt},
        {"path not text", "[virtualenvs]\npath = false\n", std::nullopt},
        {"key given twice", "cache-dir = \"/a\"\ncache-dir = \"/b\"\n", std::nullopt},
        {"not TOML", "cache-dir = \n", std::nullopt},
        {"not UTF-8", "cache-dir = \"caf\xE9\"\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pypi::parse_poetry_config(c.text), c.want) << c.what;

    const fs::path home = "/home/u";
    // This local type hides utils::Dir for the rest of the test.
    struct Dir {
        std::string what;
        Config config;
        std::optional<fs::path> want;
    };
    // The placeholder is replaced by the text of cache-dir and the result is then taken relative
    // to the home: "{cache-dir}/{cache-dir}" with cache-dir "c" becomes "c/c" and then
    // /home/u/c/c. The replaced text is not searched again, so a cache-dir that itself reads
    // "{cache-dir}" stays as it is. Only path is trimmed, and a blank one counts as not set;
    // cache-dir keeps its spaces.
    const std::vector<Dir> dirs = {
        {"defaults", Config{}, home / ".cache/pypoetry/virtualenvs"},
        {"cache-dir only", Config{"/var/poetry", std::nullopt}, fs::path("/var/poetry/virtualenvs")},
        {"relative cache-dir counts from the home", Config{"cache", std::nullopt}, home / "cache/virtualenvs"},
        {"cache-dir not trimmed", Config{" /c", std::nullopt}, home / " /c/virtualenvs"},
        {"blank path", Config{std::nullopt, "  "}, home / ".cache/pypoetry/virtualenvs"},
        {"empty path", Config{std::nullopt, ""}, home / ".cache/pypoetry/virtualenvs"},
        {"path trimmed", Config{std::nullopt, " /v \n"}, fs::path("/v")},
        {"{cache-dir} without cache-dir", Config{std::nullopt, "{cache-dir}/envs"}, home / ".cache/pypoetry/envs"},
        {"every {cache-dir}", Config{"c", "{cache-dir}/{cache-dir}"}, home / "c/c"},
        {"no ~ expansion", Config{std::nullopt, "~/venvs"}, home / "~/venvs"},
        {"a cache-dir holding the placeholder", Config{"{cache-dir}", "{cache-dir}/x"}, home / "{cache-dir}/x"},
        {"a NUL byte", Config{std::nullopt, std::string("/v\0w", 4)}, std::nullopt},
    };
    for (const Dir& d : dirs) EXPECT_EQ(pypi::poetry_virtualenvs_dir(home, d.config), d.want) << d.what;
}

// Unlike .condarc, a config.toml that is a link is not read, although a link in place of its
// folder is followed.
TEST(PypiPoetry, SettingsFileIsRegularAndNotALink) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path file = home / ".config/pypoetry/config.toml";
    const std::string text = "cache-dir = \"/c\"\n";
    struct Case {
        std::string what;
        std::function<void()> make;
        std::optional<fs::path> want;
    };
    const std::vector<Case> cases = {
        {"regular file", [&] { write_file(file, text); }, fs::path("/c/virtualenvs")},
        {"missing", [] {}, std::nullopt},
        {"a link to a settings file", [&] {
             write_file(t.path() / "config.toml", text);
             fs::create_directories(file.parent_path());
             fs::create_symlink(t.path() / "config.toml", file);
         },
         std::nullopt},
        {"a FIFO", [&] {
             fs::create_directories(file.parent_path());
             ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
         },
         std::nullopt},
        {"its folder a link", [&] {
             write_file(t.path() / "dotfiles/pypoetry/config.toml", text);
             fs::create_directories(home / ".config");
             fs::create_directory_symlink(t.path() / "dotfiles/pypoetry", home / ".config/pypoetry");
         },
         fs::path("/c/virtualenvs")},
        {"unusable settings", [&] { write_file(file, "cache-dir = 3\n"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Clears the whole home, not just the file, because some cases replace the folder above it
        // with a link. The targets of the links lie outside the home and stay.
        fs::remove_all(home, ec);
        // open_dir needs the home to exist, also in the case that puts nothing into it.
        fs::create_directories(home);
        c.make();
        EXPECT_EQ(pypi::poetry_configured_dir(open_dir(home)), c.want) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Per-user installations

namespace {

// A site-packages folder at `env`/lib/python3.12 with one distribution.
fs::path site_with(const fs::path& env, const std::string& name, const std::string& pyver = "python3.12") {
    // Returns the folder that the collectors should report. The version is 1.0 throughout, so
    // tests tell environments apart by the distribution's name.
    const fs::path site = env / "lib" / pyver / "site-packages";
    dist(site, name, "1.0");
    return site;
}

}  // namespace

// Fills every kind of location with one distribution and compares the complete list, so that a
// location left out, searched twice or moved in the order fails.
TEST(PypiUserScoped, SearchesTheFifteenLocationsInOrder) {
    TempDir t;
    const fs::path h = t.path() / "home";
    std::vector<fs::path> want;
    // The calls below are the expected order. They follow the search, so a new location has to be
    // inserted at the place where it is searched.
    auto add = [&](const fs::path& env, const std::string& name) { want.push_back(site_with(env, name)); };
    add(h / ".pyenv/versions/3.12.4", "pyenv-b");
    // An environment inside a pyenv version comes from a second pass over the versions, after the
    // interpreters' own folders.
    add(h / ".pyenv/versions/3.12.4/envs/proj", "pyenv-venv");
    add(h / ".asdf/installs/python/3.11.9", "asdf");
    add(h / ".rye/py/cpython@3.12.1/install", "rye");
    add(h / ".local/share/uv/python/cpython-3.12.4-linux-x86_64-gnu", "uv-python");
    add(h / ".local/share/uv/tools/ruff", "uv-tool");
    add(h / ".local/pipx/venvs/black", "pipx");
    // Here .local itself acts as the environment: its lib folder holds the packages installed for
    // the user.
    add(h / ".local", "user-site");
    add(h / "miniconda3", "miniconda");
    add(h / "miniconda3/envs/e1", "miniconda-env");
    add(h / "anaconda3", "anaconda");
    add(h / "mambaforge/envs/m1", "mambaforge-env");
    add(h / "miniforge3", "miniforge");
    add(h / "conda-envs/c1", "condarc-env");
    add(h / ".cache/pypoetry/virtualenvs/app-py3.12", "poetry-default");
    add(h / "poetry-cache/venvs/app2-py3.12", "poetry-configured");
    // The entry is relative and counts from the home, which gives the conda-envs folder filled
    // above.
    write_file(h / ".condarc", "envs_dirs: [conda-envs]\n");
    // The relative cache-dir becomes poetry-cache below the home, and the path becomes
    // poetry-cache/venvs. The default folder is still searched as well, and before this one.
    write_file(h / ".config/pypoetry/config.toml", "cache-dir = \"poetry-cache\"\n[virtualenvs]\npath = \"{cache-dir}/venvs\"\n");

    EXPECT_EQ(pypi::collect_unix_site_packages(open_dir(h)), want);
    auto found = pypi::PypiUserScopedCollector(collectors::Context{}, h).collect();
    ASSERT_TRUE(found.ok());
    // Fatal, because the loop below reads `found` at every index of `want`.
    ASSERT_EQ(found->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(paths_of((*found)[i]), Paths{want[i].string()}) << i;

    // No tools at all: nothing, and no event.
    LogCapture logs("debug");
    fs::create_directories(t.path() / "empty");
    EXPECT_TRUE(pypi::PypiUserScopedCollector(collectors::Context{}, t.path() / "empty").collect().value().empty());
    // A home that does not exist is treated like an empty one: an empty success, and nothing
    // logged.
    EXPECT_TRUE(pypi::PypiUserScopedCollector(collectors::Context{}, t.path() / "nohome").collect().value().empty());
    EXPECT_EQ(logs.text(), "");
}

// Links are followed where a search starts, such as the pipx or anaconda3 folder, since users move
// these to other places. Below that, a linked version, environment, lib, python folder or
// site-packages is skipped. Each link here leads to a real distribution, so following one too many
// adds a path that is not expected.
TEST(PypiUserScoped, FollowsLinksOnlyAtTheStartFolders) {
    TempDir t;
    const fs::path h = t.path() / "home";
    const fs::path out = t.path() / "elsewhere";
    const fs::path versions = h / ".pyenv/versions";
    // pyenv: two interpreters, one environment, and links that are skipped
    // in both passes.
    site_with(versions / "3.11.9", "a");
    site_with(versions / "3.12.4", "b");
    site_with(versions / "3.12.4/envs/proj", "proj");
    site_with(out / "interp", "linked-interp");
    site_with(out / "interp/envs/e", "linked-interp-env");
    fs::create_directory_symlink(out / "interp", versions / "3.13.0");
    // Points to an environment that is also found at its real place under 3.12.4/envs. Following
    // the link would report it twice.
    fs::create_directory_symlink(versions / "3.12.4/envs/proj", versions / "proj");
    // In a lib folder: a python-named link, a site-packages that is a link,
    // the prefix rule, a name that is not UTF-8, another interpreter's name.
    site_with(out / "py", "linked-lib-sub");
    // The same lib also has a real python3.12, so 3.11.9 must still appear, with that one folder
    // only.
    fs::create_directory_symlink(out / "py/lib/python3.12", versions / "3.11.9/lib/python3.13");
    // The python3.11 folder is real and only the site-packages in it is a link, which tests the
    // check one level deeper than the line above.
    fs::create_directories(versions / "3.12.4/lib/python3.11");
    fs::create_directory_symlink(out / "py/lib/python3.12/site-packages",
                                 versions / "3.12.4/lib/python3.11/site-packages");
    // Only the prefix "python" is required, so pythonx counts although it is no version. The next
    // two names fail: one is not UTF-8, the other starts differently.
    site_with(versions / "3.12.4", "prefix-rule", "pythonx");
    site_with(versions / "3.12.4", "not-utf8", "python\xFF");
    site_with(versions / "3.12.4", "other-name", "pypy3.10");
    // rye: below "install" only.
    site_with(h / ".rye/py/cpython@3.12", "rye-outside");
    site_with(h / ".rye/py/cpython@3.12/install", "rye");
    // pipx's folder a link: followed; an environment in it that is a link: not.
    site_with(out / "pipx/venvs/black", "pipx");
    site_with(out / "lonely-venv", "pipx-linked");
    // Goes into the folder outside the home, which is reached through the linked pipx folder. So
    // both rules meet in one search: the start folder is followed, the entry in it is not.
    fs::create_directory_symlink(out / "lonely-venv", out / "pipx/venvs/zlinked");
    fs::create_directories(h / ".local");
    fs::create_directory_symlink(out / "pipx", h / ".local/pipx");
    // The user site: "lib" in ".local" may not be a link.
    site_with(out / "userlib", "user-site");
    fs::create_directory_symlink(out / "userlib/lib", h / ".local/lib");
    // A conda base whose lib is a link; its environments in listing order.
    fs::create_directories(h / "miniconda3");
    // The base itself adds nothing because its lib is a link, but the search goes on to its envs.
    fs::create_directory_symlink(out / "py/lib", h / "miniconda3/lib");
    site_with(h / "miniconda3/envs/e1", "e1");
    site_with(h / "miniconda3/envs/e2", "e2");
    // A conda base that is itself a link: followed, lib and envs.
    site_with(out / "anaconda", "anaconda");
    site_with(out / "anaconda/envs/a1", "anaconda-env");
    fs::create_directory_symlink(out / "anaconda", h / "anaconda3");
    // The user site below a ".local" reached through a link.
    site_with(out / "local2", "user-site-2");
    fs::create_directories(t.path() / "home2");
    fs::create_directory_symlink(out / "local2", t.path() / "home2/.local");

    std::vector<fs::path> want;
    // The order of the versions, and below of the names in lib, is whatever the file system gives,
    // so the expected list is built from the same listings.
    for (const std::string& v : listing_order(versions)) {
        if (v == "3.11.9") want.push_back(versions / v / "lib/python3.12/site-packages");
        if (v != "3.12.4") continue;
        for (const std::string& name : listing_order(versions / v / "lib")) {
            // python3.11 is left out for its linked site-packages, pypy3.10 and the name that is
            // not UTF-8 for their names.
            if (name == "python3.12" || name == "pythonx") want.push_back(versions / v / "lib" / name / "site-packages");
        }
    }
    // Comes after all versions, because the environments are searched in a pass of their own.
    want.push_back(versions / "3.12.4/envs/proj/lib/python3.12/site-packages");
    want.push_back(h / ".rye/py/cpython@3.12/install/lib/python3.12/site-packages");
    want.push_back(h / ".local/pipx/venvs/black/lib/python3.12/site-packages");
    for (const std::string& name : listing_order(h / "miniconda3/envs"))
        want.push_back(h / "miniconda3/envs" / name / "lib/python3.12/site-packages");
    // Reported under the path in the home by which it was reached, not under the folder the link
    // leads to.
    want.push_back(h / "anaconda3/lib/python3.12/site-packages");
    want.push_back(h / "anaconda3/envs/a1/lib/python3.12/site-packages");
    EXPECT_EQ(pypi::collect_unix_site_packages(open_dir(h)), want);
    EXPECT_EQ(pypi::collect_unix_site_packages(open_dir(t.path() / "home2")),
              (std::vector<fs::path>{t.path() / "home2/.local/lib/python3.12/site-packages"}));
}

// A folder that cannot be listed and one that cannot be entered are both passed over, and the pipx
// environment, which is searched between them, is still found.
TEST(PypiUserScoped, UnreadableFoldersAddNothingAndTheSearchGoesOn) {
    OwnedTree tree;
    const fs::path h = tree.path() / "home";
    site_with(h / ".pyenv/versions/3.12.4", "pyenv");
    site_with(h / ".local/pipx/venvs/black", "pipx");
    site_with(h / "miniconda3/envs/locked-env", "locked");
    // Has to happen while the process still has the rights of root, before it takes on the
    // identity of user 65534 below.
    tree.hand_over();
    // With search permission alone, a path below the folder could still be opened by name, but the
    // versions in it cannot be listed, so 3.12.4 is never discovered.
    fs::permissions(h / ".pyenv/versions", fs::perms::owner_exec);  // search only
    // Here the environment is listed as usual, and the failure comes only when its lib is opened.
    fs::permissions(h / "miniconda3/envs/locked-env/lib", fs::perms::none);
    // Read as that user, as a root run reads the home of its owner.
    const utils::AsOwner as_owner(utils::Owner{65534, 65534, {65534}});
    ASSERT_TRUE(as_owner.ok()) << as_owner.error();
    EXPECT_EQ(pypi::collect_unix_site_packages(open_dir(h)),
              (std::vector<fs::path>{h / ".local/pipx/venvs/black/lib/python3.12/site-packages"}));
}

TEST(PypiUserScoped, EveryFolderIsClosedBeforeTheNextIsSearched) {
    // 100 environments under a descriptor limit of 40: none is lost.
    TempDir t;
    const fs::path h = t.path() / "home";
    // More environments than descriptors: if even one stayed open for each of them, the limit
    // would be reached before the hundredth.
    for (int i = 0; i < 100; ++i) site_with(h / ".local/pipx/venvs" / ("tool" + std::to_string(i)), "t" + std::to_string(i));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Descriptors already open stay; the limit is relative to the highest.
    int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(highest, 0);
    ::close(highest);
    // Copies the hard limit along with the rest and lowers only the soft one, which an
    // unprivileged process may raise again afterwards.
    struct rlimit tight = before;
    // The soft limit is one above the highest descriptor number allowed. open gives the lowest
    // free number, so from that number on 40 remain; with 5, for example, the limit is 45 and the
    // numbers up to 44 can be used.
    tight.rlim_cur = static_cast<rlim_t>(highest + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto found = pypi::PypiUserScopedCollector(collectors::Context{}, h).collect();
    // Put back before the result is checked, so that a failing check does not leave the low limit
    // to the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 100u);
}

// ---------------------------------------------------------------------------
// Project environments

TEST(PypiProject, FindsEnvironmentsByTheirMarker) {
    TempDir t;
    const fs::path h = t.path() / "home";
    // A project's hidden environment with two distributions.
    const fs::path venv = h / "code/app/.venv";
    // A regular file pyvenv.cfg is what makes a folder an environment; its content plays no part,
    // as the empty ones below show.
    write_file(venv / "pyvenv.cfg", "home = /usr/bin\n");
    const fs::path site = venv / "lib/python3.12/site-packages";
    dist(site, "requests", "2.31.0");
    dist(site, "Foo_Bar", "1.0");
    // Inside it another environment: not reported.
    write_file(venv / "inner/pyvenv.cfg", "");
    // The inner environment is complete, with marker and distribution, so it stays out only
    // because the walk does not go below an environment it has found.
    site_with(venv / "inner", "inner");
    // A marker that is a link or a folder does not count: the walk goes on below.
    write_file(t.path() / "cfg", "");
    fs::create_directories(h / "linked");
    // The folder holds a usable site-packages, so a marker that was followed through the link
    // would add linked-marker to the result.
    fs::create_symlink(t.path() / "cfg", h / "linked/pyvenv.cfg");
    site_with(h / "linked", "linked-marker");
    fs::create_directories(h / "dirmarker/pyvenv.cfg");
    site_with(h / "dirmarker", "dir-marker");
    write_file(h / "dirmarker/sub/pyvenv.cfg", "");
    // Shows that a rejected marker does not end the walk: the parent is no environment, but the
    // one below it is found.
    site_with(h / "dirmarker/sub", "below-dir-marker");
    // lib and Lib: lib first; a non-UTF-8 python name qualifies here.
    const fs::path both = h / "both";
    write_file(both / "pyvenv.cfg", "");
    site_with(both, "from-lib");
    site_with(both, "not-utf8-lib", "python\xFF");
    // Needs a file system that tells lib from Lib, where the two are separate folders of the same
    // environment.
    dist(both / "Lib/site-packages", "from-Lib-folder", "1.0");
    // An environment whose lib is a link; one with a lib64 link only; a conda env.
    write_file(h / "liblink/pyvenv.cfg", "");
    site_with(t.path() / "outside", "outside");
    fs::create_directory_symlink(t.path() / "outside/lib", h / "liblink/lib");
    write_file(h / "lib64only/pyvenv.cfg", "");
    site_with(h / "lib64only/real", "lib64");
    fs::create_directory_symlink(h / "lib64only/real/lib", h / "lib64only/lib64");
    // Has no pyvenv.cfg and is therefore left to the user-scoped collector.
    site_with(h / "miniconda3/envs/conda-env", "conda");
    // The walk offers directories down to one level below its depth limit
    // (8): an environment at level 9 is found, one at level 10 is not.
    fs::path deep = h;
    // Makes d0 to d8, so the environment lies nine levels below the home.
    for (int i = 0; i < 9; ++i) deep /= "d" + std::to_string(i);
    write_file(deep / "pyvenv.cfg", "");
    site_with(deep, "at-the-limit");
    // Shares d0 to d7 with the path above and then branches off: e8 is level 9 and d9 level 10,
    // one more than the walk offers.
    write_file(h / "d0/d1/d2/d3/d4/d5/d6/d7/e8/d9/pyvenv.cfg", "");
    site_with(h / "d0/d1/d2/d3/d4/d5/d6/d7/e8/d9", "too-deep");

    collectors::Context context;
    auto found = pypi::PypiProjectCollector(context, h).collect();
    ASSERT_TRUE(found.ok());
    // Environment by environment in the order of their paths.
    std::vector<std::string> lib_order;
    for (const std::string& name : listing_order(both / "lib"))
        lib_order.push_back(name == "python3.12" ? "from-lib" : "not-utf8-lib");
    // Environments are sorted by path: both, code/app/.venv, d0/..., dirmarker/sub, where d0 comes
    // before dirmarker because digits sort before letters. Within one environment the order is
    // that of the listing. The two environments with linked lib folders add nothing.
    NV want = {{lib_order[0], "1.0"}, {lib_order[1], "1.0"}, {"from-Lib-folder", "1.0"}};
    NV app;
    for (const std::string& name : listing_order(site))
        app.emplace_back(name.rfind("requests", 0) == 0 ? "requests" : "Foo_Bar",
                         name.rfind("requests", 0) == 0 ? "2.31.0" : "1.0");
    want.insert(want.end(), app.begin(), app.end());
    want.emplace_back("at-the-limit", "1.0");
    want.emplace_back("below-dir-marker", "1.0");
    EXPECT_EQ(nvs(*found), want);
    // The path itself is not valid UTF-8, so a component carries it in the text form that
    // path_text gives.
    const std::string bad_path = utils::path_text(both / "lib" / "python\xFF" / "site-packages");
    for (const Component& c : *found) {
        if (c.name == "requests") {
            EXPECT_EQ(paths_of(c), Paths{site.string()});
        }
        if (c.name == "not-utf8-lib") {
            EXPECT_EQ(paths_of(c), Paths{bad_path});
        }
    }

    // The visitor alone.
    EXPECT_EQ(pypi::PypiProjectCollector::visit(open_dir(h / "code/app"), nullptr), std::nullopt);
    auto env = pypi::PypiProjectCollector::visit(open_dir(h / "liblink"), nullptr);
    ASSERT_TRUE(env.has_value()) << "an environment, even without a site-packages";
    // An empty list is still an answer: the folder has a marker, so it counts as an environment,
    // but its lib is a link and nothing is read.
    EXPECT_TRUE(env->empty());
}

// Eight threads finish the environments in varying order, so the collector has to bring them into
// the order of their paths itself.
TEST(PypiProject, OrderOfPathsIsStableAcrossRuns) {
    TempDir t;
    const fs::path h = t.path() / "home";
    std::vector<std::string> sites;
    // The forty environments are spread over four team folders, ten in each, so the order of
    // creation differs from the order of the paths.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "p" + std::to_string(100 + i);
        write_file(h / ("team" + std::to_string(i % 4)) / name / ".venv/pyvenv.cfg", "");
        const fs::path site = site_with(h / ("team" + std::to_string(i % 4)) / name / ".venv", name);
        // One distribution that every environment holds, under names that
        // differ only as the package URL ignores: one component with every
        // environment's folder, as the probe's merge would give.
        dist(site, i % 2 ? "Shared_Dist" : "shared-dist", "1.0");
        sites.push_back(site.string());
    }
    std::sort(sites.begin(), sites.end());
    collectors::Context context;
    context.project_walk.parallelism = utils::Parallelism::fixed(8);
    auto first = pypi::PypiProjectCollector(context, h).collect().value();
    // Forty distributions of their own plus the shared one, which is merged into a single
    // component.
    ASSERT_EQ(first.size(), 41u);
    std::vector<Component> own;
    for (const Component& c : first) {
        // Chosen by package URL because the names differ: Shared_Dist and shared-dist both
        // normalise to shared-dist.
        if (c.purl == "pkg:pypi/shared-dist@1.0") {
            EXPECT_EQ(paths_of(c), sites) << "every environment's folder, in the order of their paths";
        } else {
            own.push_back(c);
        }
    }
    ASSERT_EQ(own.size(), 40u);
    // Each of these components has one path, so comparing the lists of paths compares the
    // environments' folders.
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end(), [](const Component& a, const Component& b) {
        return paths_of(a) < paths_of(b);
    }));
    // Compares whole components, including the forty merged paths, so any dependence on thread
    // timing has five more chances to show.
    for (int run = 0; run < 5; ++run) EXPECT_EQ(pypi::PypiProjectCollector(context, h).collect().value(), first);
}

// ---------------------------------------------------------------------------
// The "python" probe

TEST(PythonProbe, MergesTheCollectorsOfEveryHome) {
    TempDir t;
    const fs::path h = t.path() / "home";
    // pipx keeps a pyvenv.cfg: the user-scoped and the project collector
    // both find the environment; the merge keeps one component, one path.
    const fs::path pipx = h / ".local/pipx/venvs/black";
    // The marker alone makes the pipx environment visible to the project walk as well, which gives
    // the merge its duplicate.
    write_file(pipx / "pyvenv.cfg", "");
    const fs::path pipx_site = site_with(pipx, "black");
    const fs::path proj_site = site_with(h / "code/.venv", "black");
    write_file(h / "code/.venv/pyvenv.cfg", "");
    FakeMachine m;
    m.tool("pip3", cat_heredoc(R"([{"name":"black","version":"1.0"},{"name":"Foo_Bar","version":"2"}])"));
    m.tool("python3", "echo /purelib");
    auto cache = cache::SqliteCache::open(t.path() / "cache.db");
    ASSERT_TRUE(cache.ok());
    collectors::Context context = m.context();
    context.cache = cache.value();
    // The log capture further down counts events by their span, so the walk has to stay on the
    // thread that runs the probe.
    context.project_walk.parallelism = utils::Parallelism::serial();  // events on this thread
    auto probes = probes::build_probes(std::vector<fs::path>{h}, context, std::nullopt);
    auto python = std::find_if(probes.begin(), probes.end(), [](const auto& p) { return p->name() == "python"; });
    ASSERT_NE(python, probes.end());
    // The paths show the order of the collectors: the global one gives /purelib, the user-scoped
    // one the pipx folder, and the project one both environments, of which the pipx folder is
    // already there and is not added again. Foo_Bar is known to pip alone and keeps one path.
    const Rows want = {{"black", "1.0", "pkg:pypi/black@1.0", Paths{"/purelib", pipx_site.string(), proj_site.string()}},
                       {"Foo_Bar", "2", "pkg:pypi/foo-bar@2", Paths{"/purelib"}}};
    auto out = (*python)->run();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(rows(std::get<std::vector<Component>>(out.value().value)), want);

    // Again, from the cache: each collector's events inside its span.
    LogCapture logs("debug");
    auto again = (*python)->run();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(rows(std::get<std::vector<Component>>(again.value().value)), want);
    const std::string home = "home=" + h.string();
    // The interpreter and pip: the machine's packages are not cached, so both are started again in
    // the second run.
    EXPECT_EQ(logs.lines_with("collect{collector=\"pypi\"}: nimbrel_endpoint_cli::utils::process: spawning").size(),
              2u)
        << logs.text();
    // One event for the one folder this collector finds, the pipx environment.
    EXPECT_EQ(logs.lines_with("collect{collector=\"pypi_user_scoped\" " + home + "}: nimbrel_endpoint_cli::cache")
                  .size(),
              1u)
        << logs.text();
    // Two events, since the project walk comes upon the pipx environment as well as code/.venv.
    EXPECT_EQ(
        logs.lines_with("collect{collector=\"pypi_project\" " + home + "}: nimbrel_endpoint_cli::cache").size(), 2u)
        << logs.text();
}
