// The Node package collectors on hand-made trees in npm's and pnpm's
// layouts, with fake package managers and a fake osqueryi on a test PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/sqlite.hpp"
#include "collectors/npm.hpp"
#include "collectors/pnpm.hpp"
#include "collectors/yarn.hpp"
#include "log.hpp"
#include "probes/registry.hpp"
#include "utils/purl.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using namespace std::chrono_literals;
using collectors::Component;
using collectors::PackageDetails;
namespace npm = collectors::npm;
namespace pnpm = collectors::pnpm;

using nimbrel_test::LogCapture;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;
using nimbrel_test::write_script;
using nimbrel_test::read_file;

namespace {

// A package directory with a manifest.
void make_pkg(const fs::path& dir, const std::string& name, const std::string& version) {
    // Callers pass package folders that do not exist yet, so write_file has to create the missing
    // parents. On an existing package it rewrites the manifest in place, which the cache tests
    // rely on: the folder's own time stays as it was.
    write_file(dir / "package.json", nlohmann::json{{"name", name}, {"version", version}}.dump());
}

// Gives a path a fixed modification time in the past, so that a later change to a folder yields a
// different time even on a file system with coarse clocks. Call it after the tree below the path
// is complete, because creating or removing an entry updates the time of the folder that holds it.
void set_old_mtime(const fs::path& p) {
    // The first element is the access time, left alone by UTIME_OMIT; the second is the
    // modification time in seconds since the epoch.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself, not of its target. A failing ASSERT
    // leaves just this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A component without details counts as one without paths. Details of another kind than
// PackageDetails would make std::get throw, which fails the test.
std::vector<std::string> paths_of(const Component& c) {
    if (!c.details) return {};
    return std::get<PackageDetails>(*c.details).paths;
}

// (name, version, first path) of each component, sorted.
using Row = std::tuple<std::string, std::string, std::string>;
// Sorting makes the comparison independent of the order in which the file system lists folders.
// Duplicates are kept, so a package reported twice shows up as two rows. A component without a
// path gets "" in the third column.
std::vector<Row> rows(const std::vector<Component>& cs) {
    std::vector<Row> out;
    for (const auto& c : cs) {
        auto p = paths_of(c);
        out.emplace_back(c.name, c.version, p.empty() ? std::string() : p.front());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// For tests where the same package is expected from several roots and the paths do not matter:
// duplicates stay, so two installs of npm 9.0.0 give two equal pairs.
std::vector<std::pair<std::string, std::string>> names_versions(const std::vector<Component>& cs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : cs) out.emplace_back(c.name, c.version);
    std::sort(out.begin(), out.end());
    return out;
}

// A machine whose PATH holds only `bin`, without osquery, whose package
// managers get `timeout`.
collectors::Context no_osquery(const fs::path& bin, std::chrono::nanoseconds timeout = 10s) {
    // The osquery member is left at its default, and a test that wants a fake osqueryi sets it
    // afterwards. One timeout serves all three package managers, so a test with a hanging script
    // shortens it in one place.
    collectors::Context context;
    context.path = bin.string();
    context.limits.npm = context.limits.yarn = context.limits.pnpm = timeout;
    return context;
}

// A machine with nothing but this cache.
collectors::Context with_cache(cache::SharedCache cache) {
    // The cache is a shared handle, so contexts built from copies of it see the same stored scans.
    // That is how the warm runs below find what an earlier run stored.
    collectors::Context context;
    context.cache = std::move(cache);
    return context;
}

}  // namespace

// ---------------------------------------------------------------------------
// Package URLs and components

TEST(PackageUrl, EncodesNameNamespaceAndVersionSets) {
    // An empty ns or version means that the part is not set at all, not that it is set to an empty
    // text.
    struct Case {
        std::string type, ns, name, version, want;
    };
    // The name is one path segment, so "/" in it becomes %2F, while a namespace is split at "/"
    // and its empty segments vanish: "a//b/" gives a/b. Non-ASCII text is encoded byte by byte, so
    // the two UTF-8 bytes C3 A9 become %C3%A9.
    const Case cases[] = {
        {"npm", "", "lodash", "4.17.21", "pkg:npm/lodash@4.17.21"},
        {"npm", "babel", "core", "7.22.0", "pkg:npm/babel/core@7.22.0"},
        // Every character of the set in a name; the version keeps "/".
        {"generic", "", " \"`#%+/;<=>?@[\\]^{|}", "", "pkg:generic/%20%22%60%23%25%2B%2F%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%7B%7C%7D"},
        {"generic", "", "a", "1.0/x+y z", "pkg:generic/a@1.0/x%2By%20z"},
        {"generic", "", std::string("c\x01\x7f", 3), "", "pkg:generic/c%01%7F"},
        {"generic", "", "caf\xC3\xA9", "", "pkg:generic/caf%C3%A9"},
        {"generic", "a/b", "n", "", "pkg:generic/a/b/n"},
        {"generic", "a//b/", "n", "", "pkg:generic/a/b/n"},
        {"generic", "", "a-b.c_d~e!*'()", "", "pkg:generic/a-b.c_d~e!*'()"},
        // Type rules: npm names lower-cased (namespace kept), pypi also
        // "_" to "-", others untouched.
        {"npm", "Scope", "JSONStream", "", "pkg:npm/Scope/jsonstream"},
        {"pypi", "", "Foo_Bar", "1.0", "pkg:pypi/foo-bar@1.0"},
        {"brew", "homebrew/core", "Foo_Bar", "1.0", "pkg:brew/homebrew/core/Foo_Bar@1.0"},
    };
    for (const auto& c : cases) {
        auto p = utils::purl::PackageUrl::create(c.type, c.name);
        ASSERT_TRUE(p.ok()) << c.type;
        // Type rules apply to the name and not to the namespace: with npm, "Scope" stays as it is
        // while "JSONStream" becomes jsonstream.
        if (!c.ns.empty()) p->with_namespace(c.ns);
        if (!c.version.empty()) p->with_version(c.version);
        EXPECT_EQ(p->to_string(), c.want) << c.name;
    }
    // Creation checks the type and fails when it is empty, starts with a digit or contains a
    // slash.
    EXPECT_FALSE(utils::purl::PackageUrl::create("", "x").ok());
    EXPECT_FALSE(utils::purl::PackageUrl::create("9npm", "x").ok());
    EXPECT_FALSE(utils::purl::PackageUrl::create("n/pm", "x").ok());
}

TEST(NpmComponent, BuildsScopedAndPlainNames) {
    struct Case {
        std::string name, version, purl;
    };
    // A leading "@" followed by a slash marks a scope, and the split is at the first slash:
    // "@scope/a/b" has the namespace scope and the name a/b, written a%2Fb. "@types" has no slash,
    // so the whole text is the name and its "@" is encoded as %40.
    const Case cases[] = {
        {"@babel/core", "7.22.0", "pkg:npm/babel/core@7.22.0"},
        {"@types", "1.0.0", "pkg:npm/%40types@1.0.0"},
        {"@scope/a/b", "1.0.0", "pkg:npm/scope/a%2Fb@1.0.0"},
        {"JSONStream", "1.3.5", "pkg:npm/jsonstream@1.3.5"},
        {"@MyOrg/Pkg", "1.0.0", "pkg:npm/MyOrg/pkg@1.0.0"},
        {"lodash", "", "pkg:npm/lodash"},
        {"x", " 1.0.0 ", "pkg:npm/x@%201.0.0%20"},
    };
    for (const auto& c : cases) {
        Component comp = npm::npm_component(c.name, c.version, {"/p"});
        EXPECT_EQ(comp.purl, c.purl) << c.name;
        // Name and version are kept exactly as given, including upper case and blanks;
        // lower-casing and encoding affect just the purl. "JSONStream" therefore stays the
        // component's name beside pkg:npm/jsonstream.
        EXPECT_EQ(comp.name, c.name);
        EXPECT_EQ(comp.version, c.version);
        EXPECT_EQ(comp.namespace_, "npm");
        EXPECT_EQ(comp.type, collectors::ComponentType::Package);
        EXPECT_EQ(comp.provider, collectors::ComponentProvider::Npm);
        EXPECT_EQ(comp.details, collectors::ComponentDetails(PackageDetails{{"/p"}, std::nullopt, std::nullopt}));
    }
    // An empty version and an empty list of paths are left out of the JSON rather than written as
    // empty values.
    EXPECT_EQ(collectors::components_to_json_text({npm::npm_component("lodash", "", {})}),
              R"([{"type":"package","provider":"npm","namespace":"npm","name":"lodash","purl":"pkg:npm/lodash",)"
              R"("details":{"type":"package"}}])");
}

// ---------------------------------------------------------------------------
// Manifests

TEST(PackageManifest, ReadsNameAndVersionLeniently) {
    using M = npm::Manifest;
    // Two outcomes have to be told apart: a Manifest whose name is nullopt is still usable, and
    // the caller supplies a name, whereas nullopt for the whole result means that the folder does
    // not count as a package by its manifest.
    struct Case {
        std::string text;
        std::optional<M> want;
    };
    // The brackets are balanced, so the document below is valid JSON apart from its 600 levels of
    // nesting. It is refused for its depth, not for its syntax.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The name is trimmed and a blank or null one counts as absent, while the version is tested
    // for being blank but returned untrimmed: " 1.0.0 " keeps its blanks. A wrong type, a repeated
    // field, trailing text or invalid UTF-8 rejects the whole manifest, even if the other fields
    // are good.
    const Case cases[] = {
        {R"({"name":"a","version":"1.0.0","scripts":{"x":1},"extra":[1,2]})", M{"a", "1.0.0"}},
        {R"({"name":"  a  ","version":" 1.0.0 "})", M{"a", " 1.0.0 "}},
        {R"({"name":"   ","version":"1.0.0"})", M{std::nullopt, "1.0.0"}},
        {R"({"name":null,"version":"1.0.0"})", M{std::nullopt, "1.0.0"}},
        {R"({"version":"2.0.0"})", M{std::nullopt, "2.0.0"}},
        {R"({"name":"a"})", std::nullopt},
        {R"({"name":"a","version":"  "})", std::nullopt},
        {R"({"name":"a","version":null})", std::nullopt},
        {R"({"name":"a","version":1})", std::nullopt},
        {R"({"name":7,"version":"1.0.0"})", std::nullopt},
        {R"({"name":"a","version":"1.0.0","version":"1.0.1"})", std::nullopt},
        {R"(["a","1.0.0"])", std::nullopt},
        {"not json", std::nullopt},
        {R"({"name":"a","version":"1.0.0"} trailing)", std::nullopt},
        // One byte-order mark, as npm reads it; not two.
        {"\xEF\xBB\xBF{\"name\":\"a\",\"version\":\"1.0.0\"}", M{"a", "1.0.0"}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"a\",\"version\":\"1.0.0\"}", std::nullopt},
        {"{\"name\":\"a\xff\",\"version\":\"1.0.0\"}", std::nullopt},
        {R"({"name":"a","version":"1.0.0","deep":)" + deep + "}", std::nullopt},
        {"", std::nullopt},
    };
    // The text is cut to 80 characters to keep the deeply nested case out of a failure message.
    for (const auto& c : cases) EXPECT_EQ(npm::parse_manifest(c.text), c.want) << c.text.substr(0, 80);
}

TEST(PackageManifest, ReadsOnlyRegularFilesWithoutFollowingLinks) {
    TempDir t;
    make_pkg(t.path() / "real", "real", "1.0.0");
    fs::create_directories(t.path() / "link");
    // The link points to a good manifest, so a reader that followed it would return real 1.0.0 and
    // the check below would fail.
    fs::create_symlink(t.path() / "real" / "package.json", t.path() / "link" / "package.json");
    fs::create_directories(t.path() / "fifo");
    // Opening a FIFO for reading normally blocks until a writer appears. A reader that opened it
    // in the plain way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((t.path() / "fifo" / "package.json").c_str(), 0644), 0);
    // Here package.json is itself a directory, which can be opened but holds no text.
    fs::create_directories(t.path() / "dir" / "package.json");
    fs::create_directories(t.path() / "missing");

    EXPECT_EQ(npm::read_package_manifest(t.path() / "real"), (npm::Manifest{"real", "1.0.0"}));
    // The folder "missing" exists without a manifest, while "nowhere" does not exist at all; both
    // give the same result.
    for (const char* d : {"link", "fifo", "dir", "missing", "nowhere"})
        EXPECT_EQ(npm::read_package_manifest(t.path() / d), std::nullopt) << d;
    // The lower-level reader reports a link as an error, where read_package_manifest turns the
    // same case into nullopt.
    EXPECT_FALSE(collectors::read_manifest_no_follow(t.path() / "link" / "package.json").ok());
}

// ---------------------------------------------------------------------------
// node_modules listings

TEST(PackageDirs, ListsRealDirectoriesAndOneScopeLevel) {
    TempDir t;
    const fs::path nm = t.path() / "node_modules";
    make_pkg(nm / "lodash", "lodash", "4.17.21");
    make_pkg(nm / "@babel" / "core", "@babel/core", "7.22.0");
    make_pkg(nm / "@babel" / "parser", "@babel/parser", "7.22.0");
    fs::create_directories(nm / "@babel" / ".hidden");
    // Scopes are one level deep, so inside @babel the folder "@nested" is taken as a package name
    // and listed as "@babel/@nested". Its child x is not listed.
    fs::create_directories(nm / "@babel" / "@nested" / "x");
    write_file(nm / "@babel" / "file", "x");
    // Links to a good package inside a scope and at the top level are both left out; otherwise
    // lodash would be listed again under the name "linked".
    fs::create_directory_symlink(nm / "lodash", nm / "@babel" / "linked");
    // Names starting with a dot are left out, whether folder or file, at the top level as well as
    // inside a scope.
    fs::create_directories(nm / ".bin");
    write_file(nm / ".package-lock.json", "{}");
    fs::create_directory_symlink(nm / "lodash", nm / "linked");
    // A folder whose name is not valid UTF-8 is left out of the listing.
    fs::create_directories(nm / std::string("bad\xff"));
    // A scope that is a link is not entered. This one has no target either, and the listing must
    // go on without an error.
    fs::create_directory_symlink(t.path() / "elsewhere", nm / "@dangling");

    auto dirs = npm::package_dirs(nm, "top", "scoped");
    std::vector<std::string> names;
    for (const auto& d : dirs) {
        names.push_back(d.name);
        // A scoped name contains the slash, so joining it to the top folder gives the two-level
        // path: "@babel/core" leads to node_modules/@babel/core.
        EXPECT_EQ(d.dir, nm / d.name);
    }
    // The comparison uses a sorted copy, because the order of the listing is the file system's.
    // The unsorted names are still needed for the check of the scope's position.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"@babel/@nested", "@babel/core", "@babel/parser", "lodash"}));
    // The packages of a scope stand together, at the place of their scope.
    auto first = std::find(names.begin(), names.end(), "@babel/core");
    auto second = std::find(names.begin(), names.end(), "@babel/parser");
    // The scope contributes three packages, so at most one of them can stand between these two,
    // which gives a distance of 1 or 2.
    EXPECT_LE(std::abs(std::distance(first, second)), 2);

    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(npm::package_dirs(t.path() / "absent", "top", "scoped").empty());
}

TEST(ScanNodeModules, ReportsNestedTreesWithoutFollowingLinks) {
    TempDir t;
    const fs::path nm = t.path() / "node_modules";
    make_pkg(nm / "a", "a", "1.0.0");
    make_pkg(nm / "a" / "node_modules" / "b", "b", "1.0.0");
    make_pkg(nm / "a" / "node_modules" / "b" / "node_modules" / "c", "c", "3.0.0");
    make_pkg(nm / "b", "b", "2.0.0");
    make_pkg(nm / "@s" / "x", "@s/x", "1.0.0");
    make_pkg(nm / "@s" / "x" / "node_modules" / "@t" / "y", "@t/y", "1.0.0");
    // A manifest without a usable name: the listed name is used.
    write_file(nm / "@s" / "noname" / "package.json", R"({"name":"  ","version":"0.1.0"})");
    // A manifest name that differs from the directory wins.
    make_pkg(nm / "alias", "real-name", "1.0.0");
    // Not packages: no manifest, a manifest without version.
    fs::create_directories(nm / "empty" / "node_modules" / "z");
    // The folder is real and the JSON is valid, but a manifest without a version is unusable here,
    // so nothing is reported for it.
    write_file(nm / "nover" / "package.json", R"({"name":"nover"})");
    // Links: a nested node_modules that is a link, a loop back to the top,
    // a link to a package.
    make_pkg(t.path() / "outside" / "node_modules" / "o", "o", "1.0.0");
    make_pkg(nm / "d", "d", "1.0.0");
    // The package d itself is reported, but its linked node_modules is not entered, so "o" must
    // not appear in the result.
    fs::create_directory_symlink(t.path() / "outside" / "node_modules", nm / "d" / "node_modules");
    // Following this link would lead from a nested tree back to the top and round again.
    fs::create_directory_symlink(nm, nm / "a" / "node_modules" / "loop");
    make_pkg(nm / "e", "e", "1.0.0");
    // A relative target is resolved from the folder that holds the link, nm/e, so "../.." is the
    // temporary directory itself, one level above the top node_modules.
    fs::create_directory_symlink("../..", nm / "e" / "node_modules");

    auto found = npm::scan_node_modules(nm, "top", "scoped");
    const std::string base = nm.string();
    // Each path is built from the folders actually walked, so it names the place on disk even
    // where the manifest's name differs: real-name is found at /alias.
    EXPECT_EQ(rows(found), (std::vector<Row>{
                               {"@s/noname", "0.1.0", base + "/@s/noname"},
                               {"@s/x", "1.0.0", base + "/@s/x"},
                               {"@t/y", "1.0.0", base + "/@s/x/node_modules/@t/y"},
                               {"a", "1.0.0", base + "/a"},
                               {"b", "1.0.0", base + "/a/node_modules/b"},
                               {"b", "2.0.0", base + "/b"},
                               {"c", "3.0.0", base + "/a/node_modules/b/node_modules/c"},
                               {"d", "1.0.0", base + "/d"},
                               {"e", "1.0.0", base + "/e"},
                               {"real-name", "1.0.0", base + "/alias"},
                           }));
    // The top level comes first.
    ASSERT_GE(found.size(), 7u);
    // Seven packages lie directly in the top folder: @s/noname, @s/x, a, b, d, e and real-name.
    // The search starts at base.size() to step over the top folder's own "node_modules", so a hit
    // means a nested package.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(paths_of(found[i])[0].find("/node_modules/", base.size()), std::string::npos);
    EXPECT_TRUE(npm::scan_node_modules(t.path() / "absent", "top", "scoped").empty());
}

TEST(ScanNodeModules, StopsAtTheNestingLimit) {
    TempDir t;
    fs::path dir = t.path() / "node_modules";
    const fs::path top = dir;
    // Builds a chain with one package per level whose major version is its level. It runs past the
    // limit, so the scan has to stop by its own count and not because the tree ends.
    for (unsigned level = 0; level <= npm::kMaxNestedLevels + 5; ++level) {
        make_pkg(dir / "p", "p", std::to_string(level) + ".0.0");
        dir = dir / "p" / "node_modules";
    }
    auto found = npm::scan_node_modules(top, "top", "scoped");
    // Level 0 is the top folder and does not count as nested, hence one package more than the
    // limit allows in nested levels.
    ASSERT_EQ(found.size(), npm::kMaxNestedLevels + 1);
    // With a single package on each level, the last one found is the deepest, and its version
    // shows the level where the scan stopped.
    EXPECT_EQ(found.back().version, std::to_string(npm::kMaxNestedLevels) + ".0.0");
}

// ---------------------------------------------------------------------------
// pnpm virtual store

TEST(PnpmStore, EnumeratesPlainScopedAndPeerEntries) {
    TempDir t;
    const fs::path nm = t.path() / "node_modules";
    const fs::path store = nm / ".pnpm";
    make_pkg(store / "lodash@4.17.21" / "node_modules" / "lodash", "lodash", "4.17.21");
    make_pkg(store / "@babel+core@7.22.0" / "node_modules" / "@babel" / "core", "@babel/core", "7.22.0");
    // What follows the package's own version names its peers, here after "_" and in the next entry
    // in brackets. It must not become part of the name or the version: this one is react-dom
    // 18.2.0.
    make_pkg(store / "react-dom@18.2.0_react@18.2.0" / "node_modules" / "react-dom", "react-dom", "18.2.0");
    make_pkg(store / "react-dom@18.3.0(react@18.3.0)" / "node_modules" / "react-dom", "react-dom", "18.3.0");
    // The manifest's version wins over the entry's name; a manifest without
    // a name leaves the derived one.
    write_file(store / "@s+n@9.9.9" / "node_modules" / "@s" / "n" / "package.json", R"({"version":"1.2.3"})");
    // An entry without "@version" is accepted too. The whole entry is then the name, and the
    // version comes from the manifest.
    make_pkg(store / "plain" / "node_modules" / "plain", "plain", "0.0.1");
    // Skipped: malformed scope, no manifest, files, links, the store's own
    // node_modules and lock file.
    make_pkg(store / "@babel" / "node_modules" / "@babel" / "x", "@babel/x", "1.0.0");
    fs::create_directories(store / "nomanifest@1.0.0" / "node_modules" / "nomanifest");
    write_file(store / "lock.yaml", "x");
    fs::create_directory_symlink(store / "lodash@4.17.21", store / "linked@1.0.0");
    // Links inside an entry: its node_modules, or the package folder itself.
    make_pkg(t.path() / "elsewhere" / "nm" / "nmlinked", "nmlinked", "1.0.0");
    fs::create_directories(store / "nmlinked@1.0.0");
    // The target really contains nmlinked with a good manifest, so its absence from the result
    // shows that the link was not followed.
    fs::create_directory_symlink(t.path() / "elsewhere" / "nm", store / "nmlinked@1.0.0" / "node_modules");
    make_pkg(t.path() / "elsewhere" / "pkglinked", "pkglinked", "1.0.0");
    // Here the node_modules folder is real and the link sits one level lower, so the check for
    // links has to cover the package folder as well.
    fs::create_directories(store / "pkglinked@1.0.0" / "node_modules");
    fs::create_directory_symlink(t.path() / "elsewhere" / "pkglinked",
                                 store / "pkglinked@1.0.0" / "node_modules" / "pkglinked");
    fs::create_directories(store / "node_modules" / "lodash");
    // This is how pnpm exposes a package at the top level. The scan of the top folder at the end
    // of the test must skip it, or lodash would be reported from two places.
    fs::create_symlink(store / "lodash@4.17.21" / "node_modules" / "lodash", nm / "lodash");

    // The capture has to exist before the store is read, since the message about the malformed
    // entry is logged during that call.
    LogCapture logs;
    auto items = pnpm::enumerate_pnpm_virtual_store(store);
    std::set<std::tuple<std::string, std::string, std::string>> got;
    // Collected in a set because the order of the store's entries is the file system's.
    for (const auto& i : items) got.emplace(i.name, i.version, i.dir.string());
    const std::string s = store.string();
    EXPECT_EQ(got, (std::set<std::tuple<std::string, std::string, std::string>>{
                       {"@babel/core", "7.22.0", s + "/@babel+core@7.22.0/node_modules/@babel/core"},
                       {"@s/n", "1.2.3", s + "/@s+n@9.9.9/node_modules/@s/n"},
                       {"lodash", "4.17.21", s + "/lodash@4.17.21/node_modules/lodash"},
                       {"plain", "0.0.1", s + "/plain/node_modules/plain"},
                       {"react-dom", "18.2.0", s + "/react-dom@18.2.0_react@18.2.0/node_modules/react-dom"},
                       {"react-dom", "18.3.0", s + "/react-dom@18.3.0(react@18.3.0)/node_modules/react-dom"},
                   }));
    // One line is expected, for the entry "@babel". The other skipped entries do not produce this
    // message.
    auto skipped = logs.lines_with("pnpm_virtual_store: skipping malformed scoped entry (no '+' separator)");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("entry=\"@babel\""), std::string::npos) << skipped[0];
    EXPECT_NE(skipped[0].find("nimbrel_endpoint_cli::collectors::pnpm"), std::string::npos) << skipped[0];

    // Through the collector: npm components with the package directory as path.
    auto comps = pnpm::collect_pnpm_virtual_store(nm, std::make_shared<cache::NoopCache>());
    // This call takes the node_modules folder and finds .pnpm inside it, unlike the function
    // above, which takes the store itself. The NoopCache keeps stored scans out of the result.
    EXPECT_EQ(comps.size(), 6u);
    for (const auto& c : comps) {
        // The purl follows the reported version, so for @s/n it holds 1.2.3 from the manifest and
        // not 9.9.9 from the entry's name.
        EXPECT_EQ(c.purl, npm::npm_purl(c.name, c.version));
        EXPECT_EQ(paths_of(c).size(), 1u);
    }
    // The top-level scan skips the links into the store.
    EXPECT_TRUE(npm::scan_node_modules(nm, "top", "scoped").empty());
}

TEST(PnpmStore, StoreThatIsALinkOrMissingGivesNothing) {
    TempDir t;
    make_pkg(t.path() / "real" / ".pnpm" / "a@1.0.0" / "node_modules" / "a", "a", "1.0.0");
    fs::create_directories(t.path() / "linked");
    // The link leads to the same store that the first check reads through its real path, so an
    // empty result here comes from the link and not from the store's contents.
    fs::create_directory_symlink(t.path() / "real" / ".pnpm", t.path() / "linked" / ".pnpm");
    fs::create_directories(t.path() / "none");
    auto noop = std::make_shared<cache::NoopCache>();
    EXPECT_EQ(pnpm::collect_pnpm_virtual_store(t.path() / "real", noop).size(), 1u);
    EXPECT_TRUE(pnpm::collect_pnpm_virtual_store(t.path() / "linked", noop).empty());
    EXPECT_TRUE(pnpm::collect_pnpm_virtual_store(t.path() / "none", noop).empty());
}

// ---------------------------------------------------------------------------
// Per-user and project collectors

TEST(NpmUserScoped, SearchesVersionManagerRootsWithoutLinks) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path nvm = home / ".nvm" / "versions" / "node";
    // The same npm 9.0.0 is installed under two Node versions. This collector reports both and
    // does not merge them.
    make_pkg(nvm / "v18.0.0" / "lib" / "node_modules" / "npm", "npm", "9.0.0");
    make_pkg(nvm / "v20.0.0" / "lib" / "node_modules" / "npm", "npm", "9.0.0");
    make_pkg(t.path() / "elsewhere" / "lib" / "node_modules" / "linked-version", "linked-version", "1.0.0");
    // A version folder that is a link is not a root, and neither is the real v22.0.0 whose lib is
    // a link. Both lead to linked-version, which must be missing from the result.
    fs::create_directory_symlink(t.path() / "elsewhere", nvm / "v21.0.0");
    fs::create_directories(nvm / "v22.0.0");
    fs::create_directory_symlink(t.path() / "elsewhere" / "lib", nvm / "v22.0.0" / "lib");
    make_pkg(home / ".local/share/fnm/node-versions/v19/installation/lib/node_modules/fnm-a", "fnm-a", "1.0.0");
    make_pkg(home / ".fnm/node-versions/v19/installation/lib/node_modules/fnm-b", "fnm-b", "1.0.0");
    make_pkg(home / ".volta/tools/image/node/16.0.0/lib/node_modules/@volta/c", "@volta/c", "1.0.0");
    make_pkg(t.path() / "global" / "node_modules" / "g", "g", "1.0.0");
    fs::create_directories(home / ".npm-global" / "lib");
    // The .npm-global tree is treated differently from the version managers' folders: its
    // node_modules may itself be a link, and the package g behind it is reported.
    fs::create_directory_symlink(t.path() / "global" / "node_modules", home / ".npm-global" / "lib" / "node_modules");

    npm::NpmUserScopedCollector collector(collectors::Context{}, home);
    auto roots = collector.roots();
    // Two roots come from nvm, two from fnm, one from volta and one from .npm-global. The links
    // under v21.0.0 and v22.0.0 add none.
    ASSERT_EQ(roots.size(), 6u);
    // Just the last two positions are checked. The four before them belong to nvm and fnm, where
    // the order among the versions of one manager is left open.
    EXPECT_EQ(roots[4], home / ".volta/tools/image/node/16.0.0/lib/node_modules");
    EXPECT_EQ(roots[5], home / ".npm-global/lib/node_modules");

    auto found = collector.collect();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(names_versions(found.value()), (std::vector<std::pair<std::string, std::string>>{
                                                 {"@volta/c", "1.0.0"},
                                                 {"fnm-a", "1.0.0"},
                                                 {"fnm-b", "1.0.0"},
                                                 {"g", "1.0.0"},
                                                 {"npm", "9.0.0"},
                                                 {"npm", "9.0.0"},
                                             }));
    // A home that does not exist is a success with no components, not a failure.
    EXPECT_TRUE(npm::NpmUserScopedCollector(collectors::Context{}, t.path() / "nohome").collect().value().empty());
}

TEST(NpmProject, WalksHomeForNodeModulesAndPnpmStores) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path app = home / "src" / "team" / "app";
    make_pkg(app / "node_modules" / "left-pad", "left-pad", "1.3.0");
    make_pkg(app / "node_modules" / "left-pad" / "node_modules" / "inner", "inner", "1.0.0");
    // The folder name has to match node_modules exactly, so this spelling is not scanned even
    // though it holds a good package.
    make_pkg(home / "other" / "Node_Modules" / "nope", "nope", "1.0.0");
    const fs::path pn = home / "pn" / "node_modules";
    make_pkg(pn / ".pnpm" / "@x+y@2.0.0" / "node_modules" / "@x" / "y", "@x/y", "2.0.0");
    fs::create_directories(pn / "@x");
    // The top-level entry is a link into the store. The package must be reported once, under its
    // store path and not under this one.
    fs::create_directory_symlink(pn / ".pnpm" / "@x+y@2.0.0" / "node_modules" / "@x" / "y", pn / "@x" / "y");
    // Deeper than the walk's limit: not found.
    fs::path deep = home;
    // Ten folders below the home lie above this node_modules, which puts it out of the walk's
    // reach.
    for (int i = 0; i < 10; ++i) deep /= "d";
    make_pkg(deep / "node_modules" / "too-deep", "too-deep", "1.0.0");

    npm::NpmProjectCollector collector(collectors::Context{}, home);
    auto found = collector.collect();
    ASSERT_TRUE(found.ok());
    // The nested package "inner" is there because a found tree is scanned with its own nested
    // folders, and @x/y is there through the store.
    EXPECT_EQ(rows(found.value()),
              (std::vector<Row>{
                  {"@x/y", "2.0.0", (pn / ".pnpm/@x+y@2.0.0/node_modules/@x/y").string()},
                  {"inner", "1.0.0", (app / "node_modules/left-pad/node_modules/inner").string()},
                  {"left-pad", "1.3.0", (app / "node_modules/left-pad").string()},
              }));
    // Made after the collector has run, so it does not affect the result above; it serves the
    // direct calls to visit below.
    fs::create_directories(home / "x" / "node_modules");
    auto other = nimbrel_endpoint_cli::utils::Dir::open(home / "other" / "Node_Modules", nimbrel_endpoint_cli::utils::Links::Follow);
    ASSERT_TRUE(other.ok());
    // nullopt says that the folder is not one to scan, whereas a node_modules without packages
    // gives an empty list. The two answers must stay distinct, since an empty list means that the
    // folder was handled.
    EXPECT_EQ(npm::NpmProjectCollector::visit(other.value(), nullptr), std::nullopt);
    auto x = nimbrel_endpoint_cli::utils::Dir::open(home / "x" / "node_modules", nimbrel_endpoint_cli::utils::Links::Follow);
    ASSERT_TRUE(x.ok());
    auto empty = npm::NpmProjectCollector::visit(x.value(), nullptr);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(NpmProject, MergesTheTreesInTheOrderOfTheirPaths) {
    TempDir t;
    const fs::path home = t.path() / "home";
    // The trees are made in the order b, c, a, so that a result in creation order would differ
    // from one in path order.
    make_pkg(home / "b" / "node_modules" / "shared", "shared", "1.0.0");
    make_pkg(home / "c" / "node_modules" / "other", "other", "1.0.0");
    make_pkg(home / "a" / "node_modules" / "shared", "shared", "1.0.0");
    make_pkg(home / "a" / "x" / "node_modules" / "z", "z", "1.0.0");
    // Repeated because an order that varies from run to run could be right once by chance.
    for (int run = 0; run < 3; ++run) {
        auto found = npm::NpmProjectCollector(collectors::Context{}, home).collect();
        ASSERT_TRUE(found.ok());
        const auto& cs = found.value();
        // Four packages are on disk but shared 1.0.0 is in two trees, which are merged into one
        // component with both paths.
        ASSERT_EQ(cs.size(), 3u);
        // By path the trees come as a/node_modules, a/x/node_modules, b/node_modules,
        // c/node_modules. A merged component keeps the place of its first occurrence, so shared
        // comes before z, and other is last; b adds just a second path to shared.
        EXPECT_EQ(cs[0].name, "shared");
        EXPECT_EQ(*collectors::details_paths(*cs[0].details),
                  (std::vector<std::string>{(home / "a/node_modules/shared").string(),
                                            (home / "b/node_modules/shared").string()}));
        EXPECT_EQ(cs[1].name, "z");
        EXPECT_EQ(cs[2].name, "other");
    }
}

TEST(NpmProject, SecondRunIsServedFromTheScanCache) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path nm = home / "app" / "node_modules";
    const fs::path store = home / "pn" / "node_modules" / ".pnpm";
    const fs::path nvm_root = home / ".nvm/versions/node/v20/lib/node_modules";
    make_pkg(nm / "a", "a", "1.0.0");
    make_pkg(store / "s@1.0.0" / "node_modules" / "s", "s", "1.0.0");
    make_pkg(nvm_root / "g", "g", "1.0.0");
    // These are the folders whose times the test depends on. It has to run after the packages are
    // made, as each new entry would set the time again.
    for (const auto& d : {nm, store, nvm_root}) set_old_mtime(d);

    // The database lies outside the home, so the walk does not come across it and writing to it
    // changes no scanned folder.
    auto opened = cache::SqliteCache::open(t.path() / "cache" / "scan-cache.db");
    ASSERT_TRUE(opened.ok());
    cache::SharedCache shared = opened.value();
    // New collectors are built for each run, so what carries over from one run to the next is the
    // cache alone.
    auto run = [&] {
        auto project = npm::NpmProjectCollector(with_cache(shared), home).collect().value();
        auto user = npm::NpmUserScopedCollector(with_cache(shared), home).collect().value();
        project.insert(project.end(), user.begin(), user.end());
        return names_versions(project);
    };
    using NV = std::vector<std::pair<std::string, std::string>>;
    // The walk also finds the nvm tree inside the home.
    EXPECT_EQ(run(), (NV{{"a", "1.0.0"}, {"g", "1.0.0"}, {"g", "1.0.0"}, {"s", "1.0.0"}}));

    // Manifests changed in place (the scanned directories keep their times):
    // nothing is read again, the stored components come back.
    make_pkg(nm / "a", "a", "1.0.1");
    // The rewrite touches the file and not the folder's list of entries, so the old version 1.0.0
    // is still expected from the store as well.
    make_pkg(store / "s@1.0.0" / "node_modules" / "s", "s", "1.0.1");
    make_pkg(nvm_root / "g", "g", "1.0.1");
    EXPECT_EQ(run(), (NV{{"a", "1.0.0"}, {"g", "1.0.0"}, {"g", "1.0.0"}, {"s", "1.0.0"}}));

    // Adding a package changes the directory's time: it is scanned again.
    make_pkg(nm / "b", "b", "2.0.0");
    // A new entry changes the time of .pnpm. The whole store is then read again, which is why s
    // now shows the 1.0.1 written earlier and not just t as an addition.
    make_pkg(store / "t@1.0.0" / "node_modules" / "t", "t", "1.0.0");
    make_pkg(nvm_root / "h", "h", "1.0.0");
    // g and h appear twice because the home walk and the version manager's collector both report
    // the nvm tree, and the two lists are simply joined here.
    EXPECT_EQ(run(), (NV{{"a", "1.0.1"},
                         {"b", "2.0.0"},
                         {"g", "1.0.1"},
                         {"g", "1.0.1"},
                         {"h", "1.0.0"},
                         {"h", "1.0.0"},
                         {"s", "1.0.1"},
                         {"t", "1.0.0"}}));
}

// A stored scan of a node_modules tree is used only while every folder it
// listed is unchanged: changes below the top folder (in a nested
// node_modules or a scope folder), which leave the top folder's time as it
// was, make the warm run list the tree again, so that it equals a run
// without the cache. Both the project walk and a version manager's root.
TEST(NpmProject, WarmRunEqualsAnUncachedRunAfterChangesBelowTheTopFolder) {
    // A change has to alter the set of packages, or the checks below could not tell a fresh
    // listing from a stale one.
    struct Case {
        std::string name;
        // Changes the tree below `nm`, leaving `nm` itself alone.
        std::function<void(const fs::path& nm)> change;
    };
    const std::vector<Case> cases = {
        // An override moves the nested ms of debug to another version: npm
        // replaces the package folder inside debug/node_modules.
        {"nested version moved",
         [](const fs::path& nm) {
             // Removing and recreating ms changes the time of debug/node_modules, two levels below
             // the top, and leaves the top folder's time alone.
             fs::remove_all(nm / "debug/node_modules/ms");
             make_pkg(nm / "debug/node_modules/ms", "ms", "2.1.2");
         }},
        // A package joins an existing scope.
        {"package joins a scope", [](const fs::path& nm) { make_pkg(nm / "@types/lodash", "@types/lodash", "4.14.202"); }},
        // An uninstall takes a package out of a scope, and the packages
        // nested two levels down go with their parent.
        {"packages removed",
         [](const fs::path& nm) {
             // Two different folders notice this change: the scope folder @types loses an entry,
             // and the inner has-flag loses its node_modules.
             fs::remove_all(nm / "@types/ms");
             fs::remove_all(nm / "supports-color/node_modules/has-flag/node_modules");
         }},
        // A nested node_modules appears inside a package that had none.
        {"nested folder appears",
         [](const fs::path& nm) { make_pkg(nm / "has-flag/node_modules/ms", "ms", "2.0.0"); }},
    };
    // Each case gets its own tree and its own database, so nothing stored for one case can serve
    // another.
    for (const auto& c : cases) {
        TempDir t;
        const fs::path home = t.path() / "home";
        const fs::path project = home / "app" / "node_modules";
        const fs::path nvm = home / ".nvm/versions/node/v20/lib/node_modules";
        // Both roots get the same tree, so the home walk and the version manager's collector are
        // exposed to the same changes.
        for (const fs::path& nm : {project, nvm}) {
            make_pkg(nm / "ms", "ms", "2.1.3");
            make_pkg(nm / "debug", "debug", "2.6.9");
            make_pkg(nm / "debug/node_modules/ms", "ms", "2.0.0");
            make_pkg(nm / "@types/ms", "@types/ms", "0.7.34");
            make_pkg(nm / "has-flag", "has-flag", "3.0.0");
            make_pkg(nm / "supports-color", "supports-color", "7.2.0");
            make_pkg(nm / "supports-color/node_modules/has-flag", "has-flag", "4.0.0");
            make_pkg(nm / "supports-color/node_modules/has-flag/node_modules/x", "x", "1.0.0");
            // Every folder has an old time, so that each change gives a new one.
            std::vector<fs::path> dirs = {nm};
            // The folders are gathered first and their times set afterwards, once nothing more is
            // created below them.
            for (const auto& e : fs::recursive_directory_iterator(nm)) {
                if (e.is_directory()) dirs.push_back(e.path());
            }
            for (const fs::path& d : dirs) set_old_mtime(d);
        }

        auto opened = cache::SqliteCache::open(t.path() / "cache" / "scan-cache.db");
        ASSERT_TRUE(opened.ok());
        cache::SharedCache shared = opened.value();
        // Takes the context as a parameter, so that cached and uncached runs go through the same
        // collectors. The rows include the paths, so a package that moved would also count as a
        // difference.
        auto run = [&home](const collectors::Context& context) {
            auto project = npm::NpmProjectCollector(context, home).collect().value();
            auto user = npm::NpmUserScopedCollector(context, home).collect().value();
            project.insert(project.end(), user.begin(), user.end());
            return rows(project);
        };
        // The database is empty at this point: this run reads the disk and fills the cache. The
        // next line checks that having a cache does not alter the result.
        const auto cold = run(with_cache(shared));
        EXPECT_EQ(cold, run(collectors::Context{})) << c.name;
        ASSERT_EQ(run(with_cache(shared)), cold) << c.name;  // served from the cache

        for (const fs::path& nm : {project, nvm}) {
            // The time of the top folder is a precondition of the test. If the change altered it,
            // the tree would be scanned again for that reason alone and the checks on the lower
            // folders would prove nothing.
            const auto before = std::filesystem::last_write_time(nm);
            c.change(nm);
            ASSERT_EQ(std::filesystem::last_write_time(nm), before) << c.name;
        }
        const auto uncached = run(collectors::Context{});
        // Guards the next check: were the change not visible in the result, a stale answer from
        // the cache would pass as correct.
        EXPECT_NE(uncached, cold) << c.name;
        EXPECT_EQ(run(with_cache(shared)), uncached) << c.name;
        // And the new listing is stored: a third run gives it again.
        EXPECT_EQ(run(with_cache(shared)), uncached) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Global collectors with fake tools

namespace {

// The paths are built from t in their initialisers, so t has to stay the first member. The
// constructor creates just bin: root appears when a test puts a package there, and ran when the
// fake npm is run, so a missing ran file shows that npm was not started.
struct FakeTools {
    TempDir t;
    fs::path bin = t.path() / "bin";
    fs::path root = t.path() / "global" / "lib" / "node_modules";
    fs::path ran = t.path() / "ran";
    FakeTools() { fs::create_directories(bin); }

    // An npm that answers "root -g" and "list ..." from files.
    void npm(const std::string& root_script, const std::string& list_script) {
        // Each run appends its working directory and arguments to the ran file before answering,
        // so a run that then fails or hangs is recorded too. The line break after the list script
        // lets a heredoc's end marker stand alone on its line.
        write_script(bin / "npm", "echo \"$(pwd -P) $*\" >> '" + ran.string() + "'\n" +
                                      "case \"$1\" in\n root) " + root_script + " ;;\n list) " + list_script +
                                      " ;;\nesac\n");
    }
};

// The quoted marker stops the shell from expanding anything in the text. The final newline is
// needed because callers append more script, such as "exit 1", which would otherwise join the end
// marker and leave the heredoc open.
std::string cat_heredoc(const std::string& text) { return "cat <<'EOF'\n" + text + "\nEOF\n"; }

}  // namespace

TEST(NpmGlobal, FallsBackToNpmList) {
    FakeTools f;
    // The tree below names this package by its folder, but its manifest can be read, so the
    // manifest's name is reported with the folder's path.
    make_pkg(f.root / "from-manifest", "manifest-name", "1.0.0");
    // Without a version the manifest is unusable, so its name "ignored" must not appear; the name
    // and version 2.0.0 come from npm's output.
    write_file(f.root / "nover" / "package.json", R"({"name":"ignored"})");
    // The names around the edges matter: blanks around "@types/node" are trimmed, an entry without
    // a version is kept with an empty one, and an entry whose key is blank is dropped even though
    // its name field says "blank".
    const std::string tree = R"({"name":"lib","dependencies":{
        "lodash":{"name":"lodash","version":"4.17.21"},
        "from-manifest":{"version":"1.0.0"},
        "nover":{"version":"2.0.0","missing":true},
        "@types/node":{"name":"  @types/node ","version":"20.1.0","extraneous":false},
        "noversion":{"name":"noversion"},
        "   ":{"name":"blank","version":"1.0.0"}}})";
    // A tree printed with a failure status is used like any other.
    f.npm("echo '" + f.root.string() + "'", cat_heredoc(tree) + "exit 1");

    // The dropped entry is reported as a warning, so capturing from that level is enough.
    LogCapture logs("warn");
    auto found = npm::NpmCollector(no_osquery(f.bin)).collect();
    ASSERT_TRUE(found.ok());
    const std::string r = f.root.string();
    EXPECT_EQ(rows(found.value()), (std::vector<Row>{
                                       {"@types/node", "20.1.0", r + "/@types/node"},
                                       {"lodash", "4.17.21", r + "/lodash"},
                                       {"manifest-name", "1.0.0", r + "/from-manifest"},
                                       {"nover", "2.0.0", r + "/nover"},
                                       {"noversion", "", r + "/noversion"},
                                   }));
    // One warning, for the entry with the blank key.
    EXPECT_EQ(logs.lines_with("dropping package with empty name from npm list output").size(), 1u);
    // Both commands ran with the working directory "/".
    EXPECT_EQ(read_file(f.ran), "/ root -g\n/ list --global --json --depth=0\n");
}

TEST(NpmGlobal, FailingSlowOrGarbledNpmGivesFewerComponents) {
    const std::string good = R"({"dependencies":{"a":{"version":"1.0.0"},"@s/b":{"name":"@s/b","version":"2.0.0"}}})";
    struct Case {
        std::string name, root_script, list_script;
        std::vector<Row> want;
    };
    // The root is needed for the paths and nothing else. When it cannot be had, the packages from
    // the list are still reported, with no path.
    const std::vector<Row> no_paths = {{"@s/b", "2.0.0", ""}, {"a", "1.0.0", ""}};
    // In the first four cases the root command gives no usable answer, in the others the list does
    // not. One malformed dependency rejects the whole list: a numeric version or a repeated field
    // leaves no components.
    const std::vector<Case> cases = {
        {"root fails", "echo /x; exit 1", cat_heredoc(good), no_paths},
        {"root not utf-8", "printf '/x\\377\\n'", cat_heredoc(good), no_paths},
        {"root blank", "echo '   '", cat_heredoc(good), no_paths},
        {"root hangs", "sleep 30", cat_heredoc(good), no_paths},
        {"list hangs", "echo /x", "sleep 30", {}},
        {"list garbage", "echo /x", "echo 'npm ERR! something'", {}},
        {"list empty", "echo /x", "true", {}},
        {"list array", "echo /x", "echo '[]'", {}},
        {"dependencies not a map", "echo /x", R"(echo '{"dependencies":[]}')", {}},
        {"dependencies null", "echo /x", R"(echo '{"dependencies":null}')", {}},
        {"no dependencies", "echo /x", R"(echo '{"name":"lib"}')", {}},
        {"version not text", "echo /x", R"(echo '{"dependencies":{"a":{"version":1}}}')", {}},
        {"repeated field", "echo /x", R"(echo '{"dependencies":{"a":{"version":"1","version":"2"}}}')", {}},
    };
    for (const auto& c : cases) {
        FakeTools f;
        f.npm(c.root_script, c.list_script);
        // The scripts sleep for 30 seconds and the limit is 500 ms per tool, so staying under 5
        // seconds shows that a hanging npm is cut off. The margin allows for two commands and a
        // slow machine.
        const auto start = std::chrono::steady_clock::now();
        auto found = npm::NpmCollector(no_osquery(f.bin, 500ms)).collect();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
        // A failing tool means fewer components; the collection itself still succeeds.
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(rows(found.value()), c.want) << c.name;
    }

    // No npm on PATH, or only in a relative PATH entry: nothing runs.
    FakeTools f;
    f.npm("echo /x", cat_heredoc(good));
    // This PATH names a folder that was not created, so there is no npm to find.
    auto absent = npm::NpmCollector(no_osquery(f.t.path() / "empty")).collect();
    EXPECT_TRUE(absent.value().empty());
    auto options = no_osquery(f.bin);
    // The leading colon makes an empty PATH entry, which shells read as the current directory, and
    // the relative entry leads to the folder with the working fake npm. Neither may be searched.
    options.path = ":" + fs::relative(f.bin, fs::current_path()).string();
    EXPECT_TRUE(npm::NpmCollector(options).collect().value().empty());
    // The fake records itself on every start, so this covers both attempts above.
    EXPECT_FALSE(fs::exists(f.ran));
}

// Osquery decides first. Whether npm is asked depends on osquery returning rows, not on how many
// of them turn into components.
TEST(NpmGlobal, OsqueryRowsComeFirst) {
    struct Case {
        std::string name, osquery_script;
        std::vector<Row> want;
        // Checked through the ran file, since the components alone do not tell whether npm was
        // started in vain.
        bool npm_runs;
        std::size_t warnings;
    };
    // The row without a name is dropped without the warning that a blank name gives. " c " keeps
    // its blanks, a missing version becomes "" and an empty path counts as no path.
    const std::string rows_json =
        R"([{"name":"a","version":"1.0","path":"/x/a"},{"name":"b"},{"version":"9"},{"name":" c ","version":"2","path":""}])";
    // With "blank names only" both rows are dropped with a warning each, yet npm is not asked,
    // because osquery did answer with rows. An empty answer, a failure or unreadable output does
    // lead to npm.
    const std::vector<Case> cases = {
        {"rows", cat_heredoc(rows_json), {{" c ", "2", ""}, {"a", "1.0", "/x/a"}, {"b", "", ""}}, false, 0},
        {"blank names only", cat_heredoc(R"([{"name":" ","version":"1"},{"name":"","version":"2"}])"), {}, false, 2},
        {"no rows", "echo '[]'", {{"from-npm", "1.0.0", ""}}, true, 0},
        {"fails", "exit 1", {{"from-npm", "1.0.0", ""}}, true, 0},
        {"garbage", "echo 'not json'", {{"from-npm", "1.0.0", ""}}, true, 0},
    };
    for (const auto& c : cases) {
        FakeTools f;
        // The root command fails here, so the fallback package has no path and the expected row
        // ends in "".
        f.npm("exit 1", R"(echo '{"dependencies":{"from-npm":{"version":"1.0.0"}}}')");
        write_script(f.bin / "osqueryi", c.osquery_script);
        auto options = no_osquery(f.bin);
        const std::string bin = f.bin.string();
        // The function captures its own copy of the path as a string, so it does not depend on
        // when the collector calls it.
        options.osquery = [bin] { return osquery::OsqueryClient::create_with(std::nullopt, bin); };
        LogCapture logs("warn");
        auto found = npm::NpmCollector(options).collect();
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(rows(found.value()), c.want) << c.name;
        EXPECT_EQ(fs::exists(f.ran), c.npm_runs) << c.name;
        EXPECT_EQ(logs.lines_with("dropping package with empty name from osquery results").size(), c.warnings)
            << c.name;
    }
}

TEST(YarnAndPnpmGlobal, ScanTheDirectoryTheToolPrints) {
    struct Case {
        std::string name, script;
        bool found;
    };
    TempDir t;
    const fs::path dir = t.path() / "global";
    make_pkg(dir / "node_modules" / "y", "y", "1.0.0");
    make_pkg(dir / "node_modules" / "@s" / "z", "@s/z", "2.0.0");
    make_pkg(t.path() / "target", "linked", "1.0.0");
    // The target has a good manifest, so it would be reported as "linked" if the scan followed
    // links in the global folder.
    fs::create_directory_symlink(t.path() / "target", dir / "node_modules" / "linked");
    // Surrounding blanks and an extra empty line are trimmed from the printed path. A failure
    // status discards the output even when the path is right, unlike the npm list above, which is
    // used all the same.
    const std::vector<Case> cases = {
        {"prints dir", "printf '%s\\n' '" + dir.string() + "'", true},
        {"prints with blanks", "printf '  %s \\n\\n' '" + dir.string() + "'", true},
        {"fails", "echo '" + dir.string() + "'; exit 2", false},
        {"blank", "echo", false},
        {"hangs", "sleep 30", false},
        {"missing dir", "echo /nonexistent/dir", false},
    };
    for (const auto& c : cases) {
        const fs::path bin = t.path() / ("bin-" + c.name);
        // yarn prints the directory above node_modules, pnpm node_modules itself.
        write_script(bin / "yarn", "[ \"$*\" = 'global dir' ] || exit 9\n" + c.script);
        std::string pnpm_script = c.script;
        // For the found cases pnpm gets its own script, since its answer is one level deeper. The
        // failing cases give both tools the same script.
        if (c.found) pnpm_script = "[ \"$*\" = 'root -g' ] || exit 9\necho '" + (dir / "node_modules").string() + "'";
        write_script(bin / "pnpm", pnpm_script);
        const collectors::Context options = no_osquery(bin, 500ms);
        auto yarn = collectors::yarn::YarnGlobalCollector(options).collect();
        auto pn = pnpm::PnpmGlobalCollector(options).collect();
        ASSERT_TRUE(yarn.ok() && pn.ok());
        // Both tools lead to the same node_modules, so one expectation serves both.
        const std::vector<Row> want =
            c.found ? std::vector<Row>{{"@s/z", "2.0.0", (dir / "node_modules/@s/z").string()},
                                       {"y", "1.0.0", (dir / "node_modules/y").string()}}
                    : std::vector<Row>{};
        EXPECT_EQ(rows(yarn.value()), want) << "yarn " << c.name;
        EXPECT_EQ(rows(pn.value()), want) << "pnpm " << c.name;
    }
    // The folder on this PATH does not exist, so neither tool is found and both collectors succeed
    // with nothing.
    const collectors::Context nowhere = no_osquery(t.path() / "nobin", 500ms);
    EXPECT_TRUE(collectors::yarn::YarnGlobalCollector(nowhere).collect().value().empty());
    EXPECT_TRUE(pnpm::PnpmGlobalCollector(nowhere).collect().value().empty());
}

// ---------------------------------------------------------------------------
// The "node" probe

TEST(NodeProbe, MergesTheCollectorsOfEveryHome) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path nvm = home / ".nvm" / "versions" / "node";
    // The same corepack version is placed in two Node versions and in a project, so that the probe
    // has equal packages from several trees to merge.
    make_pkg(nvm / "v18" / "lib" / "node_modules" / "corepack", "corepack", "0.20.0");
    make_pkg(nvm / "v20" / "lib" / "node_modules" / "corepack", "corepack", "0.20.0");
    make_pkg(home / "app" / "node_modules" / "corepack", "corepack", "0.20.0");
    make_pkg(home / "app" / "node_modules" / "left-pad", "left-pad", "1.3.0");

    // No package manager and no osqueryi on PATH: the global collectors find nothing.
    fs::create_directories(t.path() / "emptybin");
    auto probes = probes::build_probes(std::vector<fs::path>{home}, no_osquery(t.path() / "emptybin"), std::nullopt);
    // The probe is looked up by name, so the test does not depend on the order or the number of
    // the probes built.
    auto node = std::find_if(probes.begin(), probes.end(), [](const auto& p) { return p->name() == "node"; });
    ASSERT_NE(node, probes.end());
    auto out = (*node)->run();
    ASSERT_TRUE(out.ok());
    // The reference points into out, which has to live as long as comps is used. Another kind of
    // result would make std::get throw.
    const auto& comps = std::get<std::vector<Component>>(out.value().value);
    // Four packages on disk become two components, since the three copies of corepack share one
    // purl.
    ASSERT_EQ(comps.size(), 2u);
    // Sets drop order and repeats, so the paths are compared by place alone. The nvm trees lie
    // inside the home and can be reached by the walk as well as by the version manager's
    // collector.
    std::map<std::string, std::set<std::string>> by_purl;
    for (const auto& c : comps)
        for (const auto& p : paths_of(c)) by_purl[c.purl].insert(p);
    // All three places must survive the merge; losing one would hide an install from whoever reads
    // the paths.
    EXPECT_EQ(by_purl["pkg:npm/corepack@0.20.0"],
              (std::set<std::string>{(nvm / "v18/lib/node_modules/corepack").string(),
                                     (nvm / "v20/lib/node_modules/corepack").string(),
                                     (home / "app/node_modules/corepack").string()}));
    EXPECT_EQ(by_purl["pkg:npm/left-pad@1.3.0"], (std::set<std::string>{(home / "app/node_modules/left-pad").string()}));
}
