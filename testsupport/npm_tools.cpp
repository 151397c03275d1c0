/*
 * Runs npm and other Node tools with their home in a temporary directory, while the npm cache
 * stays at the caller's path and outlives the object. npm, install and registry_reachable all end
 * in run, which sets the environment and applies the time limit. These three dereference the npm
 * path looked up at construction, so have_npm() must be true before they are called.
 */
#include "npm_tools.hpp"

#include <chrono>

#include "utils/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace utils = nimbrel_endpoint_cli::utils;

namespace nimbrel_test {

NpmTools::NpmTools(fs::path cache) : cache_(std::move(cache)) {
    fs::create_directories(cache_);
    tool_home_ = tmp_.path() / "tool-home";
    fs::create_directories(tool_home_);
    npm_ = utils::find_in_path("npm");
}

NpmTools::Ran NpmTools::run(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) const {
    utils::Command c(program);
    c.args = args;
    c.current_dir(cwd);
    // A private HOME keeps the user's own .npmrc out of the run.
    c.set_env("HOME", tool_home_.string());
    c.set_env("npm_config_cache", cache_.string());
    c.set_env("npm_config_update_notifier", "false");
    c.set_env("npm_config_audit", "false");
    c.set_env("npm_config_fund", "false");
    c.set_env("XDG_CONFIG_HOME", (tool_home_ / ".config").string());
    c.set_env("XDG_DATA_HOME", (tool_home_ / ".local/share").string());
    c.set_env("XDG_STATE_HOME", (tool_home_ / ".local/state").string());
    c.set_env("XDG_CACHE_HOME", (cache_ / "xdg").string());
    return run_test_tool(std::move(c), 300s);
}

NpmTools::Ran NpmTools::npm(const std::vector<std::string>& args, const fs::path& cwd) const {
    return run(*npm_, args, cwd);
}

NpmTools::Ran NpmTools::install(const fs::path& prefix, const std::vector<std::string>& packages) const {
    fs::create_directories(prefix);
    std::vector<std::string> args = {"install", "--prefix", prefix.string(), "--no-audit", "--no-fund",
                                     "--ignore-scripts", "--prefer-offline"};
    args.insert(args.end(), packages.begin(), packages.end());
    // Running from the tool home keeps npm from picking up a project in the test's current
    // directory.
    return npm(args, tool_home_);
}

bool NpmTools::registry_reachable() const {
    // The static is shared by all instances: the first caller's answer, with its cache, holds for
    // the process. No retries and a 20-second fetch timeout keep the check short when offline.
    static const bool reachable =
        npm({"view", "ms@2.1.3", "version", "--prefer-offline", "--fetch-retries=0", "--fetch-timeout=20000"},
            tool_home_)
            .ok;
    return reachable;
}

}  // namespace nimbrel_test
