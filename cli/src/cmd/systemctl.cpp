/*
 * Runs `systemctl` for the management commands. All helpers go through `call`, which separates
 * "could not start" (an error) from "ended badly" (false). `reload_then` turns both into a failed
 * Status and stops at the first one, while the two helpers for uninstalling discard the result so
 * that removal goes on without a working systemd.
 */
#include "cmd/systemctl.hpp"

#include <cerrno>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/units.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"

namespace nimbrel_endpoint_cli::cmd::systemctl {

Result<bool> call(const std::vector<std::string>& args, const std::optional<std::string>& path_var) {
    std::optional<std::filesystem::path> program;
    if (path_var) program = utils::find_in_path("systemctl", *path_var);
    // An unset PATH and a PATH without `systemctl` end alike, as the system's "no such file"
    // error.
    if (!program) return Error::os(utils::os_error_text(ENOENT), ENOENT);
    utils::Command command(*program);
    command.args = args;
    auto result = utils::run_inherited(std::move(command));
    if (const auto* e = (result.ok() ? nullptr : &result.error())) return Error::os(e->message(), e->os_errno);
    return result.value().success();
}

Status reload_then(const std::vector<std::string>& then, const std::optional<std::string>& path_var) {
    // The reload goes first so that systemd acts on the unit files now on disk, not on those it
    // loaded earlier.
    for (const auto& args : {std::vector<std::string>{"daemon-reload"}, then}) {
        Result<bool> ok = call(args, path_var);
        if (!ok) return std::move(ok).error();
        // The message repeats the arguments, for example "systemctl restart
        // nimbrel-endpoint-run.timer failed".
        if (!*ok) return Error(fmt::format("systemctl {} failed", fmt::join(args, " ")));
    }
    return ok_status();
}

Status reload_and_enable(const std::optional<std::string>& path_var) {
    return reload_then({"enable", "--now", units::TIMER_UNIT}, path_var);
}

Status reload_and_restart(const std::optional<std::string>& path_var) {
    return reload_then({"restart", units::TIMER_UNIT}, path_var);
}

void disable_timer(const std::optional<std::string>& path_var) {
    (void)call({"disable", "--now", units::TIMER_UNIT}, path_var);
}

void reload_quietly(const std::optional<std::string>& path_var) { (void)call({"daemon-reload"}, path_var); }

}  // namespace nimbrel_endpoint_cli::cmd::systemctl
