// The `set-interval` command: the daemon timer's OnUnitActiveSec= setting
// rewritten (the unit replaced atomically), then systemd reloaded and the
// timer restarted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/system.hpp"
#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::set_interval {

// The command on the real machine.
Status run(const SetInterval& options);
// The command with the machine given (the default timer path lies in its
// unit directory).
Status run_with(const SetInterval& options, const System& system);

// The timer text with every OnUnitActiveSec= line replaced by
// "OnUnitActiveSec={interval}"; an error when there is none.
Result<std::string> replace_on_unit_active_sec(std::string_view timer_text, std::uint64_t interval);

}  // namespace nimbrel_endpoint_cli::cmd::set_interval
