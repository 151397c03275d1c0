/*
 * Takes the daemon off the machine in a fixed order: timer stopped, unit and environment files
 * deleted, run logs deleted, then the program and its marked tools. The install directory is
 * worked out before all this, because it may have to be read from the service file that is about
 * to go. Failures to delete units, logs or tools become warnings and the work goes on; only an
 * unknown install directory or a program that cannot be deleted makes the command fail.
 */
#include "cmd/uninstall.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "cmd/install.hpp"
#include "cmd/systemctl.hpp"
#include "cmd/units.hpp"
#include "log.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd::uninstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_cli::cmd::uninstall";

// A link whose target is missing counts as absent, because `stat` looks at the target.
bool exists_following_links(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Tries three sources in turn: the given prefix, the directory of the service's ExecStart=
// program, and that of the running program. An unreadable service file is no error here, it only
// leads to the last source. With ExecStart="/opt/tools/x" the result is "/opt/tools".
Result<fs::path> install_dir(const SelfUninstall& options, const System& system) {
    if (options.prefix) return *options.prefix;
    if (Result<std::string> text = units::read_text(system.service_file())) {
        if (std::optional<fs::path> dir = units::install_dir_from_service(*text)) return *dir;
    }
    return system.current_exe_dir();
}

void remove_systemd_daemon(const System& system) {
    // Must come before the deletions: `systemctl disable` works from the unit file, whose
    // [Install] section names the links to remove.
    systemctl::disable_timer(system.path_var);
    bool removed = false;
    for (const fs::path& file : {system.service_file(), system.env_file(), system.timer_file()}) {
        if (!exists_following_links(file)) continue;
        if (::unlink(file.c_str()) == 0) {
            NLOG_INFO(kTarget, "removed systemd unit file", log::display("path", file.string()));
            system.say(fmt::format("Removed: {}", file.string()));
            removed = true;
        } else {
            const std::string error = utils::os_error_text(errno);
            NLOG_WARN(kTarget, "failed to remove systemd unit file", log::display("path", file.string()),
                      log::display("error", error));
            system.warn(fmt::format("warn: failed to remove {}: {}", file.string(), error));
        }
    }
    // Runs after the deletions so that systemd forgets the units, and also when nothing was
    // deleted.
    systemctl::reload_quietly(system.path_var);
    if (removed) system.say(fmt::format("Removed systemd daemon: {}", system.service_file().string()));
}

void remove_run_logs(const System& system) {
    // The unique_ptr closes the directory on every way out. A directory that cannot be opened,
    // such as one never created, means there are no logs to delete.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(system.log_dir.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = system.log_dir / name;
        struct stat st{};
        // `lstat` looks at the entry itself, so symbolic links are recognised and left in place,
        // whatever their names.
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // The lossy text serves only the name test; `path` keeps the raw bytes, so the file found
        // is the file deleted.
        if (is_run_log(utils::utf8_lossy(name))) remove_if_present(path, system);
    }
}

Status remove_self_binary(const fs::path& dir, const System& system) {
    const fs::path program = dir / install::BINARY_NAME;
    if (::unlink(program.c_str()) == 0) {
        NLOG_INFO(kTarget, "binary removed", log::display("path", program.string()));
        system.say(fmt::format("Removed: {}", program.string()));
        return ok_status();
    }
    // Saved at once, since later library calls may change errno.
    const int err = errno;
    // A program that is already gone counts as success, so the command can be repeated and still
    // reaches the tools.
    if (err == ENOENT) {
        NLOG_INFO(kTarget, "binary not found", log::display("path", program.string()));
        system.say(fmt::format("Not found: {}", program.string()));
        return ok_status();
    }
    return Error::os(utils::os_error_text(err), err);
}

}  // namespace

bool is_run_log(std::string_view name) {
    // `substr` cuts at the end of a short name, so a name shorter than the prefix just compares
    // unequal.
    return name.substr(0, std::string_view(log::kDayFilePrefix).size()) == log::kDayFilePrefix ||
           name == "nimbrel-endpoint-run.error.log" || name == "nimbrel-endpoint-run.stderr.log";
}

void remove_if_present(const fs::path& path, const System& system) {
    if (::unlink(path.c_str()) == 0) {
        NLOG_INFO(kTarget, "removed", log::display("path", path.string()));
        system.say(fmt::format("Removed: {}", path.string()));
        return;
    }
    const int err = errno;
    if (err == ENOENT) return;
    const std::string error = utils::os_error_text(err);
    NLOG_WARN(kTarget, "failed to remove file", log::display("path", path.string()), log::display("error", error));
    system.warn(fmt::format("warn: failed to remove {}: {}", path.string(), error));
}

Status run(const SelfUninstall& options) { return run_with(options, System::from_process()); }

Status run_with(const SelfUninstall& options, const System& system) {
    // Keep this ahead of `remove_systemd_daemon`, which deletes the service file that
    // `install_dir` reads.
    Result<fs::path> dir = install_dir(options, system);
    if (!dir) return std::move(dir).error();

    remove_systemd_daemon(system);
    remove_run_logs(system);
    if (Status s = remove_self_binary(*dir, system); !s) return s;

    for (const char* tool : {"tessit", "osqueryi"}) {
        const fs::path marker = *dir / fmt::format(".nimbrel-managed-{}", tool);
        // Without its marker a tool is not ours: a `tessit` that lies in the directory with no
        // ".nimbrel-managed-tessit" beside it stays.
        if (!exists_following_links(marker)) continue;
        remove_if_present(*dir / tool, system);
        remove_if_present(marker, system);
    }
    return ok_status();
}

}  // namespace nimbrel_endpoint_cli::cmd::uninstall
