/*
 * Changes the API key in the daemon's env file, the endpoint in its service file, or both, then
 * has systemd pick up the result. run_with validates the options, reads the files concerned and
 * prepares the new texts in memory before it writes anything, so bad input or an unexpected file
 * layout leaves both files as they were. The two replace functions work purely on text and do no
 * file access. Reload and restart come last, once the writes have succeeded.
 */
#include "cmd/reconfigure.hpp"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/systemctl.hpp"
#include "cmd/units.hpp"

namespace nimbrel_endpoint_cli::cmd::reconfigure {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links, so a dangling link counts as absent, as does a path for which stat fails
// for another reason.
bool has_metadata(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Line breaks are refused because both files are edited line by line and a value must stay on its
// own line. The double quote is refused in the endpoint because replace_endpoint_in_service takes
// the next quote as the end of the value.
Status validate(const SelfReconfigure& options) {
    if (options.api_key) {
        const std::string& key = *options.api_key;
        if (key.empty()) return Error("api key must not be empty");
        if (key.find_first_of("\r\n") != std::string::npos) return Error("api key must not contain newline characters");
        if (key.find('"') != std::string::npos) return Error("api key must not contain double-quote characters");
    }
    if (!options.api_key && !options.endpoint) return Error("at least one of --api-key or --endpoint must be supplied");
    if (options.endpoint) {
        const std::string& endpoint = *options.endpoint;
        if (endpoint.find_first_of("\r\n") != std::string::npos) {
            return Error("endpoint must not contain newline characters");
        }
        if (endpoint.find('"') != std::string::npos) return Error("endpoint must not contain double-quote characters");
        if (endpoint.find_first_of(";|`") != std::string::npos) {
            return Error("endpoint must not contain semicolons, pipes, or backticks");
        }
    }
    return ok_status();
}

// Reads a daemon file that must exist; `kind` names it in the message.
Result<std::string> read_existing(const fs::path& path, std::string_view kind) {
    if (!has_metadata(path)) {
        return Error(fmt::format("systemd {} not found: {}. Is nimbrel-endpoint installed?", kind, path.string()));
    }
    return units::read_text(path);
}

}  // namespace

// Swaps only the text between the quotes and keeps the rest of the line. With the endpoint "new",
// `ExecStart=/bin/x --endpoint "old" --y` becomes `ExecStart=/bin/x --endpoint "new" --y`. A file
// without such an argument is an error, not an append.
Result<std::string> replace_endpoint_in_service(std::string_view service_text, std::string_view endpoint) {
    constexpr std::string_view kOpening = "--endpoint \"";
    const std::string escaped = units::escape_argument(endpoint);
    std::vector<std::string> lines;
    bool replaced = false;
    for (std::string_view line : units::split_lines(service_text)) {
        std::string out(line);
        // The equals sign is part of the ten characters compared, so ExecStartPre= lines and
        // commented-out lines are passed through unchanged.
        if (units::trim_start(line).substr(0, 10) == "ExecStart=") {
            const std::size_t open = line.find(kOpening);
            if (open != std::string_view::npos) {
                const std::size_t value = open + kOpening.size();
                const std::size_t close = line.find('"', value);
                if (close != std::string_view::npos) {
                    // The first piece ends just after the opening quote and the last begins at the
                    // closing one, so both quotes survive.
                    out = std::string(line.substr(0, value)) + escaped + std::string(line.substr(close));
                    replaced = true;
                }
            }
        }
        lines.push_back(std::move(out));
    }
    if (!replaced) return Error("--endpoint argument not found in ExecStart line of service file");
    const bool final_newline = !service_text.empty() && service_text.back() == '\n';
    return units::join_lines(lines, final_newline);
}

// Each line that starts with the variable's name and "=" is replaced, duplicates included; if none
// does, the key line is appended. Matching the "=" too keeps longer variable names with the same
// beginning intact.
std::string replace_api_key_in_env(std::string_view env_text, std::string_view api_key) {
    const std::string key_prefix = std::string(units::API_KEY_VAR) + "=";
    const std::string key_line = units::env_line(api_key);
    std::vector<std::string> lines;
    bool replaced = false;
    for (std::string_view line : units::split_lines(env_text)) {
        if (line.substr(0, key_prefix.size()) == key_prefix) {
            lines.push_back(key_line);
            replaced = true;
        } else {
            lines.emplace_back(line);
        }
    }
    if (!replaced) lines.push_back(key_line);
    return units::join_lines(lines, true);
}

Status run(const SelfReconfigure& options) { return run_with(options, System::from_process()); }

Status run_with(const SelfReconfigure& options, const System& system) {
    if (Status s = validate(options); !s) return s;
    const fs::path env_path = options.env_file.value_or(system.env_file());
    const fs::path service_path = options.service_file.value_or(system.service_file());

    // A new text that is set marks a file to be written; old_env keeps the previous content for
    // the rollback below.
    std::optional<std::string> old_env, new_env, new_service;
    if (options.api_key) {
        Result<std::string> text = read_existing(env_path, "env file");
        if (!text) return std::move(text).error();
        new_env = replace_api_key_in_env(*text, *options.api_key);
        // The move must follow the replacement, which still reads from the same string.
        old_env = std::move(*text);
    }
    if (options.endpoint) {
        Result<std::string> text = read_existing(service_path, "service file");
        if (!text) return std::move(text).error();
        Result<std::string> replaced = replace_endpoint_in_service(*text, *options.endpoint);
        if (!replaced) return std::move(replaced).error();
        new_service = std::move(*replaced);
    }

    if (new_env) {
        if (Status s = write_atomic_linux(env_path, *new_env, 0600); !s) return s;
    }
    if (new_service) {
        if (Status s = write_atomic_linux(service_path, *new_service, 0644); !s) {
            // Puts the old key back so that a failed service write doesn't leave half of the
            // change applied. The result of this attempt is ignored, and the caller gets the
            // original service error.
            if (old_env) (void)write_atomic_linux(env_path, *old_env, 0600);
            return s;
        }
    }

    if (Status s = systemctl::reload_and_restart(system.path_var); !s) return s;
    system.say("Daemon reconfigured. New settings take effect on the next scheduled run.");
    return ok_status();
}

}  // namespace nimbrel_endpoint_cli::cmd::reconfigure
