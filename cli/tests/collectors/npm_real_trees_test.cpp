// The Node collectors on real package trees that the test makes itself with
// npm and pnpm from the npm registry: a project installed by `npm install`
// (scoped packages, conflicting versions that npm must nest), the same
// project installed by pnpm 9, and a global prefix made by `npm install -g`.
//
// How results are compared: the package managers' own listings
// (`npm ls --all --json --long`, `pnpm list --depth Infinity --json`) give
// the set of (name, version, package directory) triples of every installed
// package, deduplicated; the collectors' components give the same triples
// from (name, version, each path). The two sets must be equal, and every
// component's package URL must be the npm URL of its name and version.
//
// The npm cache lives in the build directory, so that reruns need the
// registry only for what is not cached yet. When the registry cannot be
// reached the tests are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/mod.hpp"
#include "cache/sqlite.hpp"
#include "collectors/npm.hpp"
#include "utils/process.hpp"
#include "fixtures.hpp"
#include "npm_tools.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli;
using namespace std::chrono_literals;
using collectors::Component;
namespace npm = collectors::npm;

using nimbrel_test::TempDir;

using nimbrel_test::write_file;

namespace {

constexpr const char* kUnreachable = nimbrel_test::kRegistryUnreachable;

// Small packages whose versions conflict, so that npm nests some of them:
// debug 2.6.9 wants ms 2.0.0 and supports-color 7.2.0 wants has-flag 4.
const char kManifest[] = R"({"name":"fixture","version":"1.0.0","private":true,"dependencies":{
  "ms":"2.1.3","debug":"2.6.9","@types/ms":"0.7.34","supports-color":"7.2.0","has-flag":"3.0.0"}})";

using Triple = std::tuple<std::string, std::string, std::string>;  // name, version, path
using Triples = std::set<Triple>;

Triples triples_of(const std::vector<Component>& components) {
    Triples out;
    for (const auto& c : components) {
        EXPECT_EQ(c.purl, npm::npm_purl(c.name, c.version)) << c.name;
        for (const auto& p : std::get<collectors::PackageDetails>(*c.details).paths) out.emplace(c.name, c.version, p);
    }
    return out;
}

// Every dependency of an `npm ls --long` or `pnpm list` tree, recursively.
void listed_triples(const nlohmann::json& node, Triples& out) {
    for (const char* key : {"dependencies", "devDependencies", "optionalDependencies"}) {
        if (!node.contains(key) || !node[key].is_object()) continue;
        for (const auto& [name, dep] : node[key].items()) {
            if (!dep.is_object() || !dep.contains("version") || !dep.contains("path")) continue;
            if (dep.value("missing", false)) continue;
            std::string real_name = dep.contains("name") && dep["name"].is_string() ? dep["name"].get<std::string>() : name;
            out.emplace(real_name, dep["version"].get<std::string>(), dep["path"].get<std::string>());
            listed_triples(dep, out);
        }
    }
}

// npm with a private home and the shared cache, and pnpm 9.
class Tools : public nimbrel_test::NpmTools {
public:
    Tools() : NpmTools(fs::path(NIMBREL_BINARY_DIR) / "npm-cache") {
        const fs::path base = fs::path(NIMBREL_BINARY_DIR) / "npm-real-trees";
        pnpm_prefix_ = base / "pnpm9";
        pnpm_store_ = base / "pnpm-store";
    }

    // pnpm 9, installed from the registry into the build directory once.
    std::optional<fs::path> pnpm() const {
        const fs::path bin = pnpm_prefix_ / "node_modules" / ".bin" / "pnpm";
        if (fs::exists(bin)) return bin;
        auto r = install(pnpm_prefix_, {"pnpm@9"});
        if (!r.ok || !fs::exists(bin)) return std::nullopt;
        return bin;
    }
    const fs::path& pnpm_store() const { return pnpm_store_; }

private:
    fs::path pnpm_prefix_, pnpm_store_;
};

#define REQUIRE_REGISTRY(tools) NIMBREL_REQUIRE_REGISTRY(tools)

nlohmann::json parse_listing(const Tools::Ran& r) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out.substr(0, 400) << r.err.substr(0, 400);
    return j;
}

// Every dependency that `npm ls` lists in the project.
Triples npm_listed(const Tools& tools, const fs::path& project) {
    Triples out;
    listed_triples(parse_listing(tools.npm({"ls", "--all", "--json", "--long"}, project)), out);
    return out;
}

}  // namespace

TEST(NpmRealTrees, ProjectInstalledByNpm) {
    Tools tools;
    REQUIRE_REGISTRY(tools);
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path project = home / "work" / "fixture";
    write_file(project / "package.json", kManifest);
    auto installed =
        tools.npm({"install", "--no-audit", "--no-fund", "--ignore-scripts", "--prefer-offline"}, project);
    if (!installed.ok) GTEST_SKIP() << kUnreachable << ": npm install failed: " << installed.err.substr(0, 400);

    const Triples listed = npm_listed(tools, project);
    ASSERT_EQ(listed.size(), 7u);
    // Two of them exist only in folders nested inside packages.
    const std::string nm = (project / "node_modules").string();
    EXPECT_TRUE(listed.count({"ms", "2.0.0", nm + "/debug/node_modules/ms"}));
    EXPECT_TRUE(listed.count({"has-flag", "4.0.0", nm + "/supports-color/node_modules/has-flag"}));

    auto found = npm::NpmProjectCollector(collectors::Context{}, home).collect();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(triples_of(found.value()), listed);
    for (const auto& c : found.value()) {
        if (c.name == "@types/ms") {
            EXPECT_EQ(c.purl, "pkg:npm/types/ms@0.7.34");
        }
    }
}

TEST(NpmRealTrees, ProjectInstalledByPnpm) {
    Tools tools;
    REQUIRE_REGISTRY(tools);
    auto pnpm = tools.pnpm();
    if (!pnpm) GTEST_SKIP() << kUnreachable << ": pnpm@9 could not be installed";
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path project = home / "work" / "fixture";
    write_file(project / "package.json", kManifest);
    auto installed = tools.run(*pnpm,
                               {"install", "--store-dir", tools.pnpm_store().string(), "--ignore-scripts",
                                "--prefer-offline", "--reporter", "silent"},
                               project);
    if (!installed.ok) GTEST_SKIP() << kUnreachable << ": pnpm install failed: " << installed.err.substr(0, 400);

    auto listing = parse_listing(tools.run(*pnpm, {"list", "--depth", "Infinity", "--json"}, project));
    Triples listed;
    ASSERT_TRUE(listing.is_array() && !listing.empty());
    for (const auto& p : listing) listed_triples(p, listed);
    // pnpm keeps each version once, in its store.
    ASSERT_EQ(listed.size(), 7u);
    for (const auto& [name, version, path] : listed) {
        EXPECT_EQ(path.rfind((project / "node_modules" / ".pnpm").string(), 0), 0u) << path;
    }

    auto found = npm::NpmProjectCollector(collectors::Context{}, home).collect();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(triples_of(found.value()), listed);
}

TEST(NpmRealTrees, GlobalPrefixInstalledByNpm) {
    Tools tools;
    REQUIRE_REGISTRY(tools);
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path prefix = home / ".npm-global";
    auto installed = tools.npm({"install", "-g", "--prefix", prefix.string(), "--no-audit", "--no-fund",
                                "--ignore-scripts", "--prefer-offline", "debug@2.6.9", "supports-color@7.2.0",
                                "@types/ms@0.7.34"},
                               t.path());
    if (!installed.ok) GTEST_SKIP() << kUnreachable << ": npm install -g failed: " << installed.err.substr(0, 400);

    // The whole tree through the home's ~/.npm-global root.
    Triples listed;
    listed_triples(parse_listing(tools.npm({"ls", "-g", "--all", "--json", "--long", "--prefix", prefix.string()},
                                           t.path())),
                   listed);
    ASSERT_EQ(listed.size(), 5u);  // the three, and ms and has-flag nested in them
    auto scoped = npm::NpmUserScopedCollector(collectors::Context{}, home).collect();
    ASSERT_TRUE(scoped.ok());
    EXPECT_EQ(triples_of(scoped.value()), listed);

    // Through npm itself (no osquery), with npm pointed at the prefix through
    // its environment: the top level from "npm list", then the packages
    // nested inside them, so that the whole tree of "npm ls -g --all" is
    // reported.
    Triples top;
    const auto top_listing =
        parse_listing(tools.npm({"ls", "-g", "--depth=0", "--json", "--prefix", prefix.string()}, t.path()));
    for (const auto& [name, dep] : top_listing["dependencies"].items())
        top.emplace(name, dep["version"].get<std::string>(), (prefix / "lib" / "node_modules" / name).string());
    ASSERT_EQ(top.size(), 3u);

    nimbrel_test::ScopedEnv env;
    env.set("npm_config_prefix", prefix.string());
    env.set("npm_config_cache", tools.cache().string());
    env.set("npm_config_update_notifier", "false");
    env.set("HOME", tools.tool_home().string());
    collectors::Context options;  // no osquery
    options.path = tools.npm_path().parent_path().string();
    auto global = npm::NpmCollector(options).collect();
    ASSERT_TRUE(global.ok());
    EXPECT_EQ(triples_of(global.value()), listed);
    // The list's own packages come first.
    ASSERT_EQ(global->size(), 5u);
    Triples first;
    for (std::size_t i = 0; i < 3; ++i)
        first.emplace(global.value()[i].name, global.value()[i].version,
                      std::get<collectors::PackageDetails>(*global.value()[i].details).paths.at(0));
    EXPECT_EQ(first, top);
}

// A warm run over a real project equals a run without the cache after each
// change npm makes below the top node_modules folder: an override that
// moves the ms nested in debug to another version, a package that joins the
// existing @types scope, and an uninstall.
TEST(NpmRealTrees, WarmRunsFollowOverridesInstallsAndUninstalls) {
    Tools tools;
    REQUIRE_REGISTRY(tools);
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path project = home / "work" / "fixture";
    const fs::path nm = project / "node_modules";
    write_file(project / "package.json", kManifest);
    const std::vector<std::string> quiet = {"--no-audit", "--no-fund", "--ignore-scripts", "--prefer-offline"};
    auto npm = [&](std::vector<std::string> args) {
        args.insert(args.end(), quiet.begin(), quiet.end());
        return tools.npm(args, project);
    };
    auto installed = npm({"install"});
    if (!installed.ok) GTEST_SKIP() << kUnreachable << ": npm install failed: " << installed.err.substr(0, 400);

    auto opened = cache::SqliteCache::open(t.path() / "cache" / "scan-cache.db");
    ASSERT_TRUE(opened.ok());
    const cache::SharedCache shared = opened.value();
    auto collect = [&home](cache::SharedCache cache) {
        collectors::Context context;
        if (cache) context.cache = std::move(cache);
        auto found = npm::NpmProjectCollector(context, home).collect();
        EXPECT_TRUE(found.ok());
        return triples_of(found.value());
    };
    // Each step: what npm lists, the run without the cache and the warm run agree.
    auto check = [&](const std::string& step) {
        const Triples want = npm_listed(tools, project);
        EXPECT_EQ(collect(nullptr), want) << step;
        EXPECT_EQ(collect(shared), want) << step;
        return want;
    };
    const std::string debug_ms = (nm / "debug/node_modules/ms").string();
    EXPECT_TRUE(check("installed").count({"ms", "2.0.0", debug_ms}));
    EXPECT_EQ(collect(shared), npm_listed(tools, project));  // now served from the cache

    auto manifest = nlohmann::json::parse(kManifest);
    manifest["overrides"] = {{"debug", {{"ms", "2.1.2"}}}};
    write_file(project / "package.json", manifest.dump());
    ASSERT_TRUE(npm({"install"}).ok);
    const Triples overridden = check("override");
    EXPECT_TRUE(overridden.count({"ms", "2.1.2", debug_ms}));
    EXPECT_FALSE(overridden.count({"ms", "2.0.0", debug_ms}));

    ASSERT_TRUE(npm({"install", "@types/lodash@4.14.202"}).ok);
    EXPECT_TRUE(check("scope joined").count({"@types/lodash", "4.14.202", (nm / "@types/lodash").string()}));

    ASSERT_TRUE(npm({"uninstall", "has-flag"}).ok);
    const Triples uninstalled = check("uninstall");
    EXPECT_FALSE(uninstalled.count({"has-flag", "3.0.0", (nm / "has-flag").string()}));
    EXPECT_TRUE(std::any_of(uninstalled.begin(), uninstalled.end(), [](const Triple& p) {
        return std::get<0>(p) == "has-flag" && std::get<1>(p) == "4.0.0";
    }));
}
