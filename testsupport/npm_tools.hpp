// npm as the tests run it: the machine's npm with a private home, and the
// npm cache kept in the build directory so that reruns need the registry
// only for what is not cached yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace nimbrel_test {

// Skips the test when npm is missing or the registry cannot be reached.
#define NIMBREL_REQUIRE_REGISTRY(tools)                                                    \
    do {                                                                                   \
        if (!(tools).have_npm()) GTEST_SKIP() << "npm not installed";                      \
        if (!(tools).registry_reachable()) GTEST_SKIP() << nimbrel_test::kRegistryUnreachable; \
    } while (0)

inline constexpr char kRegistryUnreachable[] = "npm registry not reachable";

class NpmTools {
public:
    // `cache`: the npm cache directory (created when missing).
    explicit NpmTools(std::filesystem::path cache);

    bool have_npm() const { return npm_.has_value(); }
    const std::filesystem::path& npm_path() const { return *npm_; }
    const std::filesystem::path& cache() const { return cache_; }
    // The HOME (and XDG directories) every tool run gets: empty, private.
    const std::filesystem::path& tool_home() const { return tool_home_; }

    using Ran = ToolRun;

    // Runs a Node tool with the private home and the shared cache.
    Ran run(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& cwd) const;
    Ran npm(const std::vector<std::string>& args, const std::filesystem::path& cwd) const;

    // Installs packages ("name@version") into `prefix`/node_modules, scripts
    // not run, from the cache where it can.
    Ran install(const std::filesystem::path& prefix, const std::vector<std::string>& packages) const;

    // Whether the registry answers (a cached answer counts); asked once.
    bool registry_reachable() const;

private:
    TempDir tmp_;
    std::filesystem::path cache_, tool_home_;
    std::optional<std::filesystem::path> npm_;
};

}  // namespace nimbrel_test
