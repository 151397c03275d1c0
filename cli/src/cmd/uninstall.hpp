// The `self-uninstall` command: the daemon stopped and its files removed, the
// run logs, the installed program and the tools that `self-install` marked
// as its own deleted; everything else left alone.
#pragma once

#include <filesystem>

#include "cmd/system.hpp"
#include "command_line.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::cmd::uninstall {

// The command on the real machine.
Status run(const SelfUninstall& options);
// The command with the machine given.
Status run_with(const SelfUninstall& options, const System& system);

// Removes the file and reports it ("Removed: {}"); a missing file is
// skipped, any other failure reported on standard error and passed over.
void remove_if_present(const std::filesystem::path& path, const System& system);

// Whether a log directory entry's name is one of the daemon's run logs.
bool is_run_log(std::string_view name);

}  // namespace nimbrel_endpoint_cli::cmd::uninstall
