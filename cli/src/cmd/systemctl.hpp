// The calls of systemd's `systemctl` about the daemon's timer. Each runs the
// program found on PATH with the program's own standard streams and waits
// for it without a time limit; the callers use only whether it could be
// started and whether it ended with exit code 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::systemctl {

// Runs `systemctl` with `args`, looked up on `path_var`: true for exit code
// 0, false for any other ending, the system's error when it cannot start.
Result<bool> call(const std::vector<std::string>& args, const std::optional<std::string>& path_var);

// "daemon-reload", then `then` unless the reload failed. An exit code other
// than 0 gives "systemctl daemon-reload failed" or "systemctl {then...}
// failed"; a start failure the system's error.
Status reload_then(const std::vector<std::string>& then, const std::optional<std::string>& path_var);

// self-install: reload, then enable and start the timer.
Status reload_and_enable(const std::optional<std::string>& path_var);
// self-reconfigure and set-interval: reload, then restart the timer.
Status reload_and_restart(const std::optional<std::string>& path_var);
// self-uninstall: each outcome ignored.
void disable_timer(const std::optional<std::string>& path_var);
void reload_quietly(const std::optional<std::string>& path_var);

}  // namespace nimbrel_endpoint_cli::cmd::systemctl
