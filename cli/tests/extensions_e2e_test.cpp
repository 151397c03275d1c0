// Homebrew, browser extensions and IDEs end to end: the built program run as
// an unprivileged user over a temporary home in the tools' own layouts, with
// a fake brew on its PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "fixtures.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using nimbrel_test::ProgramSandbox;
using nimbrel_test::Ran;
using nimbrel_test::write_file;
using ordered = nlohmann::ordered_json;

namespace {

// Runs the built program's collect command with three probes over a temporary home and compares
// the package URLs in the JSON it prints. SetUp lays out the browser and editor directories and
// puts fake command-line tools on the PATH; the home is handed to the unprivileged user last, once
// its files are written. In the tests, collect runs the program, run_of picks one tool's run out
// of the envelope and purls reduces it to a set. The second test repeats the run with and without
// the cache and expects equal data.
class ExtensionsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!box.usable()) GTEST_SKIP() << "running as root and setpriv is not available";
        box.write_script("git", "#!/bin/sh\nexit 1\n");
        box.write_script("hostname", "#!/bin/sh\necho devbox\n");
        box.write_script("whoami", "#!/bin/sh\necho dev\n");
        box.write_script("uname", "#!/bin/sh\necho 6.1.0\n");
        // Matches the whole argument string; anything else prints nothing and succeeds. The
        // failing --caskroom leaves the firefox cask without a path, and the python line with two
        // versions must become two components.
        box.write_script("brew",
                         "#!/bin/sh\n"
                         "case \"$*\" in\n"
                         "  --cellar) echo /home/linuxbrew/.linuxbrew/Cellar ;;\n"
                         "  --caskroom) exit 1 ;;\n"
                         "  'list --full-name --formula --versions') printf 'git 2.43.0\\nowner/repo/tool 1.2\\n"
                         "python@3.11 3.11.6 3.11.7\\n' ;;\n"
                         "  'list --full-name --cask --versions') echo 'firefox 120.0' ;;\n"
                         "esac\n");
        const fs::path home = box.home();
        const fs::path chrome = home / ".config/google-chrome";
        // The older of two installed versions. Only 1.10.0 is expected, so versions must compare
        // as numbers: as text, "1.10.0" would sort before "1.2.3".
        write_file(chrome / "Default/Extensions/aaaa/1.2.3_0/manifest.json", R"({"name":"Old","version":"1.2.3"})");
        write_file(chrome / "Default/Extensions/aaaa/1.10.0_0/manifest.json",
                   R"({"name":"__MSG_appName__","version":"1.10.0"})");
        // Resolves the __MSG_appName__ placeholder of the manifest. The key is spelled APPNAME
        // here, so the lookup must ignore case to arrive at "Tab Keeper".
        write_file(chrome / "Default/Extensions/aaaa/1.10.0_0/_locales/en/messages.json",
                   R"({"APPNAME":{"message":"Tab Keeper"}})");
        // The same extension and version in a second profile must merge into one component that
        // lists two paths.
        write_file(chrome / "Profile 1/Extensions/aaaa/1.10.0_0/manifest.json",
                   R"({"name":"Tab Keeper","version":"1.10.0"})");
        // Starts with a byte order mark and has no name; nothing is expected for this extension.
        write_file(chrome / "Default/Extensions/bad/1.0_0/manifest.json", "\xEF\xBB\xBF{\"version\":\"1\"}");
        fs::create_directories(chrome / "Default/Extensions/fifo/1.0_0");
        // An ordinary open of a FIFO for reading blocks until a writer appears, so the probe has
        // to get past this manifest without waiting on it.
        EXPECT_EQ(::mkfifo((chrome / "Default/Extensions/fifo/1.0_0/manifest.json").c_str(), 0644), 0);
        // The byte 0xFF is not valid UTF-8; it comes out as U+FFFD, percent-encoded as %EF%BF%BD
        // in the package URL.
        write_file(chrome / "Default/Extensions/odd\xff/2_0/manifest.json", R"({"name":"Odd","version":"2"})");
        write_file(home / ".mozilla/firefox/k3x9q2lm.default-esr/extensions.json",
                   R"({"schemaVersion":36,"addons":[{"id":"addon@example.com","type":"extension","version":"3.1",)"
                   R"("visible":true,"defaultLocale":{"name":"Example"}},{"id":"t@x","type":"theme","version":"1"}]})");
        write_file(home / ".vscode/extensions/ms-python.python-2024.0.1/package.json",
                   R"({"name":"python","publisher":"ms-python","version":"2024.0.1"})");
        // Present on disk but not in the expected set, so the probe has to leave this one out.
        write_file(home / ".vscode/extensions/ms-vscode.cpptools-1.0.0/package.json",
                   R"({"name":"cpptools","publisher":"ms-vscode","version":"1.0.0"})");
        box.hand_over(home);
    }

    Ran collect(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"collect", "--dry-run", "--probe", "homebrew,browser_extensions,ide_extensions"};
        args.insert(args.end(), extra.begin(), extra.end());
        return box.run(args);
    }

    // Returns a copy, since the parsed envelope ends with the function; a tool without a run gives
    // an empty JSON value.
    static ordered run_of(const Ran& r, const std::string& tool_id) {
        const ordered envelope = ordered::parse(r.out);
        for (const auto& run : envelope["data"]["runs"]) {
            if (run["tool_id"] == tool_id) return run;
        }
        return {};
    }

    // A set hides order and duplicates, so the merging of paths is checked separately on the
    // components.
    static std::set<std::string> purls(const ordered& run) {
        std::set<std::string> out;
        for (const auto& c : run["components"]) out.insert(c["purl"].get<std::string>());
        return out;
    }

    ProgramSandbox box;
};

}  // namespace

TEST_F(ExtensionsE2E, TheThreeProbesReportTheirInventory) {
    Ran r = collect({"--no-cache"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An @ inside a name is escaped as %40, while the slashes of a tap name stay as they are.
    EXPECT_EQ(purls(run_of(r, "homebrew")),
              (std::set<std::string>{"pkg:brew/git@2.43.0", "pkg:brew/owner/repo/tool@1.2",
                                     "pkg:brew/python%403.11@3.11.6", "pkg:brew/python%403.11@3.11.7",
                                     "pkg:brew/firefox@120.0"}));
    EXPECT_EQ(purls(run_of(r, "browser_extensions")),
              (std::set<std::string>{"pkg:chrome-extension/aaaa@1.10.0", "pkg:chrome-extension/odd%EF%BF%BD@2",
                                     "pkg:browser-extension/firefox/addon%40example.com@3.1"}));
    EXPECT_EQ(purls(run_of(r, "ide_extensions")),
              (std::set<std::string>{"pkg:generic/vscode/VSCode", "pkg:vscode-extension/ms-python/python@2024.0.1"}));

    const ordered browsers = run_of(r, "browser_extensions");
    for (const auto& c : browsers["components"]) {
        if (c["purl"] != "pkg:chrome-extension/aaaa@1.10.0") continue;
        EXPECT_EQ(c["name"], "Tab Keeper");
        EXPECT_EQ(c["details"]["paths"].size(), 2u) << c.dump();
    }
    const ordered homebrew = run_of(r, "homebrew");
    for (const auto& c : homebrew["components"]) {
        if (c["name"] == "firefox") {
            EXPECT_FALSE(c["details"].contains("paths")) << "no Caskroom: no path";
        }
        if (c["name"] == "tool") {
            // The path is the cellar, the last part of the full name, and the version:
            // owner/repo/tool 1.2 gives Cellar/tool/1.2.
            EXPECT_EQ(c["details"]["paths"], ordered::array({"/home/linuxbrew/.linuxbrew/Cellar/tool/1.2"}));
        }
    }
}

TEST_F(ExtensionsE2E, ASecondRunOverUnchangedHomesGivesTheSameRuns) {
    Ran first = collect();
    ASSERT_EQ(first.status, 0) << first.err;
    Ran second = collect();
    ASSERT_EQ(second.status, 0) << second.err;
    Ran uncached = collect({"--no-cache"});
    ASSERT_EQ(uncached.status, 0) << uncached.err;
    const ordered runs = ordered::parse(first.out)["data"]["runs"];
    // Guards the comparisons below against passing on runs that are equal but empty.
    EXPECT_EQ(runs.size(), 3u);
    EXPECT_EQ(ordered::parse(second.out)["data"], ordered::parse(first.out)["data"]);
    EXPECT_EQ(ordered::parse(uncached.out)["data"], ordered::parse(first.out)["data"]);
}
