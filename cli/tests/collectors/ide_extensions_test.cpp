// VS Code-family IDEs and their extensions on fixture homes, with the
// product files under an injected root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "collectors/ide_extensions.hpp"
#include "probes/registry.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using collectors::Component;
using collectors::ComponentProvider;
using collectors::ComponentType;
using collectors::IdeDetails;
using collectors::IdeExtensionDetails;
namespace ide = collectors::ide_extensions;

using nimbrel_test::LogCapture;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;

namespace {

// (type, provider, namespace, name, version, purl, paths) of a component.
using Row = std::tuple<ComponentType, ComponentProvider, std::string, std::string, std::string, std::string,
                       std::vector<std::string>>;

// Every component passed in must have details, as they are dereferenced without a check. The order
// is kept, so comparisons cover it too.
std::vector<Row> rows(const std::vector<Component>& cs) {
    std::vector<Row> out;
    for (const Component& c : cs) {
        std::vector<std::string> paths;
        // get_if gives null for any other kind of details, and the std::get in the other branch
        // throws if they are not extension details either.
        if (const auto* d = std::get_if<IdeDetails>(&*c.details)) {
            paths = d->paths;
        } else {
            const auto& e = std::get<IdeExtensionDetails>(*c.details);
            // These three hold for every extension, so they are checked here and not repeated in
            // the tables. Every test that builds rows runs them, including the case without a
            // publisher, where both fields take the extension's name.
            EXPECT_EQ(e.publisher, c.namespace_);
            EXPECT_EQ(e.source, "marketplace");
            EXPECT_TRUE(e.enabled);
            paths = e.paths;
        }
        out.emplace_back(c.type, c.provider, c.namespace_, c.name, c.version, c.purl, paths);
    }
    return out;
}

constexpr auto kIde = ComponentType::Ide;
constexpr auto kExt = ComponentType::IdeExtension;
constexpr auto kVscode = ComponentProvider::Vscode;
constexpr auto kCursor = ComponentProvider::Cursor;
constexpr auto kWindsurf = ComponentProvider::Windsurf;

// Takes the text as it is, so tests can also write files that are not valid JSON.
void extension(const fs::path& dir, const std::string& package_json) { write_file(dir / "package.json", package_json); }

// Takes the root as an argument so that product files are looked up in the fixture and not on the
// machine. A fatal ASSERT cannot be used in a function that returns a value, so a failure is noted
// with EXPECT and an empty list goes back.
std::vector<Component> collect(const fs::path& home, const fs::path& root) {
    auto found = ide::IdeExtensionCollector(collectors::Context{}, home, root).collect();
    EXPECT_TRUE(found.ok());
    return found.ok() ? found.value() : std::vector<Component>{};
}

// A million arrays inside each other, properly closed. The text is valid JSON, so a reader can
// refuse it only for its depth; one that recursed once per level without a limit could run out of
// stack.
const std::string kDeep = std::string(1'000'000, '[') + std::string(1'000'000, ']');

}  // namespace

// ---------------------------------------------------------------------------
// Readers and components

TEST(ProductJson, ReadsTheVersionStrictly) {
    struct Case {
        std::string text;
        std::optional<ide::ProductJson> want;
    };
    // Unknown keys are ignored and a null version counts as absent, but a version that is a number
    // refuses the file. So do a repeated version key, anything after the object, a byte order
    // mark, a top level that is not an object and an empty file. The last case nests deeply under
    // a key that is not used, and the version before it does not save the file.
    const std::vector<Case> cases = {
        {R"({"nameShort":"Code","version":"1.86.0","commit":"abc","extensionsGallery":{}})", ide::ProductJson{"1.86.0"}},
        {R"({"version":null})", ide::ProductJson{}},
        {R"({"version":""})", ide::ProductJson{""}},
        {R"({})", ide::ProductJson{}},
        {R"({"version":1.86})", std::nullopt},
        {R"({"version":"1","version":"2"})", std::nullopt},
        {R"({"version":"1"} {})", std::nullopt},
        {"\xEF\xBB\xBF{\"version\":\"1\"}", std::nullopt},
        {R"(["1.86.0"])", std::nullopt},
        {"", std::nullopt},
        {R"({"version":"1","d":)" + kDeep + "}", std::nullopt},
    };
    // Only the start of the text is printed on a failure, since the deep case is over two million
    // characters long.
    for (const auto& c : cases) EXPECT_EQ(ide::parse_product_json(c.text), c.want) << c.text.substr(0, 60);
}

TEST(VsCodePackageJson, ReadsNameVersionAndPublisherStrictly) {
    using P = ide::VsCodePackageJson;
    struct Case {
        std::string text;
        std::optional<P> want;
    };
    // A null field reads like a missing one, and even an object with none of the three keys is
    // accepted, as P{}. Repeated keys matter only among the keys that are read: "a" twice inside
    // "contributes" passes, while "name" twice refuses the file. A field of the wrong type, a
    // stray bracket at the end or a byte that is not UTF-8 refuses it as well.
    const std::vector<Case> cases = {
        {R"({"name":"python","displayName":"Python","version":"2024.0.1","publisher":"ms-python","engines":{"vscode":"^1.80.0"}})",
         P{"python", "2024.0.1", "ms-python"}},
        {R"({"name":"x","version":null,"publisher":null})", P{"x", std::nullopt, std::nullopt}},
        {R"({"contributes":{"a":1,"a":2}})", P{}},
        {R"({"name":"x","name":"y"})", std::nullopt},
        {R"({"name":"x","publisher":{"id":"p"}})", std::nullopt},
        {R"({"name":"x","version":2})", std::nullopt},
        {R"({"name":"x"}])", std::nullopt},
        {"\xEF\xBB\xBF{\"name\":\"x\"}", std::nullopt},
        {"{\"name\":\"\xff\"}", std::nullopt},
        {"[]", std::nullopt},
        {R"({"name":"x","d":)" + kDeep + "}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ide::parse_vscode_package_json(c.text), c.want) << c.text.substr(0, 60);
}

TEST(IdeComponents, NamespacesAndPackageUrls) {
    // The display name serves as both namespace and name, and its space becomes %20 in the URL.
    // The identifier "vscode-insiders" stays in the URL, while the provider is plain Vscode.
    EXPECT_EQ(rows({ide::ide_component("vscode-insiders", "VSCode Insiders", "1.87.0-insider", {"/h/x"})}),
              (std::vector<Row>{{kIde, kVscode, "VSCode Insiders", "VSCode Insiders", "1.87.0-insider",
                                 "pkg:generic/vscode-insiders/VSCode%20Insiders@1.87.0-insider", {"/h/x"}}}));
    // An empty version also drops the "@" from the URL.
    EXPECT_EQ(rows({ide::ide_component("cursor", "Cursor", "", {"/h/c"})}),
              (std::vector<Row>{{kIde, kCursor, "Cursor", "Cursor", "", "pkg:generic/cursor/Cursor", {"/h/c"}}}));
    // The URL of an extension does not mention the IDE. The same extension in two IDEs therefore
    // has one URL, which is what lets the probe merge them.
    EXPECT_EQ(rows({ide::extension_component("windsurf", "ms-python", "python", "2024.0.1", "/e")}),
              (std::vector<Row>{{kExt, kWindsurf, "ms-python", "python", "2024.0.1",
                                 "pkg:vscode-extension/ms-python/python@2024.0.1", {"/e"}}}));
    // Without a publisher the extension's name stands in as namespace, but the URL has the name
    // just once: "pkg:vscode-extension/solo", not "solo/solo".
    EXPECT_EQ(rows({ide::extension_component("vscode-server", "", "solo", "", "/e")}),
              (std::vector<Row>{{kExt, kVscode, "solo", "solo", "", "pkg:vscode-extension/solo", {"/e"}}}));
    // The first object has no "version" key because its version is empty; the second has one.
    EXPECT_EQ(collectors::components_to_json_text({ide::ide_component("vscode", "VSCode", "", {"/h/.vscode/extensions"}),
                                                   ide::extension_component("vscode", "p", "n", "1", "/e")}),
              R"([{"type":"ide","provider":"vscode","namespace":"VSCode","name":"VSCode","purl":"pkg:generic/vscode/VSCode",)"
              R"("details":{"type":"ide","paths":["/h/.vscode/extensions"]}},)"
              R"({"type":"ide_extension","provider":"vscode","namespace":"p","name":"n","version":"1",)"
              R"("purl":"pkg:vscode-extension/p/n@1","details":{"type":"ide_extension","publisher":"p",)"
              R"("source":"marketplace","enabled":true,"paths":["/e"]}}])");
    // Every identifier of both tables names a provider.
    for (const auto& row : ide::kDesktopIdes) EXPECT_TRUE(collectors::provider_from_raw(row.identifier));
    // An identifier without a provider would leave ide_component or extension_component with
    // nothing to report for that row.
    for (const auto& row : ide::kRemoteServers) EXPECT_TRUE(collectors::provider_from_raw(row.identifier));
}

// ---------------------------------------------------------------------------
// The collector

TEST(IdeExtensionCollector, IdesVersionsAndExtensionsOfAHome) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path root = t.path() / "root";
    write_file(root / "usr/share/code/resources/app/product.json", R"({"nameShort":"Code","version":"1.86.0"})");
    // A second place for the same IDE with another version. The expected row says 1.86.0, so the
    // candidate under usr/share/code must win and 0.0.1 must not show up.
    write_file(root / "opt/visual-studio-code/resources/app/product.json", R"({"version":"0.0.1"})");
    // The first candidate has an empty version: the second one gives it.
    write_file(root / "opt/Cursor/resources/app/product.json", R"({"version":""})");
    write_file(root / "usr/share/cursor/resources/app/product.json", R"({"version":"0.42.3"})");
    // Windsurf's product files cannot be used.
    write_file(root / "opt/Windsurf/resources/app/product.json", R"({"version":"1","version":"1"})");
    write_file(root / "usr/share/windsurf/resources/app/product.json", "not json");
    write_file(root / "usr/share/code-insiders/resources/app/product.json", R"({"version":"1.87.0-insider"})");

    const fs::path vs = home / ".vscode/extensions";
    extension(vs / "ms-python.python-2024.0.1",
              R"({"name":"python","displayName":"Python","publisher":"ms-python","version":"2024.0.1"})");
    // This one and the next, from the publishers "ms-vscode" and "vscode", are missing from the
    // expected rows: the collector leaves them out.
    extension(vs / "ms-vscode.cpptools-1.0.0", R"({"name":"cpptools","publisher":"ms-vscode","version":"1.0.0"})");
    extension(vs / "vscode.builtin-1.0.0", R"({"name":"builtin","publisher":"vscode","version":"1.0.0"})");
    // Kept, although the folder name starts with "ms-vscode" and the publisher differs from a
    // skipped one only in case. The choice goes by the publisher in package.json, compared with
    // case.
    extension(vs / "ms-vscode-upper-1.0.0", R"({"name":"remote","publisher":"MS-VSCode","version":"1.0.0"})");
    // No publisher, so the row below has "solo" as its namespace too.
    extension(vs / "solo-0.1.0", R"({"name":"solo","version":"0.1.0"})");
    // An empty name is still a name: this is reported, with a URL that ends in "p/". The next
    // folder has no name key and is passed over.
    extension(vs / "blank-name", R"({"name":"","publisher":"p"})");
    extension(vs / "no-name", R"({"publisher":"p","version":"1"})");
    // The comma before the closing brace makes this invalid JSON, and the next file repeats a key.
    // Neither folder may appear in the result.
    extension(vs / "bad-json", R"({"name":"bad",})");
    extension(vs / "dup-key", R"({"name":"dup","name":"dup"})");
    fs::create_directories(vs / "no-package");
    // Plain files beside the extension folders; they must not be taken for extensions.
    write_file(vs / "extensions.json", "[]");
    write_file(vs / ".obsolete", "{}");
    // An extension folder reached through a link is read.
    extension(t.path() / "elsewhere/linked-1.0", R"({"name":"linked","publisher":"pub","version":"1.0"})");
    // The expected path is that of the link inside the extensions folder, not of the folder it
    // points to.
    fs::create_directory_symlink(t.path() / "elsewhere/linked-1.0", vs / "pub.linked-1.0");

    extension(home / ".cursor/extensions/ms-python.python-2024.0.1",
              R"({"name":"python","publisher":"ms-python","version":"2024.0.1"})");
    // Without any extension the IDE itself is still reported.
    fs::create_directories(home / ".windsurf/extensions");
    extension(home / ".vscode-insiders/extensions/a.b-1", R"({"name":"b","publisher":"a","version":"1"})");
    // The same extension as in the Insiders folder above. Both are expected, each with its own
    // path, because the collector drops repeats only within one extensions folder.
    extension(home / ".vscode-server/extensions/a.b-1", R"({"name":"b","publisher":"a","version":"1"})");
    // A regular file counts as an extensions folder, without extensions.
    write_file(home / ".vscode-remote-containers/extensions", "");
    // Other folders are not IDEs of the tables.
    extension(home / ".vscode-oss/extensions/a.b-1", R"({"name":"b","publisher":"a","version":"1"})");

    // Captures from the lowest level up, so the unusable files above may not cause even a trace
    // line.
    LogCapture logs("trace");
    const std::vector<Component> found = collect(home, root);
    EXPECT_TRUE(logs.lines().empty()) << logs.text();

    const std::string h = home.string();
    // The extensions of one folder come in listing order.
    std::vector<Row> vs_exts;
    // The order of a directory listing is up to the file system, so it cannot be written down in a
    // table. The test walks the unchanged folder again and relies on getting the same order as the
    // collector. Names without a branch here are those that must be missing from the result.
    for (const auto& e : fs::directory_iterator(vs)) {
        const std::string name = e.path().filename().string();
        const std::string p = (vs / name).string();
        if (name == "ms-python.python-2024.0.1") {
            vs_exts.push_back({kExt, kVscode, "ms-python", "python", "2024.0.1",
                               "pkg:vscode-extension/ms-python/python@2024.0.1", {p}});
        } else if (name == "ms-vscode-upper-1.0.0") {
            vs_exts.push_back({kExt, kVscode, "MS-VSCode", "remote", "1.0.0",
                               "pkg:vscode-extension/MS-VSCode/remote@1.0.0", {p}});
        } else if (name == "solo-0.1.0") {
            vs_exts.push_back({kExt, kVscode, "solo", "solo", "0.1.0", "pkg:vscode-extension/solo@0.1.0", {p}});
        } else if (name == "blank-name") {
            vs_exts.push_back({kExt, kVscode, "p", "", "", "pkg:vscode-extension/p/", {p}});
        } else if (name == "pub.linked-1.0") {
            vs_exts.push_back({kExt, kVscode, "pub", "linked", "1.0", "pkg:vscode-extension/pub/linked@1.0", {p}});
        }
    }
    // Each IDE comes right before its own extensions, so the VS Code row goes in ahead of the rows
    // built from the listing.
    std::vector<Row> want = {{kIde, kVscode, "VSCode", "VSCode", "1.86.0", "pkg:generic/vscode/VSCode@1.86.0",
                              {h + "/.vscode/extensions"}}};
    want.insert(want.end(), vs_exts.begin(), vs_exts.end());
    // The remaining folders hold at most one extension each, so their order is known without a
    // listing. The IDEs follow in a fixed order that does not depend on the order in which the
    // fixture was written.
    const std::vector<Row> rest = {
        {kIde, kCursor, "Cursor", "Cursor", "0.42.3", "pkg:generic/cursor/Cursor@0.42.3", {h + "/.cursor/extensions"}},
        {kExt, kCursor, "ms-python", "python", "2024.0.1", "pkg:vscode-extension/ms-python/python@2024.0.1",
         {h + "/.cursor/extensions/ms-python.python-2024.0.1"}},
        {kIde, kWindsurf, "Windsurf", "Windsurf", "", "pkg:generic/windsurf/Windsurf", {h + "/.windsurf/extensions"}},
        {kIde, kVscode, "VSCode Insiders", "VSCode Insiders", "1.87.0-insider",
         "pkg:generic/vscode-insiders/VSCode%20Insiders@1.87.0-insider", {h + "/.vscode-insiders/extensions"}},
        {kExt, kVscode, "a", "b", "1", "pkg:vscode-extension/a/b@1", {h + "/.vscode-insiders/extensions/a.b-1"}},
        // A remote server never has a version.
        {kIde, kVscode, "VSCode-Server", "VSCode-Server", "", "pkg:generic/vscode-server/VSCode-Server",
         {h + "/.vscode-server/extensions"}},
        {kExt, kVscode, "a", "b", "1", "pkg:vscode-extension/a/b@1", {h + "/.vscode-server/extensions/a.b-1"}},
        {kIde, kVscode, "VSCode-Remote-Containers", "VSCode-Remote-Containers", "",
         "pkg:generic/vscode-remote-containers/VSCode-Remote-Containers", {h + "/.vscode-remote-containers/extensions"}},
    };
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(rows(found), want);
}

TEST(IdeExtensionCollector, TheFirstListedCopyOfAnExtensionIsReported) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path vs = home / ".vscode/extensions";
    // Two versions of one extension, then two others that share only its name: one without a
    // publisher and one from another publisher.
    extension(vs / "pub.tool-1.0.0", R"({"name":"tool","publisher":"pub","version":"1.0.0"})");
    extension(vs / "pub.tool-2.0.0", R"({"name":"tool","publisher":"pub","version":"2.0.0"})");
    extension(vs / "tool-3", R"({"name":"tool","version":"3"})");
    extension(vs / "other.tool-1", R"({"name":"tool","publisher":"other","version":"1"})");
    // This root does not exist, so no product file gives a version.
    const std::vector<Component> found = collect(home, t.path() / "noroot");
    // The IDE and three extensions: the two copies of pub.tool count as one, while a different or
    // absent publisher makes a separate extension.
    ASSERT_EQ(found.size(), 4u);
    std::string first_pub;
    for (const auto& e : fs::directory_iterator(vs)) {
        const std::string name = e.path().filename().string();
        // Finds which copy the file system lists first, since that is the one the collector keeps.
        if (name.starts_with("pub.tool-")) {
            first_pub = name;
            break;
        }
    }
    std::vector<std::string> versions;
    for (const Component& c : found) {
        if (c.namespace_ == "pub") versions.push_back(c.version);
    }
    // Exactly one version, and not necessarily the newer one: if the listing starts with
    // pub.tool-1.0.0, then 1.0.0 is reported.
    EXPECT_EQ(versions, (std::vector<std::string>{first_pub == "pub.tool-1.0.0" ? "1.0.0" : "2.0.0"}));
    EXPECT_EQ(found[0].type, ComponentType::Ide);
    EXPECT_EQ(found[0].version, "");
}

TEST(IdeExtensionCollector, BadFilesArePassedOver) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path root = t.path() / "root";
    const fs::path vs = home / ".vscode/extensions";
    fs::create_directories(vs / "fifo");
    // A plain open of a FIFO for reading waits until someone opens it for writing. Nobody does
    // here, so a collector that opened it that way would hang.
    ASSERT_EQ(::mkfifo((vs / "fifo/package.json").c_str(), 0644), 0);
    fs::create_directories(vs / "zero");
    // A file that never ends: reading it to the end would not finish, and its size says nothing
    // useful.
    fs::create_symlink("/dev/zero", vs / "zero/package.json");
    extension(vs / "deep", R"({"name":"deep","d":)" + kDeep + "}");
    extension(vs / "bom", "\xEF\xBB\xBF{\"name\":\"bom\"}");
    extension(vs / "good", R"({"name":"good","publisher":"p","version":"1"})");
    // The byte 0xff makes the folder name invalid as UTF-8. The file system must accept such a
    // name for this test to work, as common Linux ones do.
    fs::create_directories(vs / std::string("not-utf8-\xff"));
    extension(vs / std::string("not-utf8-\xff"), R"({"name":"odd","publisher":"p","version":"1"})");
    fs::create_directories(root / "usr/share/code/resources/app");
    // The same two traps for the product files. Both VS Code candidates are now unusable, so the
    // IDE has to come out without a version.
    ASSERT_EQ(::mkfifo((root / "usr/share/code/resources/app/product.json").c_str(), 0644), 0);
    fs::create_directories(root / "opt/visual-studio-code/resources/app");
    fs::create_symlink("/dev/zero", root / "opt/visual-studio-code/resources/app/product.json");

    const auto start = std::chrono::steady_clock::now();
    const std::vector<Component> found = collect(home, root);
    // Much longer than the collector needs, since the point is only that it ends at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::vector<std::string> names;
    for (const Component& c : found) names.push_back(c.name + "|" + c.version + "|" + c.purl);
    // Sorted because the listing order of the two remaining extensions is not known.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"VSCode||pkg:generic/vscode/VSCode",
                                               "good|1|pkg:vscode-extension/p/good@1",
                                               "odd|1|pkg:vscode-extension/p/odd@1"}));
    for (const Component& c : found) {
        if (c.name == "odd") {
            // The path is turned into valid UTF-8, with U+FFFD in place of the bad byte. The
            // folder itself was read under its real name, so the reported path is for display and
            // does not name it byte for byte.
            EXPECT_EQ(std::get<IdeExtensionDetails>(*c.details).paths,
                      (std::vector<std::string>{vs.string() + "/not-utf8-\uFFFD"}));
        }
    }
    // The root still has its product entries, but without an extensions folder in the home no IDE
    // is reported.
    EXPECT_TRUE(collect(t.path() / "nohome", root).empty());
}

// ---------------------------------------------------------------------------
// The "ide_extensions" probe

TEST(IdeExtensionsProbe, MergesTheHomesByPackageUrlWithTheSystemRoot) {
    TempDir t;
    const fs::path root = t.path() / "root";
    // Both homes read this one version, so their VS Code components have the same URL and can
    // merge.
    write_file(root / "usr/share/code/resources/app/product.json", R"({"version":"1.86.0"})");
    const fs::path a = t.path() / "a";
    const fs::path b = t.path() / "b";
    extension(a / ".vscode/extensions/p.x-1", R"({"name":"x","publisher":"p","version":"1"})");
    extension(a / ".cursor/extensions/p.x-1", R"({"name":"x","publisher":"p","version":"1"})");
    extension(b / ".vscode/extensions/p.x-1", R"({"name":"x","publisher":"p","version":"1"})");
    collectors::Context context;
    // Probes take the root from the context, whereas collect() above passes it to the collector
    // directly.
    context.system_root = root;
    auto probes = probes::build_probes(std::vector<fs::path>{a, b}, context, std::nullopt);
    auto it = std::find_if(probes.begin(), probes.end(), [](const auto& p) { return p->name() == "ide_extensions"; });
    ASSERT_NE(it, probes.end());
    auto out = (*it)->run();
    ASSERT_TRUE(out.ok());
    const auto& comps = std::get<std::vector<Component>>(out.value().value);
    // Merged components stay where they were first seen. The extension's three copies become one,
    // with the provider of the first, Vscode, although one copy belongs to Cursor. The paths
    // follow the order of reading: home a with VS Code, home a with Cursor, then home b. Cursor
    // has no version because the root has no product file for it.
    EXPECT_EQ(rows(comps),
              (std::vector<Row>{
                  {kIde, kVscode, "VSCode", "VSCode", "1.86.0", "pkg:generic/vscode/VSCode@1.86.0",
                   {a.string() + "/.vscode/extensions", b.string() + "/.vscode/extensions"}},
                  {kExt, kVscode, "p", "x", "1", "pkg:vscode-extension/p/x@1",
                   {a.string() + "/.vscode/extensions/p.x-1", a.string() + "/.cursor/extensions/p.x-1",
                    b.string() + "/.vscode/extensions/p.x-1"}},
                  {kIde, kCursor, "Cursor", "Cursor", "", "pkg:generic/cursor/Cursor", {a.string() + "/.cursor/extensions"}},
              }));
}

// ---------------------------------------------------------------------------
// Reading homes safely

TEST(IdeHomeReading, FilesAboveTheCapAreUnreadable) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path vs = home / ".vscode/extensions";
    const std::string text = R"({"name":"x","publisher":"p","version":"1"})";
    // Spaces fill the file up to exactly the cap, and white space after the object is valid JSON,
    // so only the size is under test. A file of just that size must still be read.
    extension(vs / "at-cap", text + std::string(utils::kHomeFileCap - text.size(), ' '));
    // The object is 42 bytes long, so this file is 42 bytes above the cap. Its name differs from
    // the other one, or it could be missing simply as a second copy of "x".
    extension(vs / "over-cap", R"({"name":"y","publisher":"p","version":"1"})" + std::string(utils::kHomeFileCap, ' '));
    std::vector<std::string> names;
    for (const Component& c : collect(home, t.path() / "root")) names.push_back(c.name);
    // No sorting is needed: the IDE comes first and just one extension is left.
    EXPECT_EQ(names, (std::vector<std::string>{"VSCode", "x"}));
}

TEST(IdeHomeReading, AsRootAHomeIsReadWithItsOwnersRights) {
    // Changing the owner of files, and reading as another user, both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read a home as its owner";
    TempDir t;
    // Other users must be able to pass through the temporary folder, or user 65534 could not reach
    // the home at all and the first check would fail for the wrong reason.
    fs::permissions(t.path(), fs::perms(0755));
    extension(t.path() / "secret/ext", R"({"name":"root-only","publisher":"p","version":"1"})");
    // Owned by root and closed to everyone else, so user 65534 cannot enter it. It is also outside
    // the home, so the change of owner below leaves it alone.
    fs::permissions(t.path() / "secret", fs::perms(0700));
    const fs::path home = t.path() / "home";
    extension(home / ".vscode/extensions/p.mine-1", R"({"name":"mine","publisher":"p","version":"1"})");
    // A link in the home that leads into the closed folder. Whoever reads it as root gets
    // "root-only"; its owner gets nothing.
    fs::create_directory_symlink(t.path() / "secret/ext", home / ".vscode/extensions/p.planted-1");
    // The home itself needs its own call, because the iterator below yields only what is inside
    // it.
    ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
    // lchown changes the link and not what it points to, and the iterator does not follow
    // directory links by default. Both are needed for the closed folder to stay root's.
    for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);

    // Goes through the probe, since that is where a Home with an owner is accepted. The names are
    // sorted, as the listing order is not known.
    auto names = [](const std::vector<collectors::Home>& homes) {
        auto probes = probes::build_probes(homes, collectors::Context{}, std::nullopt);
        auto it = std::find_if(probes.begin(), probes.end(), [](const auto& p) { return p->name() == "ide_extensions"; });
        auto out = (*it)->run();
        std::vector<std::string> found;
        for (const Component& c : std::get<std::vector<Component>>(out.value().value)) found.push_back(c.name);
        std::sort(found.begin(), found.end());
        return found;
    };
    // With an owner given, the home is read with the rights of 65534, so the linked extension
    // cannot be read and is left out.
    EXPECT_EQ(names({collectors::Home(home, utils::Owner{65534, 65534, {65534}})}),
              (std::vector<std::string>{"VSCode", "mine"}));
    // The same files without an owner are read with the rights of the process, which is root, and
    // the linked extension appears. This shows that the difference above comes from the owner and
    // not from a broken link or file.
    EXPECT_EQ(names({collectors::Home(home)}), (std::vector<std::string>{"VSCode", "mine", "root-only"}));
}
