// The program's command line: the seven subcommands, their options, value
// types, defaults and environment fallbacks, and the parse that turns the
// process arguments into one `Command` (or into a help, version or usage-error
// text with the exit status that goes with it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli {

// Which data `collect` gathers and publishes.
enum class Dataset {
    All,
    Assets,
    Alerts,
};

// "All", "Assets" or "Alerts" (the names used in log messages).
std::string_view dataset_debug_name(Dataset dataset);

// The command-line word: "all", "assets" or "alerts".
std::string_view dataset_word(Dataset dataset);

inline constexpr std::uint64_t kDefaultInterval = 43200;
inline constexpr const char* kApiKeyEnv = "NIMBREL_API_KEY";
inline constexpr const char* kDeveloperEmailEnv = "NIMBRELLAB_DEVELOPER_EMAIL";
inline constexpr const char* kDeveloperNameEnv = "NIMBRELLAB_DEVELOPER_NAME";
inline constexpr const char* kCommandName = "nimbrel-endpoint-cli";

// The production API base URL (the default of `--endpoint`).
std::string production_api_url();

struct SelfInstall {
    std::optional<std::filesystem::path> prefix;
    bool daemon = false;
    std::uint64_t interval = kDefaultInterval;
    std::optional<std::string> api_key;
    std::string endpoint = production_api_url();
    bool skip_deps = false;

    bool operator==(const SelfInstall&) const = default;
};

struct SelfUninstall {
    std::optional<std::filesystem::path> prefix;

    bool operator==(const SelfUninstall&) const = default;
};

struct SelfUpdate {
    std::optional<std::filesystem::path> prefix;

    bool operator==(const SelfUpdate&) const = default;
};

struct SelfReconfigure {
    std::optional<std::string> api_key;
    std::optional<std::string> endpoint;
    std::optional<std::filesystem::path> plist_path;
    std::optional<std::filesystem::path> env_file;
    std::optional<std::filesystem::path> service_file;

    bool operator==(const SelfReconfigure&) const = default;
};

struct SetInterval {
    std::uint64_t interval = 0;
    std::optional<std::filesystem::path> plist_path;
    std::optional<std::filesystem::path> timer_path;

    bool operator==(const SetInterval&) const = default;
};

struct Collect {
    std::optional<std::string> api_key;
    std::string endpoint = production_api_url();
    bool dry_run = false;
    Dataset dataset = Dataset::All;
    std::optional<std::filesystem::path> tessit_path;
    std::optional<std::string> developer_email;
    std::optional<std::string> developer_name;
    bool no_cache = false;
    // Every `--probe` value split at ",", in order; absent when no `--probe`.
    std::optional<std::vector<std::string>> probe;

    bool operator==(const Collect&) const = default;
};

struct PolicySync {
    std::optional<std::string> api_key;
    std::optional<std::string> api_url;

    bool operator==(const PolicySync&) const = default;
};

// The parsed command line, one variant per subcommand in help order.
using Command = std::variant<SelfInstall, SelfUninstall, SelfUpdate, SelfReconfigure, SetInterval, Collect, PolicySync>;

// Help, version or a usage error: what to print and the exit status.
struct ExitRequest {
    int code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

using ParseOutcome = std::variant<Command, ExitRequest>;

// Looks an environment variable up; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses the process arguments (the first is the program's path; its file
// name is shown in usage lines). Environment fallbacks come from `getenv`.
// Never throws.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const EnvLookup& getenv);

// The command entry points that `dispatch` calls; tests put their own in.
struct EntryPoints {
    std::function<Status(const SelfInstall&)> install;
    std::function<Status(const SelfUninstall&)> uninstall;
    std::function<Status(const SelfUpdate&)> update;
    std::function<Status(const SelfReconfigure&)> reconfigure;
    std::function<Status(const SetInterval&)> set_interval;
    std::function<Status(const Collect& args)> collect;
    std::function<Status(const PolicySync&)> policy_sync;

    // The program's own commands.
    static EntryPoints real();
};

// Checks the command's precondition (an API key where one is needed) and
// calls its entry point, returning the entry point's result unchanged.
Status dispatch(const Command& command, const EntryPoints& entry_points);
Status dispatch(const Command& command);

}  // namespace nimbrel_endpoint_cli
