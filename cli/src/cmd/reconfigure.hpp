// The `self-reconfigure` command: the daemon's API key (environment file)
// and endpoint (the service unit's ExecStart= line) changed in place, each
// file replaced atomically, then systemd reloaded and the timer restarted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/files.hpp"
#include "cmd/system.hpp"
#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::reconfigure {

// The command on the real machine.
Status run(const SelfReconfigure& options);
// The command with the machine given (the default file paths lie in its unit
// directory).
Status run_with(const SelfReconfigure& options, const System& system);

// The service text with the value of every ExecStart= line's `--endpoint "…"`
// argument replaced by the escaped endpoint; an error when no line has one.
Result<std::string> replace_endpoint_in_service(std::string_view service_text, std::string_view endpoint);

// The environment text with every line that begins with "NIMBREL_API_KEY="
// replaced by the new key line (appended when there is none), ending with one
// line end.
std::string replace_api_key_in_env(std::string_view env_text, std::string_view api_key);

using files::write_atomic_linux;

}  // namespace nimbrel_endpoint_cli::cmd::reconfigure
