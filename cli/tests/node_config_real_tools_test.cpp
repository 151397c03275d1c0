// The Node configuration engine with the real package managers: npm (the
// machine's when it is 11.10.0 or later, else npm 11 from the registry),
// pnpm, yarn 4 and npm-check-updates installed by the test from the npm
// registry into a temporary prefix, each detected through its own
// `--version`, and fixture homes read as scanned homes that are not the HOME
// the tools run with (yarn and npm read their user's settings even for
// `--version`, and fail on an invalid one).
//
// Skipped, with the reason, when the registry cannot be reached.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alerts/node_config.hpp"
#include "utils/json.hpp"
#include "fixtures.hpp"
#include "npm_tools.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nimbrel_endpoint_cli;
using namespace nimbrel_endpoint_cli::alerts::node_config;
using nimbrel_test::ScopedEnv;
using nimbrel_test::TempDir;
using nimbrel_test::write_file;

namespace {

// Exact releases, so that a new publication cannot change the test.
const std::vector<std::string> kPackages = {"pnpm@10.18.3", "@yarnpkg/cli-dist@4.12.0", "npm-check-updates@17.1.18"};
const char kNpmPackage[] = "npm@11.10.0";  // when the machine's npm is older

// The version field of an installed package's manifest.
std::string manifest_version(const fs::path& package_dir) {
    auto doc = utils::json::parse(nimbrel_test::read_file(package_dir / "package.json"));
    if (!doc.ok() || doc->find("version") == nullptr) return "";
    return doc->find("version")->as_string();
}

// The tools, installed once per test program.
struct Installed {
    TempDir prefix{"nimbrel-node-tools"};
    fs::path bin;
    std::map<std::string, std::string> versions;  // tool -> version its package declares
    std::string skip;                             // why the tests skip, when they do
};

const Installed& installed() {
    static const std::unique_ptr<Installed> tools = [] {
        auto out = std::make_unique<Installed>();
        nimbrel_test::NpmTools npm(fs::path(NIMBREL_BINARY_DIR) / "npm-cache");
        if (!npm.have_npm()) {
            out->skip = "npm not installed";
            return out;
        }
        if (!npm.registry_reachable()) {
            out->skip = nimbrel_test::kRegistryUnreachable;
            return out;
        }
        const fs::path modules = out->prefix.path() / "node_modules";
        out->bin = modules / ".bin";
        std::vector<std::string> packages = kPackages;
        // The machine's npm, asked on a clean HOME.
        std::optional<utils::semver::Version> machine_npm;
        {
            ScopedEnv env;
            env.set("HOME", npm.tool_home().string());
            machine_npm = RealVersionDetector({npm.npm_path().parent_path().string(), 60s}).version("npm");
        }
        const bool own_npm = machine_npm && utils::semver::compare_precedence(*machine_npm, minimum_version(Tool::Npm)) >= 0;
        if (!own_npm) packages.push_back(kNpmPackage);
        auto ran = npm.install(out->prefix.path(), packages);
        if (!ran.ok) {
            out->skip = std::string(nimbrel_test::kRegistryUnreachable) + ": npm install failed: " + ran.err.substr(0, 400);
            return out;
        }
        fs::path npm_package = modules / "npm";
        if (own_npm) {
            const fs::path real = fs::canonical(npm.npm_path());
            fs::create_symlink(real, out->bin / "npm");
            npm_package = real.parent_path().parent_path();  // .../npm/bin/npm-cli.js
        }
        out->versions = {{"npm", manifest_version(npm_package)},
                         {"pnpm", manifest_version(modules / "pnpm")},
                         {"yarn", manifest_version(modules / "@yarnpkg" / "cli-dist")},
                         {"ncu", manifest_version(modules / "npm-check-updates")}};
        return out;
    }();
    return *tools;
}

// The detector the program uses, bound to the installed tools, with a
// limit that a busy test machine cannot exceed.
std::unique_ptr<VersionDetector> real_detector() {
    return std::make_unique<RealVersionDetector>(RealVersionDetector::Options{installed().bin.string(), 60s});
}

// The tools run with a clean HOME of their own.
class CleanHome {
public:
    CleanHome() {
        env_.set("HOME", home_.path().string());
        env_.set("XDG_CONFIG_HOME", (home_.path() / ".config").string());
        env_.set("XDG_DATA_HOME", (home_.path() / ".local/share").string());
        env_.set("XDG_STATE_HOME", (home_.path() / ".local/state").string());
        env_.set("XDG_CACHE_HOME", (home_.path() / ".cache").string());
        env_.set("npm_config_update_notifier", "false");
    }

private:
    TempDir home_{"nimbrel-clean-home"};
    ScopedEnv env_;
};

#define REQUIRE_TOOLS()                                              \
    do {                                                             \
        if (!installed().skip.empty()) GTEST_SKIP() << installed().skip; \
    } while (0)

}  // namespace

TEST(NodeConfigRealTools, EachToolIsDetectedWithItsOwnVersion) {
    REQUIRE_TOOLS();
    CleanHome clean;
    auto detector = real_detector();
    for (const std::string tool : {"npm", "pnpm", "yarn", "ncu"}) {
        const std::string& declared = installed().versions.at(tool);
        ASSERT_FALSE(declared.empty()) << tool;
        auto got = detector->version(tool);
        ASSERT_TRUE(got) << tool << " gave no version";
        EXPECT_EQ(got->to_string(), declared) << tool;
    }
    auto detected = detect_tools(*detector);
    ASSERT_EQ(detected.size(), 4u);
    EXPECT_EQ(detected[0].tool, Tool::Npm);
    EXPECT_EQ(detected[3].tool, Tool::Ncu);
}

// One engine run over one fixture home per case: exactly the alerts of each
// home, in home order and tool order.
TEST(NodeConfigRealTools, FixtureHomes) {
    REQUIRE_TOOLS();
    CleanHome clean;
    TempDir t;
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::vector<std::string> expected;  // descriptions, {h} for the home
    };
    const std::string dash = " \u2014 ";
    const std::vector<Case> cases = {
        {"missing",
         {},
         {"npm cooldown (min-release-age) is not configured at {h}/.npmrc" + dash + "recommend at least 7 days",
          "pnpm cooldown (minimumReleaseAge) is not configured at {h}/.npmrc" + dash +
              "recommend at least 7 days (10080 minutes)",
          "yarn cooldown (npmMinimalAgeGate) is not configured at {h}/.yarnrc.yml" + dash +
              "recommend at least 7 days (10080 minutes)",
          "ncu cooldown (cooldown) is not configured at {h}/.ncurc.json" + dash + "recommend at least 7 days"}},
        {"unreadable",
         {{".npmrc", "min-release-age=7\xff\n"},
          {".yarnrc.yml", "npmMinimalAgeGate: 7d\n---\nother: 1\n"},
          {".ncurc.json", "{"}},
         {"npm cooldown (min-release-age) at {h}/.npmrc cannot be evaluated (read error: stream did not contain valid "
          "UTF-8)" + dash + "fix the config or remove it",
          "pnpm cooldown (minimumReleaseAge) at {h}/.npmrc cannot be evaluated (read error: stream did not contain "
          "valid UTF-8)" + dash + "fix the config or remove it",
          "yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml cannot be evaluated (yaml parse error: deserializing "
          "from YAML containing more than one document is not supported)" + dash + "fix the config or remove it",
          "ncu cooldown (cooldown) at {h}/.ncurc.json cannot be evaluated (json parse error: EOF while parsing an "
          "object at line 1 column 1)" + dash + "fix the config or remove it"}},
        {"invalid",
         {{".npmrc", "min-release-age=7d\nminimumReleaseAge=1w\n"},
          {".yarnrc.yml", "npmMinimalAgeGate: 7 d\n"},
          {".ncurc.yml", "cooldown: 1w\n"}},
         {"npm cooldown (min-release-age) at {h}/.npmrc has an invalid value (7d): expected integer days",
          "pnpm cooldown (minimumReleaseAge) at {h}/.npmrc has an invalid value (1w): expected integer minutes",
          "yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml has an invalid value (7 d): expected a yarn duration "
          "such as `7d`, `1w`, or integer minutes (yarnpkg/berry#6942); yarn would reject this value",
          "ncu cooldown (cooldown) at {h}/.ncurc.yml has an invalid value (1w): expected duration string or integer: "
          "invalid digit found in string"}},
        {"too short",
         {{".npmrc", "min-release-age=6\nminimumReleaseAge=10079\n"},
          {".yarnrc.yml", "npmMinimalAgeGate: 6d\n"},
          {".ncurc.json", "{\"cooldown\": \"6d\"}"}},
         {"npm cooldown (min-release-age) at {h}/.npmrc is set to 6 (518400000 ms), below the recommended 7 days",
          "pnpm cooldown (minimumReleaseAge) at {h}/.npmrc is set to 10079 (604740000 ms), below the recommended 7 "
          "days (10080 minutes)",
          "yarn cooldown (npmMinimalAgeGate) at {h}/.yarnrc.yml is set to 6d (518400000 ms), below the recommended 7 "
          "days (10080 minutes)",
          "ncu cooldown (cooldown) at {h}/.ncurc.json is set to 6d (518400000 ms), below the recommended 7 days"}},
        {"sufficient",
         {{".npmrc", "; hardening\n[section]\nMIN-RELEASE-AGE = \"7\"\nminimumreleaseage=10080\nmin-release-age=1\n"},
          {".yarnrc.yml", "npmMinimalAgeGate: 1w\n"},
          {".ncurc.yml", "cooldown: 7d\n"}},
         {}},
        {"ncu json decides",
         {{".npmrc", "min-release-age=30\nminimumReleaseAge=\"20160\"\n"},
          {".yarnrc.yml", "npmMinimalAgeGate: 10080\n"},
          {".ncurc.json", "{\"upgrade\": true}"},
          {".ncurc.yml", "cooldown: 30\n"}},
         {"ncu cooldown (cooldown) is not configured at {h}/.ncurc.json" + dash + "recommend at least 7 days"}},
    };
    std::vector<collectors::Home> homes;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const fs::path home = t.path() / c.name;
        fs::create_directories(home);
        for (const auto& [name, content] : c.files) write_file(home / name, content);
        homes.push_back(home);
        for (std::string e : c.expected) {
            for (std::size_t at; (at = e.find("{h}")) != std::string::npos;) e.replace(at, 3, home.string());
            expected.push_back(e);
        }
    }
    auto alerts = NodeConfigAlertEngine(homes, real_detector()).run();
    ASSERT_TRUE(alerts.ok());
    std::vector<std::string> got;
    for (const auto& a : alerts.value()) got.push_back(a.description);
    EXPECT_EQ(got, expected);
    // The line numbers of .npmrc values.
    for (const auto& a : alerts.value()) {
        if (a.description.find("is set to 10079") != std::string::npos) {
            EXPECT_EQ(a.details.line_number, 2u);
        }
    }
}
