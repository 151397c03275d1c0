// Browser extensions: the readers of manifests, messages and Firefox's
// add-on database, the version-folder order, and the collector on fixture
// homes in the browsers' own layouts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectors/browser_extensions.hpp"
#include "probes/registry.hpp"
#include "utils/process.hpp"
#include "utils/purl.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using collectors::BrowserExtensionDetails;
using collectors::Component;
namespace bx = collectors::browser_extensions;

using nimbrel_test::LogCapture;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;

namespace {

// (namespace, name, version, purl, paths) of a component.
using Row = std::tuple<std::string, std::string, std::string, std::string, std::vector<std::string>>;

// Turns components into tuples that can be compared and sorted, and checks on the way what all
// browser extensions share. The reported details have to be present and of the browser kind,
// because they are dereferenced and read before the first check.
std::vector<Row> rows(const std::vector<Component>& cs) {
    std::vector<Row> out;
    for (const Component& c : cs) {
        const auto& d = std::get<BrowserExtensionDetails>(*c.details);
        EXPECT_TRUE(d.enabled) << c.name;
        EXPECT_EQ(c.type, collectors::ComponentType::BrowserExtension);
        // The provider has to be the one the namespace text maps to, so the two fields cannot
        // drift apart unnoticed.
        EXPECT_EQ(c.provider, collectors::provider_from_raw(c.namespace_));
        out.emplace_back(c.namespace_, c.name, c.version, c.purl, d.paths);
    }
    return out;
}

// Runs the collector on one home with a default context. A failed result is recorded as a test
// failure and returned as an empty list, so the caller's comparison still runs without reading a
// value that is not there.
std::vector<Component> collect(const fs::path& home) {
    auto found = bx::BrowserExtensionCollector(collectors::Context{}, home).collect();
    EXPECT_TRUE(found.ok());
    return found.ok() ? found.value() : std::vector<Component>{};
}

// One million arrays nested in each other, two million bytes in all. It is well-formed JSON, so a
// text that holds it under an unread member is refused for its depth and not for its syntax. A
// parser that recursed once per level could exhaust the stack here.
const std::string kDeep = std::string(1'000'000, '[') + std::string(1'000'000, ']');

}  // namespace

// ---------------------------------------------------------------------------
// Records and version folders

TEST(ExtensionPurl, FollowsTheBrowserTable) {
    // A missing version and an empty one differ: without a version the purl has no "@", while an
    // empty version leaves a trailing "@". In the id, "@" and braces are escaped; in the version
    // the space is escaped but the slash is kept, so "2.0 beta/1" becomes "2.0%20beta/1".
    struct Case {
        std::string type, browser, id;
        std::optional<std::string> version;
        std::string want;
    };
    const Case cases[] = {
        {"chrome-extension", "chrome", "abcdefghijklmnop", "1.2.3", "pkg:chrome-extension/abcdefghijklmnop@1.2.3"},
        {"browser-extension", "edge", "abc", "1.0", "pkg:browser-extension/edge/abc@1.0"},
        {"browser-extension", "brave", "abc", "1.0", "pkg:browser-extension/brave/abc@1.0"},
        {"browser-extension", "firefox", "addon@example.com", std::nullopt,
         "pkg:browser-extension/firefox/addon%40example.com"},
        {"browser-extension", "firefox", "{ec8030f7-c20a-464f-9b0e-13a3a9e97384}", "2.0 beta/1",
         "pkg:browser-extension/firefox/%7Bec8030f7-c20a-464f-9b0e-13a3a9e97384%7D@2.0%20beta/1"},
        {"chrome-extension", "chrome", "abc", "", "pkg:chrome-extension/abc@"},
        {"chrome-extension", "chrome", "caf\xEF\xBF\xBD", "1", "pkg:chrome-extension/caf%EF%BF%BD@1"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> v;
        // The view points into the case's own string, which lives as long as the table.
        if (c.version) v = *c.version;
        EXPECT_EQ(bx::build_extension_purl(c.type, c.browser, c.id, v), c.want) << c.id;
    }
    // Every row of the table names a provider.
    for (const auto& b : bx::kBrowsers) EXPECT_TRUE(collectors::provider_from_raw(b.name)) << b.name;
}

// Names compare first as lists of numbers, and a list that is the start of another sorts before
// it: "1.2" is (1, 2) and "1.2.0" is (1, 2, 0). Equal lists are decided by bytes, so "01.0" comes
// before "1.0". A segment that is no number is left out, which puts "1.0\xff", the list (1),
// before "1.0", the list (1, 0). The plus in "+1.2" does not cost the 1: the list (2) would sort
// after (1, 3).
TEST(VersionDirCmp, OrdersNumericallyThenByBytes) {
    // Each pair: a < b.
    const std::pair<std::string, std::string> less[] = {
        {"9.9.9_0", "10.0.0_0"},
        {"1.0.0_0", "1.0.0_1"},
        {"1.9.9_0", "1.10.0_0"},
        {"1.2.3_0", "1.10.0_0"},
        {"1.2", "1.2.0"},
        {"1.2.0", "1.2.0_0"},
        {"abc", "abd"},
        {"ab", "abc"},
        {"", "a"},
        {"2.0b3", "2.1"},
        {"1-2", "1.3"},
        {"+1.2", "1.3"},
        // A segment beyond 64 bits is dropped: this compares as the list (1).
        {"1", "99999999999999999999.1"},
        {"18446744073709551614", "18446744073709551615"},
        // Bytes compare as unsigned values.
        {"a\x7f", "a\xff"},
        {"1.0\xff", "1.0"},
        {"01.0", "1.0"},
    };
    for (const auto& [a, b] : less) {
        // Tested in both directions, since a comparison that is wrong when its arguments are
        // swapped would make the choice of the newest folder depend on the listing order.
        EXPECT_EQ(bx::version_dir_cmp(a, b), std::strong_ordering::less) << a << " < " << b;
        EXPECT_EQ(bx::version_dir_cmp(b, a), std::strong_ordering::greater) << b << " > " << a;
    }
    // Equality must hold for the empty name and for a byte that is not UTF-8 as well.
    for (const std::string s : {"", "1.2.3_0", "x", "\xff"}) {
        EXPECT_EQ(bx::version_dir_cmp(s, s), std::strong_ordering::equal);
    }
    // As numbers, 10 beats 9 and 2 in the second place. As text "1.9.0_0" would win.
    EXPECT_EQ(bx::newest_version_dir({"1.2.3_0", "1.10.0_0", "1.9.0_0"}), "1.10.0_0");
    // A name without numbers is still chosen when it is alone, so the choice does not prove that
    // the entry is a version folder. An empty list gives no name.
    EXPECT_EQ(bx::newest_version_dir({"manifest.json"}), "manifest.json");
    EXPECT_EQ(bx::newest_version_dir({}), std::nullopt);
}

// The first sighting of an id fixes its name and version, and later ones just add their path.
// merge_path answers false for an unknown id, which tells the caller that the extension has to be
// added first.
TEST(ExtensionList, MergesPathsOfAnIdKnownInTheBrowser) {
    bx::ExtensionList list(bx::kBrowsers[0]);
    EXPECT_FALSE(list.merge_path("id", "/a"));
    list.add("id", "Name", "1.0", "1.0", "/a");
    EXPECT_TRUE(list.merge_path("id", "/b"));
    // The path is already there, so the id counts as known but the path is not stored twice: the
    // result below lists "/a" and "/b" once each, in the order they came.
    EXPECT_TRUE(list.merge_path("id", "/a"));
    ASSERT_EQ(list.components().size(), 1u);
    EXPECT_EQ(rows(list.components()),
              (std::vector<Row>{{"chrome", "Name", "1.0", "pkg:chrome-extension/id@1.0", {"/a", "/b"}}}));
    EXPECT_EQ(collectors::components_to_json_text(list.components()),
              R"([{"type":"browser_extension","provider":"chrome","namespace":"chrome","name":"Name","version":"1.0",)"
              R"("purl":"pkg:chrome-extension/id@1.0","details":{"type":"browser_extension","enabled":true,)"
              R"("paths":["/a","/b"]}}])");
}

// ---------------------------------------------------------------------------
// Chromium manifests and messages

TEST(ChromiumManifest, ReadsThreeMembersStrictly) {
    using M = bx::ChromiumManifest;
    // No value in `want` means that the whole manifest is refused. This is different from an
    // accepted manifest with empty members, which is what `M{}` stands for.
    struct Case {
        std::string text;
        std::optional<M> want;
    };
    // A null member counts as absent, but a member of another type refuses the manifest, and so
    // does a repeated one, even though its first value was usable. Text after the object, a byte
    // order mark and bytes that are not UTF-8 also refuse it.
    const std::vector<Case> cases = {
        {R"({"name":"A","version":"1.0","default_locale":"fr","manifest_version":3,"icons":{"16":"a.png"}})",
         M{"A", "1.0", "fr"}},
        {R"({"name":null,"version":null,"default_locale":null})", M{}},
        {R"({})", M{}},
        {R"( {"version":""} )" "\n", M{std::nullopt, "", std::nullopt}},
        // Members that are not read may repeat.
        {R"({"version":"1","permissions":[],"permissions":[]})", M{std::nullopt, "1", std::nullopt}},
        {R"({"version":1})", std::nullopt},
        {R"({"name":["A"],"version":"1"})", std::nullopt},
        {R"({"default_locale":true,"version":"1"})", std::nullopt},
        {R"({"version":"1","version":"2"})", std::nullopt},
        {R"({"name":"a","name":"a","version":"1"})", std::nullopt},
        {R"({"version":"1"} x)", std::nullopt},
        {R"({"version":"1"}{})", std::nullopt},
        {"\xEF\xBB\xBF{\"version\":\"1\"}", std::nullopt},
        {"{\"version\":\"1\xff\"}", std::nullopt},
        {R"(["A","1"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"({"version":"1","deep":)" + kDeep + "}", std::nullopt},
    };
    // The failure message is cut to 60 characters because one text is more than two million bytes
    // long.
    for (const auto& c : cases) EXPECT_EQ(bx::parse_chromium_manifest(c.text), c.want) << c.text.substr(0, 60);
}

// A name such as "__MSG_appName__" refers to an entry in a messages file. The key is found by
// stripping the marks and lower-casing the rest, and the lookup then compares it with the entry
// names regardless of case.
TEST(ChromiumMessages, KeysAndLookup) {
    EXPECT_EQ(bx::message_key("__MSG_appName__"), "appname");
    // The opening mark is stripped as often as it occurs: "__MSG___MSG_App__Name____" loses it
    // twice, then the underscores at its end, which leaves "App__Name". The double underscore
    // inside the name stays.
    EXPECT_EQ(bx::message_key("__MSG___MSG_App__Name____"), "app__name");
    EXPECT_EQ(bx::message_key("__MSG_"), "");
    // Lower-casing goes beyond ASCII, or entries with names like this one could not match.
    EXPECT_EQ(bx::message_key("__MSG_ÄPFEL__"), "äpfel");
    EXPECT_TRUE(bx::is_message_reference("__MSG_x__"));
    // The mark is case-sensitive and must stand at the very start. Other text is a plain name,
    // shown as it is.
    EXPECT_FALSE(bx::is_message_reference("__msg_x__"));
    EXPECT_FALSE(bx::is_message_reference(" __MSG_x__"));

    // The key is passed in lower case, the form message_key produces. A lookup without a result
    // covers both a text that cannot be used and an entry without a usable message.
    struct Case {
        std::string text, key;
        std::optional<std::string> want;
    };
    // An empty message is a result, not a miss. Repeated names are accepted here, unlike in a
    // manifest: with "first" and "second" under the same name the lookup gives "second". Names
    // that differ just in case are separate entries, and the first of them decides.
    const std::vector<Case> cases = {
        {R"({"appName":{"message":"My App","description":"d"}})", "appname", "My App"},
        {R"({"APPNAME":{"message":"Upper"}})", "appname", "Upper"},
        {R"({"other":{"message":"x"},"AppName":{"message":"$1 with placeholder","placeholders":{}}})", "appname",
         "$1 with placeholder"},
        {R"({"appName":{"message":""}})", "appname", ""},
        {R"({"ÄPFEL":{"message":"Apfel"}})", "äpfel", "Apfel"},
        // The first matching entry decides, even when it has no message.
        {R"({"appName":{"description":"no message"},"APPNAME":{"message":"later"}})", "appname", std::nullopt},
        {R"({"appName":{"message":7}})", "appname", std::nullopt},
        {R"({"appName":"flat"})", "appname", std::nullopt},
        {R"({"other":{"message":"x"}})", "appname", std::nullopt},
        // A name given twice keeps its last value.
        {R"({"appName":{"message":"first"},"appName":{"message":"second"}})", "appname", "second"},
        {"\xEF\xBB\xBF{\"appName\":{\"message\":\"bom\"}}", "appname", std::nullopt},
        {"{\"appName\":{\"message\":\"\xff\"}}", "appname", std::nullopt},
        {R"([{"appName":{"message":"x"}}])", "appname", std::nullopt},
        {"{\"appName\":{\"message\":\"x\"}} trailing", "appname", std::nullopt},
        {R"({"appName":{"message":"x"},"deep":)" + kDeep + "}", "appname", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bx::lookup_message(c.text, c.key), c.want) << c.text.substr(0, 60);
}

// The reader stands in for the messages files and notes each locale it is asked for, so the test
// can tell which names cause a file to be read at all.
TEST(ChromiumMessages, DisplayNameFallsBackToTheId) {
    std::vector<std::string> asked;
    const std::string messages = R"({"appName":{"message":"Localised"}})";
    auto reader = [&](const std::string& locale) -> std::optional<std::string> {
        asked.push_back(locale);
        if (locale == "missing") return std::nullopt;
        return messages;
    };
    using M = bx::ChromiumManifest;
    // A plain name is used as it stands, and a missing one becomes the id.
    EXPECT_EQ(bx::chromium_display_name(M{"Plain", "1", std::nullopt}, "id", reader), "Plain");
    EXPECT_EQ(bx::chromium_display_name(M{std::nullopt, "1", std::nullopt}, "id", reader), "id");
    EXPECT_EQ(bx::chromium_display_name(M{"__msg_appName__", "1", std::nullopt}, "id", reader), "__msg_appName__");
    // Has to stand before the next calls: it proves that the three names above were settled
    // without asking for any messages.
    EXPECT_TRUE(asked.empty());
    // With no default locale in the manifest, the reader is asked for "en", as the list at the end
    // shows.
    EXPECT_EQ(bx::chromium_display_name(M{"__MSG_appName__", "1", std::nullopt}, "id", reader), "Localised");
    EXPECT_EQ(bx::chromium_display_name(M{"__MSG_APPNAME__", "1", "fr"}, "id", reader), "Localised");
    // The messages are there but lack this key, and in the next line the messages are missing.
    // Both end at the id, so the raw reference is not shown as a name.
    EXPECT_EQ(bx::chromium_display_name(M{"__MSG_other__", "1", "de"}, "id", reader), "id");
    EXPECT_EQ(bx::chromium_display_name(M{"__MSG_appName__", "1", "missing"}, "id", reader), "id");
    // One request per reference: when a locale has no messages or lacks the key, no second locale
    // is tried.
    EXPECT_EQ(asked, (std::vector<std::string>{"en", "fr", "de", "missing"}));
}

// ---------------------------------------------------------------------------
// Firefox's add-on database

TEST(FirefoxExtensions, ReadsAddonsStrictly) {
    using A = bx::FirefoxAddon;
    // An empty list and no value are different outcomes: the first is a valid database without
    // add-ons, the second a database that is refused.
    struct Case {
        std::string text;
        std::optional<std::vector<A>> want;
    };
    // An absent or null "addons" is an empty list. One bad record refuses the whole database, as
    // in [{"id":"a"},null], where the good first record is lost too. A repeated member is an error
    // if it is one that is read, and harmless otherwise, like "active" or "x" here. A version has
    // to be a string, so the number 1.0 is refused.
    const std::vector<Case> cases = {
        {R"({"schemaVersion":36,"addons":[{"id":"a@x","type":"extension","version":"1.0","visible":true,)"
         R"("defaultLocale":{"name":"A","creator":"me"},"location":"app-profile","userPermissions":null}]})",
         std::vector<A>{{"a@x", "A", "1.0", "extension", true}}},
        {R"({"addons":[{"id":null,"defaultLocale":null,"version":null,"type":null,"visible":null}]})",
         std::vector<A>{A{}}},
        {R"({"addons":[{"defaultLocale":{"name":null}},{"defaultLocale":{}}]})", std::vector<A>{A{}, A{}}},
        {R"({"addons":null})", std::vector<A>{}},
        {R"({"schemaVersion":36})", std::vector<A>{}},
        {R"({"addons":[]})", std::vector<A>{}},
        // Members not read may have any type or repeat.
        {R"({"addons":[{"id":"a","active":"yes","active":1}],"x":1,"x":2})", std::vector<A>{{"a", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
        {R"({"addons":{}})", std::nullopt},
        {R"({"addons":"none"})", std::nullopt},
        {R"({"addons":[1]})", std::nullopt},
        {R"({"addons":[{"id":"a"},null]})", std::nullopt},
        {R"({"addons":[{"id":7}]})", std::nullopt},
        {R"({"addons":[{"id":"a","visible":"true"}]})", std::nullopt},
        {R"({"addons":[{"id":"a","visible":1}]})", std::nullopt},
        {R"({"addons":[{"id":"a","type":["extension"]}]})", std::nullopt},
        {R"({"addons":[{"id":"a","version":1.0}]})", std::nullopt},
        {R"({"addons":[{"id":"a","defaultLocale":"A"}]})", std::nullopt},
        {R"({"addons":[{"id":"a","defaultLocale":{"name":1}}]})", std::nullopt},
        {R"({"addons":[{"id":"a","defaultLocale":{"name":"A","name":"B"}}]})", std::nullopt},
        {R"({"addons":[{"id":"a","id":"b"}]})", std::nullopt},
        {R"({"addons":[{"id":"a","visible":true,"visible":true}]})", std::nullopt},
        {R"({"addons":[],"addons":[]})", std::nullopt},
        {R"({"addons":[]} x)", std::nullopt},
        {"\xEF\xBB\xBF{\"addons\":[]}", std::nullopt},
        {"{\"addons\":[{\"id\":\"a\xff\"}]}", std::nullopt},
        {R"([])", std::nullopt},
        {"", std::nullopt},
        {R"({"addons":[],"deep":)" + kDeep + "}", std::nullopt},
    };
    // The text is shortened in the message for the sake of the two-million-byte case.
    for (const auto& c : cases) EXPECT_EQ(bx::parse_firefox_extensions(c.text), c.want) << c.text.substr(0, 70);
}

// An add-on is reported if it has an id, its type is exactly "extension" and it is not marked
// invisible. A missing "visible" counts as visible, while a missing type counts as no extension.
TEST(FirefoxExtensions, ReportsVisibleExtensionsOnly) {
    using A = bx::FirefoxAddon;
    struct Case {
        A addon;
        bool want;
    };
    const Case cases[] = {
        {{"a", std::nullopt, std::nullopt, "extension", true}, true},
        {{"a", std::nullopt, std::nullopt, "extension", std::nullopt}, true},
        {{"a", std::nullopt, std::nullopt, "extension", false}, false},
        {{std::nullopt, std::nullopt, std::nullopt, "extension", true}, false},
        {{"a", std::nullopt, std::nullopt, "theme", true}, false},
        {{"a", std::nullopt, std::nullopt, "Extension", true}, false},
        {{"a", std::nullopt, std::nullopt, "dictionary", true}, false},
        {{"a", std::nullopt, std::nullopt, std::nullopt, true}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(bx::is_reported_addon(c.addon), c.want) << c.addon.type.value_or("-");
}

// ---------------------------------------------------------------------------
// Chromium-family profiles

namespace {

void manifest(const fs::path& version_dir, const std::string& json_text) {
    write_file(version_dir / "manifest.json", json_text);
}

// The names of a directory's entries in the order the file system lists them.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    // The file system's order is not sorted and can differ between machines. The tests read it to
    // work out which of two profiles the collector meets first.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// Takes a copy, so the caller's rows stay as they were. It is meant for results whose order
// follows a directory listing; rows then compare by namespace, name, version, purl and paths in
// turn.
std::vector<Row> sorted(std::vector<Row> r) {
    std::sort(r.begin(), r.end());
    return r;
}

// Opening a pipe for reading normally blocks until something opens it for writing. Nothing does so
// in these tests, so a reader that opened it like a plain file would hang. The assertion returns
// from this helper only, not from the calling test.
void make_fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

}  // namespace

// Puts one extension folder per rule into Default and then adds further profiles. Ids shared by
// two profiles show what is merged (aaaa) and what is not (cccc).
TEST(ChromiumWalk, ProfilesVersionFoldersAndNames) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path chrome = home / ".config/google-chrome";
    const fs::path def = chrome / "Default/Extensions";
    // The greatest version folder by number, not by text.
    manifest(def / "aaaa/1.2.3_0", R"({"name":"Old","version":"1.2.3"})");
    // The manifest asks for "fr", so "Bonjour" is expected although English messages lie next to
    // it. The entry is called APPNAME and the reference appName, so matching must ignore case.
    manifest(def / "aaaa/1.10.0_0", R"({"name":"__MSG_appName__","version":"1.10.0","default_locale":"fr"})");
    write_file(def / "aaaa/1.10.0_0/_locales/fr/messages.json", R"({"APPNAME":{"message":"Bonjour"}})");
    write_file(def / "aaaa/1.10.0_0/_locales/en/messages.json", R"({"appName":{"message":"Hello"}})");
    // Without default_locale the English messages are read.
    manifest(def / "bbbb/2.0_0", R"({"name":"__MSG_extName__","version":"2.0","manifest_version":3})");
    write_file(def / "bbbb/2.0_0/_locales/en/messages.json", R"({"EXTNAME":{"message":"English B"}})");
    // No version: no component, and a later profile's copy counts as new.
    manifest(def / "cccc/1.0_0", R"({"name":"No version"})");
    // An empty version is still a version, so this one gives a component, with a purl that ends in
    // "@".
    manifest(def / "dddd/1.0_0", R"({"name":"Empty version","version":""})");
    // The id folder holds a file and no version folder, so it yields nothing, like the empty
    // folder "hhhh" below.
    write_file(def / "eeee/only-a-file", "x");
    // There is no messages file for this one, so the id takes the place of the name.
    manifest(def / "ffff/1.0_0", R"({"name":"__MSG_missing__","version":"1"})");
    manifest(def / "gggg/1.0_0", R"({"name":"__msg_lower__","version":"1"})");
    fs::create_directories(def / "hhhh");
    manifest(def / "iiii/1.0_0", R"({"version":"1"})");
    // A default locale that would lead out of _locales is not followed.
    manifest(def / "jjjj/1.0_0", R"({"name":"__MSG_x__","version":"1","default_locale":"../../secret"})");
    // This is the file that "_locales/../../secret" would lead to. If the locale were followed,
    // the name would be "leaked" instead of "jjjj". The extra folder "secret" also competes as a
    // version folder, but it has no number and so sorts below "1.0_0".
    write_file(def / "jjjj/secret/messages.json", R"({"x":{"message":"leaked"}})");
    // The byte in this id is not UTF-8. The folder is still read under its real name, while the
    // purl and the path show the replacement character U+FFFD.
    manifest(def / "n\xffn/1.0_0", R"({"name":"Odd id","version":"1"})");
    // A higher version in another profile does not replace the first one found. The id is already
    // known, so this profile adds its path, unless it happens to be listed first.
    manifest(chrome / "Profile 1/Extensions/aaaa/3.0.0_0", R"({"name":"Newer","version":"3.0.0"})");
    // Default's copy had no version and left no record, so the id is still new here and gets this
    // name and just this path.
    manifest(chrome / "Profile 1/Extensions/cccc/1.0_0", R"({"name":"C later","version":"1.0"})");
    manifest(chrome / "Profile 12/Extensions/kkkk/0.1_0", R"({"name":"Twelve","version":"0.1"})");
    // The profile names have to be "Default" or "Profile " with a number. A bare "Profile",
    // another case and a suffix that is not a number do not qualify.
    for (const std::string skipped : {"Guest Profile", "System Profile", "Profile", "Profile \xff", "default"}) {
        manifest(chrome / skipped / "Extensions/zzzz/1.0_0", R"({"name":"Never","version":"1"})");
    }
    // A plain file among the profile folders must not disturb the walk.
    write_file(chrome / "Local State", "{}");

    // Starts before the collector runs and records from the lowest level up. The check at the end
    // then shows that skipped folders and missing messages are passed over in silence.
    LogCapture logs("trace");
    const std::vector<Component> found = collect(home);
    const std::string d = def.string() + "/";
    const std::string p1 = (chrome / "Profile 1/Extensions").string() + "/";
    const std::string p12 = (chrome / "Profile 12/Extensions").string() + "/";
    // Default and Profile 1 in the order the browser folder lists them.
    const auto profiles = listing(chrome);
    const bool default_first = std::find(profiles.begin(), profiles.end(), "Default") <
                               std::find(profiles.begin(), profiles.end(), "Profile 1");
    std::vector<std::string> aaaa_paths = {d + "aaaa/1.10.0_0", p1 + "aaaa/3.0.0_0"};
    Row aaaa = {"chrome", "Bonjour", "1.10.0", "pkg:chrome-extension/aaaa@1.10.0", aaaa_paths};
    // If Profile 1 is listed first, its name and version win and the two paths change places.
    if (!default_first) {
        std::reverse(aaaa_paths.begin(), aaaa_paths.end());
        aaaa = {"chrome", "Newer", "3.0.0", "pkg:chrome-extension/aaaa@3.0.0", aaaa_paths};
    }
    EXPECT_EQ(sorted(rows(found)),
              sorted({
                  aaaa,
                  {"chrome", "English B", "2.0", "pkg:chrome-extension/bbbb@2.0", {d + "bbbb/2.0_0"}},
                  {"chrome", "C later", "1.0", "pkg:chrome-extension/cccc@1.0", {p1 + "cccc/1.0_0"}},
                  {"chrome", "Empty version", "", "pkg:chrome-extension/dddd@", {d + "dddd/1.0_0"}},
                  {"chrome", "ffff", "1", "pkg:chrome-extension/ffff@1", {d + "ffff/1.0_0"}},
                  {"chrome", "__msg_lower__", "1", "pkg:chrome-extension/gggg@1", {d + "gggg/1.0_0"}},
                  {"chrome", "iiii", "1", "pkg:chrome-extension/iiii@1", {d + "iiii/1.0_0"}},
                  {"chrome", "jjjj", "1", "pkg:chrome-extension/jjjj@1", {d + "jjjj/1.0_0"}},
                  {"chrome", "Odd id", "1", "pkg:chrome-extension/n%EF%BF%BDn@1", {d + "n\uFFFDn/1.0_0"}},
                  {"chrome", "Twelve", "0.1", "pkg:chrome-extension/kkkk@0.1", {p12 + "kkkk/0.1_0"}},
              }));
    EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

// The same tree is put under each browser's folder. Chrome has a purl type of its own, while Edge
// and Brave share one and carry the browser's name in the path.
TEST(ChromiumWalk, EveryChromiumRowHasItsOwnFolderAndUrls) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const std::vector<std::pair<std::string, std::string>> folders = {
        {"chrome", ".config/google-chrome"},
        {"edge", ".config/microsoft-edge"},
        {"brave", ".config/BraveSoftware/Brave-Browser"},
        // Other browsers' folders are not read.
        {"chromium", ".config/chromium"},
    };
    for (const auto& [browser, folder] : folders) {
        const fs::path ext = home / folder / "Default/Extensions/abcd";
        manifest(ext / "1.2.3_0", R"({"name":"Old","version":"1.2.3"})");
        // The newer folder also brings the localised name, so one row shows that the version
        // choice and the message lookup work for this browser.
        manifest(ext / "1.10.0_0", R"({"name":"__MSG_extName__","version":"1.10.0","default_locale":"de"})");
        // German is the default locale, so "Erweiterung" must win over the English text. The entry
        // name differs from the reference in case.
        write_file(ext / "1.10.0_0/_locales/de/messages.json", R"({"ExtName":{"message":"Erweiterung"}})");
        write_file(ext / "1.10.0_0/_locales/en/messages.json", R"({"extName":{"message":"Extension"}})");
        // A version folder whose name is not UTF-8 is looked for under its
        // replaced text, which does not exist.
        manifest(home / folder / "Profile 1/Extensions/efgh/1.0\xff_0", R"({"name":"Never","version":"1.0"})");
        manifest(home / folder / "Guest Profile/Extensions/ijkl/1.0_0", R"({"name":"Never","version":"1.0"})");
    }
    const std::string h = home.string();
    const std::string ext = "/Default/Extensions/abcd/1.10.0_0";
    // Compared without sorting. Each browser has one reported extension, so the order is that of
    // the browsers and does not depend on a directory listing.
    EXPECT_EQ(rows(collect(home)),
              (std::vector<Row>{
                  {"chrome", "Erweiterung", "1.10.0", "pkg:chrome-extension/abcd@1.10.0",
                   {h + "/.config/google-chrome" + ext}},
                  {"edge", "Erweiterung", "1.10.0", "pkg:browser-extension/edge/abcd@1.10.0",
                   {h + "/.config/microsoft-edge" + ext}},
                  {"brave", "Erweiterung", "1.10.0", "pkg:browser-extension/brave/abcd@1.10.0",
                   {h + "/.config/BraveSoftware/Brave-Browser" + ext}},
              }));
    // A home that does not exist is a success with no components, the same as an empty one:
    // `collect` also checks that the result is not an error.
    EXPECT_TRUE(collect(t.path() / "nohome").empty());
    fs::create_directories(t.path() / "empty");
    EXPECT_TRUE(collect(t.path() / "empty").empty());
}

// Sets good extensions among files that are malformed, endless, blocking or not files at all. A
// bad manifest removes its extension, while bad messages cost just the localised name.
TEST(ChromiumWalk, BadFilesCostOnlyTheirExtension) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path def = home / ".config/google-chrome/Default/Extensions";
    manifest(def / "good/1.0_0", R"({"name":"__MSG_n__","version":"1.0"})");
    write_file(def / "good/1.0_0/_locales/en/messages.json", R"({"n":{"message":"Good"}})");
    make_fifo(def / "fifo/1.0_0/manifest.json");
    fs::create_directories(def / "zero/1.0_0");
    // /dev/zero has no end, so a reader that went on to the end of the file would not finish.
    fs::create_symlink("/dev/zero", def / "zero/1.0_0/manifest.json");
    manifest(def / "deep/1.0_0", R"({"version":"1","x":)" + kDeep + "}");
    manifest(def / "bom/1.0_0", "\xEF\xBB\xBF{\"version\":\"1\"}");
    // Both values are the same, yet the repetition alone refuses the manifest.
    manifest(def / "dup/1.0_0", R"({"version":"1","version":"1"})");
    manifest(def / "notjson/1.0_0", "version: 1");
    manifest(def / "notutf8/1.0_0", "{\"name\":\"\xff\",\"version\":\"1\"}");
    // Here manifest.json is a directory, so the path exists but has no text to read.
    fs::create_directories(def / "asdir/1.0_0/manifest.json");
    // Messages that cannot be used give the id as the name.
    for (const std::string id : {"msgfifo", "msgzero", "msgdeep", "msgbom"}) {
        // These manifests are valid and refer to a message, so any failure to read the messages
        // shows up as the id in place of the name.
        manifest(def / id / "1.0_0", R"({"name":"__MSG_n__","version":"2"})");
    }
    make_fifo(def / "msgfifo/1.0_0/_locales/en/messages.json");
    fs::create_directories(def / "msgzero/1.0_0/_locales/en");
    fs::create_symlink("/dev/zero", def / "msgzero/1.0_0/_locales/en/messages.json");
    write_file(def / "msgdeep/1.0_0/_locales/en/messages.json", R"({"n":{"message":"x"},"d":)" + kDeep + "}");
    write_file(def / "msgbom/1.0_0/_locales/en/messages.json", "\xEF\xBB\xBF{\"n\":{\"message\":\"x\"}}");
    // A manifest reached through a link is read.
    manifest(t.path() / "elsewhere", R"({"name":"Linked","version":"3"})");
    fs::create_directories(def / "linked/3_0");
    // The path reported further down is the version folder in the home, not the place the link
    // points to.
    fs::create_symlink(t.path() / "elsewhere/manifest.json", def / "linked/3_0/manifest.json");

    const auto start = std::chrono::steady_clock::now();
    const std::vector<Component> found = collect(home);
    // The limit is wide enough for the large files and slow machines, but it is not met if an
    // endless file is read for long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const std::string d = def.string() + "/";
    // Six remain: the good one, the linked one and the four whose messages failed. The seven with
    // bad manifests are absent.
    EXPECT_EQ(sorted(rows(found)),
              sorted({
                  {"chrome", "Good", "1.0", "pkg:chrome-extension/good@1.0", {d + "good/1.0_0"}},
                  {"chrome", "Linked", "3", "pkg:chrome-extension/linked@3", {d + "linked/3_0"}},
                  {"chrome", "msgfifo", "2", "pkg:chrome-extension/msgfifo@2", {d + "msgfifo/1.0_0"}},
                  {"chrome", "msgzero", "2", "pkg:chrome-extension/msgzero@2", {d + "msgzero/1.0_0"}},
                  {"chrome", "msgdeep", "2", "pkg:chrome-extension/msgdeep@2", {d + "msgdeep/1.0_0"}},
                  {"chrome", "msgbom", "2", "pkg:chrome-extension/msgbom@2", {d + "msgbom/1.0_0"}},
              }));
}

// ---------------------------------------------------------------------------
// Firefox profiles

namespace {

// Joins the JSON as text without escaping, so an id must not contain a quote or a backslash. Raw
// bytes pass through, which a later test uses for an id that is not UTF-8. Passing `extra`
// replaces the default as a whole, so the type has to be given again.
std::string addon(const std::string& id, const std::string& extra = R"("type":"extension","version":"1.0")") {
    return R"({"id":")" + id + R"(",)" + extra + "}";
}

// Writes a profile's database. The records are inserted as they are, so a test can put a malformed
// one into otherwise correct JSON.
void extensions_json(const fs::path& profile, const std::vector<std::string>& addons) {
    std::string text = R"({"schemaVersion":36,"addons":[)";
    // The comma goes before each record except the first.
    for (std::size_t i = 0; i < addons.size(); ++i) text += (i ? "," : "") + addons[i];
    write_file(profile / "extensions.json", text + "]}");
}

}  // namespace

// Covers the three places where profiles are found, and which path stands for an add-on: its
// packed file, else its folder, else the profile itself.
TEST(FirefoxWalk, AddonsOfEveryProfileWithTheirFiles) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path ff = home / ".mozilla/firefox";
    const fs::path p1 = ff / "Profiles/p1.default";
    // The first four records and the last are reported. The others are invisible, have another
    // type or lack an id. "noversion@x" has an empty name, which is kept, since just a missing
    // name is replaced by the id.
    extensions_json(p1, {
                            addon("packed@x", R"("type":"extension","version":"1.0","defaultLocale":{"name":"Packed"})"),
                            addon("unpacked@x", R"("type":"extension","version":"2.0","visible":true)"),
                            addon("{braces-id}", R"("type":"extension","version":"","defaultLocale":null)"),
                            addon("noversion@x", R"("type":"extension","defaultLocale":{"name":""})"),
                            addon("hidden@x", R"("type":"extension","visible":false)"),
                            addon("theme@x", R"("type":"theme","version":"1")"),
                            addon("cap@x", R"("type":"Extension","version":"1")"),
                            addon("locale@x", R"("type":"locale","version":"1")"),
                            R"({"type":"extension","version":"1"})",
                            addon("../../escape", R"("type":"extension","version":"1")"),
                        });
    // This add-on gets both a packed file and a folder, and the file is the one that must be
    // reported.
    write_file(p1 / "extensions/packed@x.xpi", "PK");
    fs::create_directories(p1 / "extensions/packed@x");
    fs::create_directories(p1 / "extensions/unpacked@x");
    // This is what "extensions/../../escape.xpi" in p1 would lead to. The add-on is still
    // reported, but with the profile's path, which shows that an id with slashes is not followed
    // as a path.
    write_file(ff / "Profiles/escape.xpi", "PK");
    // The same add-on in a second profile adds that profile's path.
    const fs::path p2 = ff / "Profiles/p2.work";
    // Nothing is installed on disk for this copy, so the second path is the profile folder. The
    // other version, 9.9, reveals which profile was read first.
    extensions_json(p2, {addon("packed@x", R"("type":"extension","version":"9.9")")});
    // Profiles directly in the browser folder and in the XDG folder.
    const fs::path direct = ff / "abcd1234.default-esr";
    extensions_json(direct, {addon("direct@x")});
    // An index file next to the profile, which is not a profile itself.
    write_file(ff / "profiles.ini", "[Profile0]\nPath=abcd1234.default-esr\n");
    const fs::path xdg = home / ".config/mozilla/firefox/efgh5678.default-release";
    extensions_json(xdg, {addon("xdg@x")});
    fs::create_directories(xdg / "extensions/xdg@x");

    LogCapture logs("trace");
    const std::vector<Component> found = collect(home);
    const auto order = listing(ff / "Profiles");
    const bool p1_first = std::find(order.begin(), order.end(), "p1.default") <
                          std::find(order.begin(), order.end(), "p2.work");
    std::vector<std::string> packed_paths = {(p1 / "extensions/packed@x.xpi").string(), p2.string()};
    Row packed = {"firefox", "Packed", "1.0", "pkg:browser-extension/firefox/packed%40x@1.0", packed_paths};
    // If p2.work is listed first, its record wins: it has no name, so the id is shown, with
    // version 9.9.
    if (!p1_first) {
        std::reverse(packed_paths.begin(), packed_paths.end());
        packed = {"firefox", "packed@x", "9.9", "pkg:browser-extension/firefox/packed%40x@9.9", packed_paths};
    }
    // The empty version of "{braces-id}" leaves no "@" in the purl, whereas a Chromium extension
    // with an empty version keeps one.
    EXPECT_EQ(sorted(rows(found)),
              sorted({
                  packed,
                  {"firefox", "unpacked@x", "2.0", "pkg:browser-extension/firefox/unpacked%40x@2.0",
                   {(p1 / "extensions/unpacked@x").string()}},
                  {"firefox", "{braces-id}", "", "pkg:browser-extension/firefox/%7Bbraces-id%7D", {p1.string()}},
                  {"firefox", "", "", "pkg:browser-extension/firefox/noversion%40x", {p1.string()}},
                  {"firefox", "../../escape", "1", "pkg:browser-extension/firefox/..%2F..%2Fescape@1", {p1.string()}},
                  {"firefox", "direct@x", "1.0", "pkg:browser-extension/firefox/direct%40x@1.0", {direct.string()}},
                  {"firefox", "xdg@x", "1.0", "pkg:browser-extension/firefox/xdg%40x@1.0",
                   {(xdg / "extensions/xdg@x").string()}},
              }));
    // The Profiles folder comes first, then the browser folder, then the XDG one.
    ASSERT_EQ(found.size(), 7u);
    // The two databases under Profiles give five components, at 0 to 4, whichever of them is read
    // first. That makes the positions of the other two certain.
    EXPECT_EQ(found[5].name, "direct@x");
    EXPECT_EQ(found[6].name, "xdg@x");
    EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

// Each folder holds one kind of bad database, often with a valid record in it. That record must
// not be reported, and the good profiles next to it must not suffer.
TEST(FirefoxWalk, AMalformedDatabaseDropsOnlyItsProfile) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path profiles = home / ".mozilla/firefox/Profiles";
    extensions_json(profiles / "good", {addon("good@x")});
    // The record of "a@x" is correct, but the text in the "visible" of "b@x" refuses the database,
    // so both are lost.
    extensions_json(profiles / "visible-string", {addon("a@x"), addon("b@x", R"("type":"extension","visible":"yes")")});
    extensions_json(profiles / "duplicate", {addon("a@x", R"("type":"extension","type":"extension")")});
    extensions_json(profiles / "locale-text", {addon("a@x", R"("type":"extension","defaultLocale":"A")")});
    write_file(profiles / "addons-object/extensions.json", R"({"addons":{"a@x":{}}})");
    // Cut off after the opening bracket, as a half-written file would be.
    write_file(profiles / "notjson/extensions.json", "{\"addons\":[");
    write_file(profiles / "bom/extensions.json", "\xEF\xBB\xBF{\"addons\":[" + addon("a@x") + "]}");
    write_file(profiles / "notutf8/extensions.json", "{\"addons\":[" + addon("a\xff@x") + "]}");
    write_file(profiles / "deep/extensions.json", "{\"addons\":[" + addon("a@x") + "],\"d\":" + kDeep + "}");
    make_fifo(profiles / "fifo/extensions.json");
    fs::create_directories(profiles / "zero");
    fs::create_symlink("/dev/zero", profiles / "zero/extensions.json");
    fs::create_directories(profiles / "asdir/extensions.json");
    // A plain file among the profiles, which must not stop the walk.
    write_file(profiles / "a-file", "not a profile");
    // A database reached through a link is read.
    extensions_json(t.path() / "elsewhere", {addon("linked@x")});
    fs::create_directories(profiles / "linked");
    // The add-on is expected with the path of the profile in the home, not with that of the link's
    // target.
    fs::create_symlink(t.path() / "elsewhere/extensions.json", profiles / "linked/extensions.json");

    const auto start = std::chrono::steady_clock::now();
    const std::vector<Component> found = collect(home);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(sorted(rows(found)),
              sorted({
                  {"firefox", "good@x", "1.0", "pkg:browser-extension/firefox/good%40x@1.0", {(profiles / "good").string()}},
                  {"firefox", "linked@x", "1.0", "pkg:browser-extension/firefox/linked%40x@1.0",
                   {(profiles / "linked").string()}},
              }));
}

namespace {

// Kills, by process id, whatever is still running with `marker` on its
// command line (a browser process that left the killed process group).
void kill_left_over(const std::string& marker) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        // In /proc a name made up of digits alone is a process, and the other entries are passed
        // over. It also means that the number conversion below gets nothing but digits.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = nimbrel_test::read_file(e.path() / "cmdline");
        // The marker has to be long and unique, such as the path of a temporary profile. An empty
        // one would be found in any command line and end unrelated processes. The arguments in
        // this file are separated by zero bytes, so the marker must lie within a single argument.
        if (cmdline.find(marker) == std::string::npos) continue;
        std::fprintf(stderr, "killing left-over browser process %s\n", pid.c_str());
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
}

// Gives a tree to the unprivileged user "nobody" (links not followed).
void give_to_nobody(const fs::path& root) {
    // The iteration below does not visit the root itself, so it is handed over first.
    ASSERT_EQ(::lchown(root.c_str(), 65534, 65534), 0) << root;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
}

}  // namespace

// Debian's Firefox ESR, run headless on a fresh profile in a temporary home,
// writes a real add-on database with its built-in add-ons and the Debian
// webext-* add-ons installed on the machine. Run as root, it runs as
// "nobody", with nothing of the machine's homes in its environment.
TEST(FirefoxReal, EveryReportedAddonOfARealDatabase) {
    const fs::path firefox = "/usr/bin/firefox-esr";
    if (!fs::exists(firefox)) GTEST_SKIP() << "firefox-esr is not installed (scripts/install-deps installs it)";
    // The test runs for both kinds of user. setpriv is needed by root alone, to give up its rights
    // before the browser starts.
    const bool root = ::geteuid() == 0;
    if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to run firefox-esr unprivileged";

    TempDir t("nimbrel-firefox");
    // The browser may run as another user, who has to be able to pass through this folder to reach
    // the home inside it.
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const fs::path home = t.path() / "home";
    const fs::path profile = home / ".mozilla/firefox/k3x9q2lm.default-esr";
    fs::create_directories(profile);
    fs::create_directories(home / "tmp");
    // Comes after the folders are made, since it changes the owner of what exists at that moment.
    // A folder added later would belong to root, and the browser could not write to it.
    if (root) give_to_nobody(home);

    // As root the program is setpriv, and the browser's path becomes its last argument, after
    // "--". The options added below then follow that path and reach the browser in both cases.
    utils::Command command(root ? fs::path("/usr/bin/setpriv") : firefox);
    // Assigns the whole list, so it must stay before the calls that append to it.
    if (root) command.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", firefox.string()};
    for (const std::string a : {"--headless", "--no-remote", "--profile"}) command.arg(a);
    // Taking a screenshot of a blank page gives the headless run a natural end.
    command.arg(profile.string()).arg("--screenshot").arg((home / "shot.png").string()).arg("about:blank");
    // The variables set below are then the whole environment. They point the home, temporary,
    // configuration, cache and data folders into the temporary home.
    command.clear_env = true;
    command.set_env("HOME", home.string())
        .set_env("PATH", "/usr/bin:/bin")
        .set_env("TMPDIR", (home / "tmp").string())
        .set_env("XDG_CONFIG_HOME", (home / ".config").string())
        .set_env("XDG_CACHE_HOME", (home / ".cache").string())
        .set_env("XDG_DATA_HOME", (home / ".local/share").string())
        .set_env("XDG_RUNTIME_DIR", (home / "tmp").string())
        .set_env("MOZ_HEADLESS", "1")
        .set_env("LANG", "C.UTF-8");
    command.current_dir(home);
    // The process group is killed at the deadline, content processes included.
    auto ran = utils::run_with_timeout(std::move(command), std::chrono::seconds(120));
    // Runs before the assertion, so a run that failed or timed out is cleaned up as well.
    kill_left_over(profile.string());
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    const std::string text = nimbrel_test::read_file(profile / "extensions.json");
    // The check is on the database and not on the exit status, which appears only in the message.
    ASSERT_FALSE(text.empty()) << "firefox-esr wrote no extensions.json: " << ran->status.to_string() << "\n"
                               << ran->stderr_bytes;

    // What the database says, read independently of the collector.
    const auto db = nlohmann::ordered_json::parse(text);
    // Builds the expected rows from the raw database with a general JSON parser, so a mistake in
    // the collector's own reader cannot hide in the expectation.
    std::vector<Row> want;
    std::size_t builtin = 0;
    for (const auto& a : db.at("addons")) {
        if (!a.contains("id") || !a["id"].is_string()) continue;
        // A missing type becomes null here, which is not equal to "extension", so the record is
        // skipped.
        if (a.value("type", nlohmann::ordered_json()) != "extension") continue;
        if (a.contains("visible") && a["visible"] == false) continue;
        const std::string id = a["id"];
        std::string name = id;
        // The id remains as the name unless the default locale holds a string. An empty string
        // would count as a name.
        if (a.contains("defaultLocale") && a["defaultLocale"].is_object() && a["defaultLocale"].contains("name") &&
            a["defaultLocale"]["name"].is_string()) {
            name = a["defaultLocale"]["name"];
        }
        const std::string version = a.contains("version") && a["version"].is_string() ? a["version"] : "";
        std::string path = profile.string();
        // The packed file is tried before the folder, and an add-on with neither keeps the
        // profile's path.
        if (fs::exists(profile / "extensions" / (id + ".xpi"))) path = (profile / "extensions" / (id + ".xpi")).string();
        else if (fs::exists(profile / "extensions" / id)) path = (profile / "extensions" / id).string();
        std::string purl = "pkg:browser-extension/firefox/" + utils::purl::encode_segment(id);
        if (!version.empty()) purl += "@" + utils::purl::encode_version(version);
        if (a.value("location", "") == "app-builtin-addons" || a.value("location", "") == "app-builtin") ++builtin;
        want.emplace_back("firefox", name, version, purl, std::vector<std::string>{path});
    }
    // At least one built-in add-on must be there, otherwise the database would not be a realistic
    // sample and the comparison would prove little.
    EXPECT_GT(builtin, 0u) << text.substr(0, 400);
    // The database also holds add-ons that are not reported (the themes).
    EXPECT_LT(want.size(), db.at("addons").size());
    // A Debian webext-* add-on installed for every Firefox user is reported.
    const fs::path ublock = "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net";
    if (fs::exists(ublock)) {
        // The purl is compared up to the "@", so any installed version will do.
        EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const Row& r) {
            return std::get<3>(r).starts_with("pkg:browser-extension/firefox/uBlock0%40raymondhill.net@");
        }));
    }
    // The order counts too: there is a single profile, so the rows must follow the database.
    EXPECT_EQ(rows(collect(home)), want);
}

// ---------------------------------------------------------------------------
// Reading homes safely

TEST(BrowserHomeReading, FilesAboveTheCapAreUnreadable) {
    // The cap is tested from both sides with texts that differ by one byte, for the add-on
    // database, and above it for a manifest.
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path profiles = home / ".mozilla/firefox/Profiles";
    const std::string db = R"({"addons":[{"id":"a@x","type":"extension","version":"1"}]})";
    // Exactly the cap is read; one byte more is not.
    write_file(profiles / "at-cap/extensions.json", db + std::string(utils::kHomeFileCap - db.size(), ' '));
    // Spaces after the object are valid JSON, so the size is the one thing that can make this file
    // fail.
    write_file(profiles / "over-cap/extensions.json", db + std::string(utils::kHomeFileCap - db.size() + 1, ' '));
    const std::string manifest_text = R"({"name":"Big","version":"1"})";
    // The same for a manifest, filled up with newlines to one byte over the cap. Its extension
    // must be missing from the result.
    manifest(home / ".config/google-chrome/Default/Extensions/big/1_0",
             manifest_text + std::string(utils::kHomeFileCap - manifest_text.size() + 1, '\n'));
    EXPECT_EQ(rows(collect(home)), (std::vector<Row>{{"firefox", "a@x", "1", "pkg:browser-extension/firefox/a%40x@1",
                                                      {(profiles / "at-cap").string()}}}));
}

// Puts links in a home that lead to files only root can read. Reading as the home's owner must not
// reveal them, even though the process itself is root.
TEST(BrowserHomeReading, AsRootAHomeIsReadWithItsOwnersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read a home as its owner";
    TempDir t;
    // Lets the owner of the home pass through the temporary folder. Without this nothing could be
    // read as that user, and the missing names would prove nothing about the links.
    fs::permissions(t.path(), fs::perms(0755));
    // Files only root may read, which links in the home point at.
    manifest(t.path() / "secret", R"({"name":"Root only","version":"6.6.6"})");
    extensions_json(t.path() / "secret", {addon("root-only@x")});
    fs::permissions(t.path() / "secret", fs::perms(0700));
    const fs::path home = t.path() / "home";
    const fs::path def = home / ".config/google-chrome/Default/Extensions";
    manifest(def / "mine/1_0", R"({"name":"Mine","version":"1"})");
    fs::create_directories(def / "planted/1_0");
    fs::create_symlink(t.path() / "secret/manifest.json", def / "planted/1_0/manifest.json");
    fs::create_directories(home / ".mozilla/firefox/Profiles/p");
    fs::create_symlink(t.path() / "secret/extensions.json", home / ".mozilla/firefox/Profiles/p/extensions.json");
    // lchown changes the links themselves. A call that followed them would hand root's files to
    // the unprivileged user. The secret folder stays closed in either case, as its mode lets in
    // just its owner, root.
    ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);

    // Goes through the probe and not the collector, because the owner belongs to the Home that the
    // probe is built with. The names are sorted, so the order in which browsers are read does not
    // matter.
    auto names = [](const std::vector<collectors::Home>& homes) {
        auto probes = probes::build_probes(homes, collectors::Context{}, std::nullopt);
        auto it = std::find_if(probes.begin(), probes.end(), [](const auto& p) { return p->name() == "browser_extensions"; });
        auto out = (*it)->run();
        std::vector<std::string> found;
        for (const Component& c : std::get<std::vector<Component>>(out.value().value)) found.push_back(c.name);
        std::sort(found.begin(), found.end());
        return found;
    };
    // The same ids that were given to the home above, with that group as the sole entry in the
    // list.
    const utils::Owner nobody{65534, 65534, {65534}};
    // The links are present but their targets are out of the owner's reach, so both add-ons are
    // missing and no error is raised.
    EXPECT_EQ(names({collectors::Home(home, nobody)}), (std::vector<std::string>{"Mine"}));
    // Read with root's own rights, the links would show root's files.
    EXPECT_EQ(names({collectors::Home(home)}), (std::vector<std::string>{"Mine", "Root only", "root-only@x"}));
}
