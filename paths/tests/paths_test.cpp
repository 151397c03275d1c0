#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "fixtures.hpp"
#include "paths/paths.hpp"

namespace p = nimbrel_endpoint_paths;
namespace fs = std::filesystem;

namespace {

// An environment built by the test: variables, root or not, passwd home.
p::Env fake_env(std::map<std::string, std::string> vars, bool root,
                std::optional<fs::path> passwd_home = fs::path("/home/pw")) {
    p::Env env;
    env.var = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.is_root = [root] { return root; };
    env.passwd_home = [passwd_home] { return passwd_home; };
    return env;
}

p::Paths resolve_ok(const std::optional<fs::path>& explicit_root, const p::Env& env) {
    auto r = p::Paths::resolve(explicit_root, env);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    return r.ok() ? *r : p::Paths{};
}

TEST(PathsResolve, RootWithInstallDirUsesSystemLayout) {
    const auto paths = resolve_ok(std::nullopt, fake_env({{"NIMBREL_INSTALL_DIR", "/opt/D"}}, true));
    EXPECT_EQ(paths.root, "/opt/D");
    EXPECT_FALSE(paths.user_scoped);
    EXPECT_EQ(paths.endpoint_policy_path(), "/opt/D/state/shared/corvane_policy.json");
    EXPECT_EQ(paths.identity_dir(), "/opt/D/state/endpoint-cli/identity");
    EXPECT_EQ(paths.package_state_dir(p::kGuardPackage), "/opt/D/state/endpoint-corvex");
    EXPECT_EQ(paths.corvex_bin(), "/opt/D/packages/endpoint-corvex/current/bin/nimbrel-endpoint-corvex");
    EXPECT_EQ(paths.current_bin(p::kCollectorPackage), "/opt/D/packages/endpoint-cli/current/bin/nimbrel-endpoint-cli");
}

TEST(PathsResolve, UserWithInstallDirUsesFlatLayout) {
    const auto paths = resolve_ok(std::nullopt, fake_env({{"NIMBREL_INSTALL_DIR", "/opt/D"}}, false));
    EXPECT_EQ(paths.root, "/opt/D");
    EXPECT_TRUE(paths.user_scoped);
    EXPECT_EQ(paths.endpoint_policy_path(), "/opt/D/corvane_policy.json");
    EXPECT_EQ(paths.identity_dir(), "/opt/D/identity");
    EXPECT_EQ(paths.package_state_dir(p::kCollectorPackage), "/opt/D");
    EXPECT_EQ(paths.current_dir("endpoint-cli"), "/opt/D/packages/endpoint-cli/current");
    EXPECT_EQ(paths.corvex_bin(), "/opt/D/packages/endpoint-corvex/current/bin/nimbrel-endpoint-corvex");
}

TEST(PathsResolve, ChoosesRootInOrderOfPreference) {
    struct Case {
        const char* name;
        std::optional<fs::path> explicit_root;
        std::map<std::string, std::string> vars;
        bool root;
        fs::path expected;
    };
    const Case cases[] = {
        {"explicit beats variable", fs::path("/explicit"), {{"NIMBREL_INSTALL_DIR", "/var-root"}}, false, "/explicit"},
        {"empty variable counts as set", std::nullopt, {{"NIMBREL_INSTALL_DIR", ""}, {"HOME", "/h"}}, false, ""},
        {"root without variable", std::nullopt, {{"HOME", "/h"}}, true, "/var/lib/NimbrelLabs"},
        {"user: absolute XDG_DATA_HOME", std::nullopt, {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, false,
         "/xdg/NimbrelLabs"},
        {"user: relative XDG_DATA_HOME ignored", std::nullopt, {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/h"}}, false,
         "/h/.local/share/NimbrelLabs"},
        {"user: empty HOME falls back to passwd", std::nullopt, {{"HOME", ""}}, false,
         "/home/pw/.local/share/NimbrelLabs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paths = resolve_ok(c.explicit_root, fake_env(c.vars, c.root));
        EXPECT_EQ(paths.root, c.expected);
        EXPECT_EQ(paths.user_scoped, !c.root);
    }
}

TEST(PathsResolve, EmptyInstallDirGivesRelativeLayout) {
    const auto paths = resolve_ok(std::nullopt, fake_env({{"NIMBREL_INSTALL_DIR", ""}}, false));
    EXPECT_EQ(paths.endpoint_policy_path(), "corvane_policy.json");
    EXPECT_EQ(paths.corvex_bin(), "packages/endpoint-corvex/current/bin/nimbrel-endpoint-corvex");
    EXPECT_TRUE(paths.corvex_bin().is_relative());
}

TEST(PathsResolve, FailsOnlyWithoutAnyDataDirectory) {
    const auto env = fake_env({}, false, std::nullopt);
    auto r = p::Paths::resolve(std::nullopt, env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              "cannot determine the Nimbrel endpoint install directory: set NIMBREL_INSTALL_DIR or pass an explicit path");
    p::ResolveError typed{p::ResolveError::Kind::NoInstallDir};
    EXPECT_FALSE(p::Paths::try_resolve(std::nullopt, env, &typed).has_value());
    EXPECT_EQ(typed.debug(), "NoInstallDir");
    EXPECT_EQ(typed.message(), r.error().display());

    // Root, the variable or an explicit root each rescue it.
    EXPECT_TRUE(p::Paths::resolve(std::nullopt, fake_env({}, true, std::nullopt)).ok());
    EXPECT_TRUE(p::Paths::resolve(std::nullopt, fake_env({{"NIMBREL_INSTALL_DIR", "/d"}}, false, std::nullopt)).ok());
    EXPECT_TRUE(p::Paths::resolve(fs::path("/e"), env).ok());
}

TEST(FixedLocations, SystemAndUserDirectories) {
    EXPECT_EQ(p::system_install_dir(), "/var/lib/NimbrelLabs");
    EXPECT_EQ(p::system_cache_dir(), "/var/lib/NimbrelLabs/state/endpoint-cli/cache");
    EXPECT_EQ(p::system_identity_dir(), "/var/lib/NimbrelLabs/state/endpoint-cli/identity");
    EXPECT_EQ(p::system_identity_dir_under("/mnt/c/ProgramData"),
              "/mnt/c/ProgramData/NimbrelLabs/state/endpoint-cli/identity");
    EXPECT_EQ(p::user_data_dir_for_home("/home/ann"), "/home/ann/.local/share/NimbrelLabs");

    const auto env = fake_env({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_DATA_HOME", ""}}, false);
    EXPECT_EQ(p::user_cache_dir(env), fs::path("/c/NimbrelLabs"));
    EXPECT_EQ(p::user_data_dir(env), fs::path("/h/.local/share/NimbrelLabs"));
    EXPECT_EQ(p::user_cache_dir(fake_env({{"HOME", "/h"}, {"XDG_CACHE_HOME", "c"}}, false)),
              fs::path("/h/.cache/NimbrelLabs"));
    EXPECT_EQ(p::user_cache_dir(fake_env({}, false, std::nullopt)), std::nullopt);
    // An absolute XDG directory needs no home.
    EXPECT_EQ(p::user_data_dir(fake_env({{"XDG_DATA_HOME", "/x"}}, false, std::nullopt)), fs::path("/x/NimbrelLabs"));
}

TEST(WorldTraversableChain, Cases) {
    using V = std::vector<fs::path>;
    const fs::path root = "/var/lib/NimbrelLabs";
    EXPECT_EQ(p::world_traversable_chain(root, "/var/lib/NimbrelLabs/state/shared"),
              (V{"/var/lib/NimbrelLabs", "/var/lib/NimbrelLabs/state", "/var/lib/NimbrelLabs/state/shared"}));
    EXPECT_EQ(p::world_traversable_chain(root, "/tmp/elsewhere"), (V{"/tmp/elsewhere"}));
    EXPECT_EQ(p::world_traversable_chain(root, root), (V{root}));
    // Whole components: a sibling sharing a prefix of letters is outside.
    EXPECT_EQ(p::world_traversable_chain(root, "/var/lib/NimbrelLabsX/state"), (V{"/var/lib/NimbrelLabsX/state"}));
    // A trailing separator on the root changes nothing.
    EXPECT_EQ(p::world_traversable_chain("/r/", "/r/a"), (V{"/r", "/r/a"}));
    // Relative layout (empty root): the working directory itself is not listed.
    EXPECT_EQ(p::world_traversable_chain("", "state/shared"), (V{"state", "state/shared"}));
    EXPECT_EQ(p::world_traversable_chain("", ""), V{});
}

class MakeWorldTraversable : public ::testing::Test {
protected:
    nimbrel_test::TempDir tmp_{"paths_test"};
    const fs::path dir_ = tmp_.path();
};

using nimbrel_test::mode_of;

TEST_F(MakeWorldTraversable, AddsBitsOnlyWhenMissing) {
    const fs::path d = dir_ / "d";
    fs::create_directory(d);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    EXPECT_FALSE(p::make_world_traversable(d));
    EXPECT_EQ(mode_of(d), 0755u);

    // Already 0755: nothing is written, so the change time stays put (a chmod
    // to the same mode would move it). Checked through a link, which is
    // followed.
    struct stat before {};
    ASSERT_EQ(::stat(d.c_str(), &before), 0);
    fs::create_directory_symlink(d, dir_ / "link");
    ::usleep(20000);
    EXPECT_FALSE(p::make_world_traversable(dir_ / "link"));
    struct stat after {};
    ASSERT_EQ(::stat(d.c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(mode_of(d), 0755u);

    // Never removes a bit.
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    EXPECT_FALSE(p::make_world_traversable(d));
    EXPECT_EQ(mode_of(d), 0777u);
}

TEST_F(MakeWorldTraversable, MissingPathGivesNoSuchFile) {
    const auto ec = p::make_world_traversable(dir_ / "missing");
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_EQ(ec.category(), std::system_category());
}

}  // namespace
