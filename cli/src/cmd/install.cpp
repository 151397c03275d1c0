/*
 * Copies the program's own executable into a bin directory and, depending on the options, adds the
 * tools tessit and osqueryi and a systemd service with its timer. run_with drives the steps in
 * order and stops at the first failing Status. Both tools follow one path: a copy that reports the
 * wanted version is kept, otherwise the archive is downloaded, checked against its SHA-256,
 * unpacked and placed with a marker by place_tool. System carries the surroundings, such as PATH,
 * base URLs, time limits, unit file locations and the user output, through all the steps.
 */
#include "cmd/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cmd/download.hpp"
#include "cmd/files.hpp"
#include "cmd/systemctl.hpp"
#include "cmd/units.hpp"
#include "log.hpp"
#include "paths/paths.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/sha256.hpp"
#include "utils/utf8.hpp"

namespace nimbrel_endpoint_cli::cmd::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nimbrel_endpoint_cli::cmd::install";
constexpr const char* kTessitName = "tessit";
constexpr const char* kOsqueryName = "osqueryi";

Error os_error(int err) { return Error::os(utils::os_error_text(err), err); }

// Drops every leading 'v', so "v1.2.3" becomes "1.2.3". The result is a view into the argument's
// characters and must not outlive them.
std::string_view without_leading_v(std::string_view version) {
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    return version;
}

// The components of a path: its root (when absolute) and its non-empty
// names other than ".", so that repeated and trailing separators do not
// matter.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.push_back("/");
    std::size_t start = 0;
    // "/usr//bin/" gives "/", "usr", "bin". The last pass sets start to size + 1, which ends the
    // loop, and an empty path yields no components. A ".." is kept as a name, so "/a/../b" and
    // "/b" differ.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

// The comparison is purely textual: symbolic links are not resolved, so a PATH entry that reaches
// `dir` through a link does not count. A missing PATH, or one that is not valid UTF-8, counts as
// not containing the directory, which at worst prints advice that was not needed.
bool dir_on_path(const fs::path& dir, const std::optional<std::string>& path_var) {
    if (!path_var || !utils::is_valid_utf8(*path_var)) return false;
    const std::vector<std::string_view> wanted = components(dir.native());
    std::string_view rest = *path_var;
    for (;;) {
        const std::size_t colon = rest.find(':');
        // For the last entry colon is npos and substr takes all that is left, so that entry is
        // compared before the loop gives up.
        if (components(rest.substr(0, colon)) == wanted) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

void print_path_advice(const fs::path& dir, const System& system) {
    if (dir_on_path(dir, system.path_var)) return;
    std::string quoted;
    for (char c : utils::utf8_lossy(dir.native())) {
        // Nothing can be escaped inside single quotes in a shell, so each quote closes the string,
        // adds an escaped quote and opens it again: /home/o'x is printed as '/home/o'\''x'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    system.say("");
    system.say("Add the following to your shell profile to put the binary on your PATH:");
    system.say(fmt::format("  export PATH='{}':\"$PATH\"", quoted));
}

// Whether `path` starts with `prefix`, compared by whole components.
bool starts_with_components(const fs::path& path, std::string_view prefix) {
    const std::vector<std::string_view> have = components(path.native());
    const std::vector<std::string_view> want = components(prefix);
    // "/root/x" lies under "/root" but "/rootfs" does not, which a plain string prefix test would
    // get wrong. The size test comes first because std::equal reads as many elements of `have` as
    // `want` holds.
    return have.size() >= want.size() && std::equal(want.begin(), want.end(), have.begin());
}

// The seconds of a time limit as text ("10", "0.25").
std::string seconds_text(std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    // The padding to three digits keeps the place value: 50 ms gives "050", trimmed to "05", so
    // the text is "0.05". The trimming stops before the string is empty, because a remainder of
    // zero has already returned above.
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}", ms / 1000, frac);
}

// The last component of an archive path ("" for none).
std::string_view last_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now, so "pkg/tool/" gives "tool", while "/" has become empty
    // and gives "".
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An archive path with empty and "." components dropped, or "" when absolute.
std::string normal_entry_path(std::string_view path) {
    // Archives may name the same file "usr/bin/x" or "./usr/bin/x"; both come out as "usr/bin/x".
    // A ".." stays in the result, so a path that climbs does not turn into a different, matching
    // name.
    if (!path.empty() && path.front() == '/') return {};
    std::string out;
    for (std::string_view part : components(path)) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// The daemon's checks of a path that goes into the service unit's
// ExecStart= line ("binary path", "tessit path").
Status check_unit_path(const fs::path& path, std::string_view what) {
    const std::string& text = path.native();
    if (!utils::is_valid_utf8(text)) return Error(fmt::format("{} is not valid UTF-8", what));
    // A line break would end the ExecStart= line early and let the rest of the path be read as a
    // further line of the unit.
    if (text.find_first_of("\r\n") != std::string::npos) {
        return Error(fmt::format("{} must not contain newline characters", what));
    }
    if (text.find('"') != std::string::npos) {
        return Error(fmt::format("{} must not contain double-quote characters", what));
    }
    return units::check_executable_path(text, what);
}

}  // namespace

namespace {

// The end of a tool's installation: the install directory created, the tool
// placed by `place`, its marker written and the result reported.
Status place_tool(const fs::path& dir, std::string_view tool, const std::function<Status()>& place,
                  const System& system) {
    if (Status s = files::create_dir_all(dir); !s) return s;
    if (Status s = place(); !s) return s;
    // Comes after `place`, so a failed placement leaves no new marker. The ways out of
    // ensure_tessit and ensure_osquery that keep an existing copy do not pass through here, so a
    // tool that was merely found gets no marker from that run.
    record_managed_dep(dir, tool);
    const fs::path dest = dir / tool;
    NLOG_INFO(kTarget, fmt::format("{} installed", tool), log::display("path", dest.string()));
    system.say(fmt::format("{} installed to {}", tool, dest.string()));
    return ok_status();
}

}  // namespace

Status run(const SelfInstall& options) { return run_with(options, System::from_process()); }

Status run_with(const SelfInstall& options, const System& system) {
    if (options.daemon) {
        if (!options.api_key || options.api_key->empty()) {
            return Error("NIMBREL_API_KEY must be set for daemon installation");
        }
        // The key is stored as a single line of the environment file, which a line break would
        // split in two.
        if (options.api_key->find_first_of("\r\n") != std::string::npos) {
            return Error("NIMBREL_API_KEY must not contain newline characters");
        }
        // Refused before anything is written: a timer without a period, and
        // an install directory that systemd cannot run a program from.
        if (Status s = units::check_interval(options.interval); !s) return s;
    }

    Result<fs::path> exe = system.current_exe();
    if (!exe) return std::move(exe).error();

    // An explicit prefix wins. Without one, the daemon goes to the system directory and a plain
    // installation to the place that default_prefix chooses for the user.
    fs::path dir;
    if (options.prefix) dir = *options.prefix;
    else if (options.daemon) dir = system.system_bin_dir;
    else dir = default_prefix(system);

    if (options.daemon) {
        // systemd runs only an absolute executable path: a relative prefix
        // names the folder it means from the working directory.
        if (dir.is_relative()) {
            std::error_code ec;
            fs::path absolute = fs::absolute(dir, ec);
            if (ec) return os_error(ec.value());
            dir = std::move(absolute);
        }
        // Done ahead of install_binary, so that an unusable path is refused while the disk is
        // still untouched.
        if (Status s = units::check_executable_path((dir / BINARY_NAME).native(), "binary path"); !s) return s;
    }

    if (Status s = install_binary(*exe, dir, system); !s) return s;

    // A plain installation adds tessit only, and osqueryi is ensured just for the daemon. With
    // skip_deps neither tool is looked at: the daemon case goes straight on to its unit files and
    // the plain case ends here.
    if (!options.skip_deps) {
        if (Status s = ensure_tessit(dir, system); !s) return s;
        if (!options.daemon) return ok_status();
        if (Status s = ensure_osquery(dir, system); !s) return s;
    } else if (!options.daemon) {
        return ok_status();
    }
    // Reached only with `daemon` set, and the check at the top has already refused a missing key
    // in that case, so api_key may be dereferenced.
    return install_systemd_daemon(dir, options.skip_deps, options.interval, *options.api_key, options.endpoint,
                                  system);
}

fs::path default_prefix(const System& system) {
    const fs::path tail = fs::path(".local") / "bin";
    // Under sudo the files are meant for the calling user, not root: a sudo_user "dev" gives
    // /home/dev/.local/bin. The home directory is composed from the name and not looked up in the
    // user database.
    if (system.sudo_user && !system.sudo_user->empty() && *system.sudo_user != "root") {
        return fs::path("/home/" + *system.sudo_user) / tail;
    }
    // No known home, or a home at or below root's, means a system-wide installation.
    if (!system.home || starts_with_components(*system.home, "/root") ||
        starts_with_components(*system.home, "/var/root")) {
        return system.system_bin_dir;
    }
    return *system.home / tail;
}

fs::path default_prefix() { return default_prefix(System::from_process()); }

Status install_binary(const fs::path& source, const std::optional<fs::path>& dir, const System& system) {
    const fs::path target_dir = dir ? *dir : default_prefix(system);
    if (Status s = files::create_dir_all(target_dir); !s) return s;
    auto read = utils::read_regular_file(source, true);
    if (!read.ok()) {
        // A zero os_errno means that the failure carries no system error, so the reader's own
        // message is passed on instead.
        if (read.error().os_errno != 0) return os_error(read.error().os_errno);
        return Error(read.error().message);
    }
    // stat follows symbolic links, so the permission bits are those of the real file even when
    // `source` is a link. Only the lower nine bits are passed on.
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) return os_error(errno);
    return install_binary_bytes(read.value(), static_cast<unsigned>(st.st_mode & 0777), target_dir, system);
}

Status install_binary_bytes(std::string_view bytes, unsigned mode, const fs::path& dir, const System& system) {
    // Repeats the step of install_binary for callers that come here directly; a directory that
    // already exists is no error.
    if (Status s = files::create_dir_all(dir); !s) return s;
    const fs::path dest = dir / BINARY_NAME;
    // The source's bits are widened to at least 0755: 0600 becomes 0755, and 0775 stays 0775.
    // Set-user-ID, set-group-ID and sticky bits are masked off.
    if (Status s = files::write_atomic_linux(dest, bytes, (mode & 0777) | 0755); !s) return s;
    NLOG_INFO(kTarget, "binary installed", log::display("path", dest.string()));
    system.say(fmt::format("Installed to: {}", dest.string()));
    print_path_advice(dir, system);
    return ok_status();
}

// ---------------------------------------------------------------------------
// tessit

Status ensure_tessit(const fs::path& dir, const System& system) {
    // The bare version serves twice: in the checksum file's name and as the word looked for in the
    // output of --version. The download directory keeps TESSIT_VERSION as written, so a version
    // "v1.2.3" would give ".../v1.2.3/tessit_1.2.3_checksums.txt".
    const std::string bare(without_leading_v(TESSIT_VERSION));
    const fs::path dest = dir / kTessitName;
    const std::string archive_url = fmt::format("{}/{}/{}", system.tessit_base, TESSIT_VERSION, TESSIT_ASSET);
    const std::string checksum_url =
        fmt::format("{}/{}/tessit_{}_checksums.txt", system.tessit_base, TESSIT_VERSION, bare);

    struct stat st{};
    // stat follows links, so a dangling link at the destination counts as not installed and leads
    // straight to the download.
    if (::stat(dest.c_str(), &st) == 0) {
        auto r = utils::run_with_timeout(utils::Command(dest).arg("--version"), utils::kNoTimeLimit);
        // The existing copy is kept only when it ran, exited successfully and printed the bare
        // version as a separate word on stdout. Anything else falls through to the download, which
        // replaces the file.
        if (const auto* out = (r.ok() ? &r.value() : nullptr);
            out != nullptr && out->status.success() && download::has_token(utils::utf8_lossy(out->stdout_bytes), bare)) {
            NLOG_INFO(kTarget, "tessit already installed", log::display("version", TESSIT_VERSION),
                      log::display("path", dest.string()));
            system.say(fmt::format("tessit {} already installed at {}", TESSIT_VERSION, dest.string()));
            return ok_status();
        }
    }

    NLOG_INFO(kTarget, "installing tessit", log::display("version", TESSIT_VERSION));
    system.say(fmt::format("Installing tessit {} ...", TESSIT_VERSION));

    Result<std::string> archive = download::fetch(archive_url, system.download_timeout, "failed to download tessit");
    if (!archive) return std::move(archive).error();
    Result<std::string> checksums =
        download::fetch(checksum_url, system.download_timeout, "failed to download tessit checksums");
    if (!checksums) return std::move(checksums).error();

    // Verified before anything is unpacked, so a mismatch leaves a tool that is already installed
    // as it was.
    if (Status s = verify_tessit_sha256(*archive, utils::utf8_lossy(*checksums), TESSIT_ASSET); !s) return s;
    return place_tool(dir, kTessitName, [&] { return extract_tessit_from_tarball(*archive, dest); }, system);
}

Status verify_tessit_sha256(std::string_view archive, std::string_view checksums, std::string_view asset) {
    for (std::string_view line : units::split_lines(checksums)) {
        const std::vector<std::string_view> tokens = utils::split_unicode_white_space(line);
        // The file name must be the second word of a line and equal `asset` exactly. The first
        // such line decides: when its digest differs, later lines are not consulted.
        if (tokens.size() < 2 || tokens[1] != asset) continue;
        const std::string actual = utils::sha256_hex(archive);
        if (tokens[0] == actual) return ok_status();
        return Error(fmt::format("SHA256 mismatch for {}: expected {}, got {}", asset, tokens[0], actual));
    }
    return Error(fmt::format("no checksum entry found for {}", asset));
}

Status extract_tessit_from_tarball(std::string_view archive, const fs::path& dest) {
    // Only the last component is compared, so the program is found both at the top of the archive
    // and inside a folder such as "pkg/tessit"; the first regular file of that name is taken.
    Result<std::optional<download::ArchiveFile>> found = download::find_regular_file(
        archive, [](std::string_view path) { return last_component(path) == kTessitName; });
    if (!found) return std::move(found).error();
    if (!*found) return Error("tessit binary not found in archive");
    return files::write_atomic_linux(dest, (*found)->data, 0755);
}

// Returns nothing on purpose: the tool is already in place when this runs, so a marker that cannot
// be written is logged and does not fail the installation. The marker is empty; its name alone
// carries the information.
void record_managed_dep(const fs::path& dir, std::string_view tool) {
    const fs::path marker = dir / fmt::format(".nimbrel-managed-{}", tool);
    // Replaced like the tool itself, so that a link planted in its place is
    // not written through.
    Status written = files::write_atomic_linux(marker, "", 0644);
    if (written) return;
    NLOG_WARN(kTarget, fmt::format("failed to write managed-dep marker; self-uninstall will not remove {}", tool),
              log::display("path", marker.string()), log::display("error", written.error().chain()));
}

// ---------------------------------------------------------------------------
// osquery

Status ensure_osquery(const fs::path& dir, const System& system) {
    const fs::path dest = dir / kOsqueryName;
    const std::string url = fmt::format("{}/{}/{}", system.osquery_base, OSQUERY_VERSION, OSQUERY_ASSET);

    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present. It then goes
    // through the version check, which warns the user about it before the reinstallation.
    const bool present = fs::exists(fs::symlink_status(dest, ec));
    NLOG_DEBUG(kTarget, "checking osqueryi at install_dir", log::display("path", dest.string()),
               log::field("present", present));
    if (present && osquery_version_ok(dest, OSQUERY_VERSION, system)) {
        NLOG_INFO(kTarget, "osqueryi already installed", log::display("version", OSQUERY_VERSION),
                  log::display("path", dest.string()));
        system.say(fmt::format("osqueryi {} already installed at {}", OSQUERY_VERSION, dest.string()));
        return ok_status();
    }

    std::optional<fs::path> on_path;
    // A suitable copy elsewhere on PATH is enough: nothing is then written to `dir`, and no marker
    // is made for a program that this installation did not place.
    if (system.path_var) on_path = utils::find_in_path(kOsqueryName, *system.path_var);
    if (on_path) {
        NLOG_DEBUG(kTarget, "checking osqueryi on PATH", log::display("path", on_path->string()));
        if (osquery_version_ok(*on_path, OSQUERY_VERSION, system)) {
            NLOG_INFO(kTarget, "osqueryi already available on PATH", log::display("version", OSQUERY_VERSION));
            system.say(fmt::format("osqueryi {} already available on PATH", OSQUERY_VERSION));
            return ok_status();
        }
    }

    NLOG_INFO(kTarget, "installing osquery", log::display("version", OSQUERY_VERSION));
    system.say(fmt::format("Installing osquery {} ...", OSQUERY_VERSION));

    Result<std::string> archive = download::fetch(url, system.download_timeout, "failed to download osquery");
    if (!archive) return std::move(archive).error();

    const ChecksumRow* row = nullptr;
    for (const ChecksumRow& r : system.osquery_checksums) {
        // The expected digest comes from a table in System and not from a second download as for
        // tessit. A row with an empty digest is passed over, so it ends in the error below and not
        // in a comparison with nothing.
        if (r.file_name == OSQUERY_ASSET && !r.sha256.empty()) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        return Error(fmt::format(
            "no checksum entry found for {}; update OSQUERY_CHECKSUMS in src/cmd/install when bumping "
            "osquery-version.txt",
            OSQUERY_ASSET));
    }
    if (Status s = verify_osquery_sha256(*archive, row->sha256); !s) return s;
    return place_tool(dir, kOsqueryName, [&] { return install_osquery_platform(*archive, dest); }, system);
}

// Runs the program and compares the version it reports. Each way to fail tells the user why and
// returns false, never an error, so ensure_osquery simply goes on to the next candidate or to the
// download.
bool osquery_version_ok(const fs::path& program, std::string_view expected, const System& system) {
    const std::string path = program.string();
    auto r = utils::run_with_timeout(utils::Command(program).arg("--version"),
                                                     system.osquery_check_timeout);
    if (const auto* e = (r.ok() ? nullptr : &r.error())) {
        // A time-out has its own message because the program did start; the other errors are
        // reported as a program that could not be executed.
        if (e->kind == utils::ProcessError::Kind::Timeout) {
            const std::string secs = seconds_text(system.osquery_check_timeout);
            NLOG_WARN(kTarget, "osqueryi --version timed out; process killed; will reinstall",
                      log::display("path", path), log::display("timeout_secs", secs));
            system.say(fmt::format("Warning: osqueryi at {} timed out after {}s; process killed. Reinstalling.", path,
                                   secs));
        } else {
            NLOG_WARN(kTarget, "osqueryi could not be executed; will reinstall", log::display("path", path),
                      log::display("error", e->message()));
            system.say(
                fmt::format("Warning: osqueryi at {} could not be executed: {}. Reinstalling.", path, e->message()));
        }
        return false;
    }
    const auto& out = r.value();
    if (!out.status.success()) {
        // A process that did not end with an exit code, for instance one killed by a signal, has
        // no code to show, so the status is described in words.
        const std::string status = out.status.code ? std::to_string(*out.status.code) : out.status.to_string();
        NLOG_WARN(kTarget, "osqueryi exists but --version failed (broken/circular symlink?); will reinstall",
                  log::display("path", path), log::display("status", out.status.to_string()));
        system.say(fmt::format(
            "Warning: osqueryi at {} failed to run (exit {}); may be a broken or circular symlink. Reinstalling.", path,
            status));
        return false;
    }
    // Both streams are searched, so it does not matter which of them the program prints its
    // version on.
    const std::string output = utils::utf8_lossy(out.stdout_bytes) + utils::utf8_lossy(out.stderr_bytes);
    if (download::has_token(output, without_leading_v(expected))) return true;

    const std::string_view trimmed = utils::trim_unicode(output);
    // Without a line break find gives npos and substr keeps the whole text. The user sees only
    // this first line, while the log entry above the message gets the full trimmed output.
    const std::string_view first_line = utils::trim_unicode(trimmed.substr(0, trimmed.find('\n')));
    NLOG_WARN(kTarget, "osqueryi version mismatch; will reinstall", log::display("path", path),
              log::field("output", trimmed));
    system.say(fmt::format("Warning: osqueryi at {} reports version '{}', expected {}; reinstalling.", path, first_line,
                           expected));
    return false;
}

// The digests are compared as text, so `expected` has to be written in the same form that
// sha256_hex produces.
Status verify_osquery_sha256(std::string_view archive, std::string_view expected) {
    const std::string actual = utils::sha256_hex(archive);
    if (actual == expected) return ok_status();
    return Error(fmt::format("SHA256 mismatch: expected {}, got {}", expected, actual));
}

Status install_osquery_platform(std::string_view archive, const fs::path& dest) {
    // Here the whole normalised path must equal OSQUERY_ENTRY, unlike the search for tessit: a
    // file of the same name in another folder of the archive is not taken.
    Result<std::optional<download::ArchiveFile>> found = download::find_regular_file(
        archive, [](std::string_view path) { return normal_entry_path(path) == OSQUERY_ENTRY; });
    if (!found) return std::move(found).error();
    if (!*found) return Error(fmt::format("`{}` entry not found in archive", OSQUERY_ENTRY));
    // Without this check an empty entry would be installed as an executable of zero bytes and
    // reported as a success.
    if ((*found)->data.empty()) return Error(fmt::format("osquery archive contained an empty `{}` entry", OSQUERY_ENTRY));
    return files::write_atomic_linux(dest, (*found)->data, 0755);
}

// ---------------------------------------------------------------------------
// daemon

Status install_systemd_daemon(const fs::path& dir, bool skip_deps, std::uint64_t interval,
                              const std::string& api_key, const std::string& endpoint, const System& system) {
    // The work is ordered so that every text is checked and both units are composed before the
    // first write; a refused value therefore leaves the existing daemon files unchanged.
    const std::string var = log::kLogFilterEnvVar;
    const std::string log_filter = system.log_filter.value_or("info");
    const fs::path program = dir / BINARY_NAME;
    std::optional<fs::path> tessit;
    // With skip_deps the unit gets no tessit path, since this run has not made sure that the tool
    // exists in `dir`.
    if (!skip_deps) tessit = dir / kTessitName;

    if (log_filter.find_first_of("\r\n") != std::string::npos) {
        return Error(var + " must not contain newline characters");
    }
    if (log_filter.find('"') != std::string::npos) return Error(var + " must not contain double-quote characters");
    if (log_filter.find('%') != std::string::npos) {
        return Error(var + " must not contain '%' (systemd expands %-specifiers in Environment= values)");
    }
    if (Status s = check_unit_path(program, "binary path"); !s) return s;
    if (endpoint.find_first_of("\r\n") != std::string::npos) {
        return Error("endpoint must not contain newline characters");
    }
    if (endpoint.find('"') != std::string::npos) return Error("endpoint must not contain double-quote characters");
    if (api_key.find('"') != std::string::npos) return Error("api key must not contain double-quote characters");
    if (tessit) {
        if (Status s = check_unit_path(*tessit, "tessit path"); !s) return s;
    }
    // Repeated from run_with, because a caller may come here directly with an interval that has
    // not been checked.
    if (Status s = units::check_interval(interval); !s) return s;

    units::ServiceUnit unit;
    unit.log_filter_var = var;
    unit.log_filter = log_filter;
    unit.log_dir = system.log_dir.string();
    unit.env_file = system.env_file().string();
    unit.program = program.string();
    unit.endpoint = endpoint;
    if (tessit) unit.tessit = tessit->string();
    const std::string service = units::service_text(unit);
    const std::string timer = units::timer_text(interval);

    // Mode 0600 keeps the key readable by the file's owner only. The service unit, which is
    // written with 0644, is given just the path of this file and not the key.
    if (Status s = files::write_atomic_linux(system.env_file(), units::env_line(api_key) + "\n", 0600); !s) return s;

    if (Status s = files::create_dir_all(system.log_dir, 0750); !s) {
        return Error("failed to create log directory: " + s.error().chain());
    }
    // Creating the directory is not enough: an existing one keeps its old mode, and the
    // file-creation mask cuts a new one down, for example 0750 under a mask of 077 to 0700.
    if (::chmod(system.log_dir.c_str(), 0750) != 0) {
        return Error("failed to set log directory permissions: " + utils::os_error_text(errno));
    }

    if (Status s = files::write_atomic_linux(system.service_file(), service, 0644); !s) return s;
    if (Status s = files::write_atomic_linux(system.timer_file(), timer, 0644); !s) return s;

    // Last, because systemd has to find both unit files, the environment file and the log
    // directory in place when it reloads and starts the units.
    if (Status s = systemctl::reload_and_enable(system.path_var); !s) return s;

    NLOG_INFO(kTarget, "daemon installed and started", log::field("interval", interval));
    system.say(fmt::format("Daemon installed and started (interval: {}s).", interval));
    return ok_status();
}

}  // namespace nimbrel_endpoint_cli::cmd::install
