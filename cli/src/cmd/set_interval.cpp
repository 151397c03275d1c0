/*
 * Changes the period in the daemon's timer unit and has systemd take it up. `run_with` checks the
 * interval before it touches the disk, reads the whole timer file, lets
 * `replace_on_unit_active_sec` build the new text in memory and replaces the file only when that
 * worked. Reload and restart come last because systemd has to read the new file; when they fail,
 * the error is returned and the new interval stays on disk.
 */
#include "cmd/set_interval.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "cmd/files.hpp"
#include "cmd/systemctl.hpp"
#include "cmd/units.hpp"
#include "log.hpp"

namespace nimbrel_endpoint_cli::cmd::set_interval {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_cli::cmd::set_interval";

}  // namespace

Result<std::string> replace_on_unit_active_sec(std::string_view timer_text, std::uint64_t interval) {
    constexpr std::string_view kKey = "OnUnitActiveSec=";
    std::vector<std::string> lines;
    bool replaced = false;
    for (std::string_view line : units::split_lines(timer_text)) {
        // Indentation before the key is accepted but not kept; "#OnUnitActiveSec=60" does not
        // match, since it begins with "#".
        if (units::trim_start(line).substr(0, kKey.size()) == kKey) {
            lines.push_back(fmt::format("{}{}", kKey, interval));
            replaced = true;
        } else {
            lines.emplace_back(line);
        }
    }
    if (!replaced) return Error("OnUnitActiveSec key not found in timer file");
    // `split_lines` drops the line ends, so whether the last line had one is taken from the
    // original text.
    const bool final_newline = !timer_text.empty() && timer_text.back() == '\n';
    return units::join_lines(lines, final_newline);
}

Status run(const SetInterval& options) { return run_with(options, System::from_process()); }

Status run_with(const SetInterval& options, const System& system) {
    if (Status s = units::check_interval(options.interval); !s) return s;
    const fs::path timer = options.timer_path.value_or(system.timer_file());
    struct stat st{};
    // Checked ahead of the read so that this failure gives the installation hint instead of the
    // general read error.
    if (::stat(timer.c_str(), &st) != 0) {
        return Error(fmt::format("systemd timer not found: {}. Is nimbrel-endpoint installed?", timer.string()));
    }
    Result<std::string> text = units::read_text(timer);
    if (!text) return std::move(text).error();
    Result<std::string> replaced = replace_on_unit_active_sec(*text, options.interval);
    if (!replaced) return std::move(replaced).error();
    if (Status s = files::write_atomic_linux(timer, *replaced, 0644); !s) return s;

    if (Status s = systemctl::reload_and_restart(system.path_var); !s) return s;
    NLOG_INFO(kTarget, "interval updated and daemon reloaded", log::field("interval_secs", options.interval));
    system.say(fmt::format("Interval updated to {}s and daemon reloaded.", options.interval));
    return ok_status();
}

}  // namespace nimbrel_endpoint_cli::cmd::set_interval
