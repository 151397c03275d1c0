// Host facts from short child processes and two files.
#include "identity/src/host.hpp"

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/src/utils/env.hpp"
#include "cli/src/utils/fs.hpp"
#include "cli/src/utils/process.hpp"
#include "cli/src/utils/utf8.hpp"

namespace nimbrel_endpoint_identity::host {

namespace utils = nimbrel_endpoint_cli::utils;

namespace {

// The two files are small; anything bigger is not what we are looking for.
constexpr std::uint64_t kFactFileLimit = 1024 * 1024;

// Runs one fact program; the trimmed standard output when it started, ended
// with status 0 and wrote valid UTF-8.
std::optional<std::string> run_fact(const HostEnv& env, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& home = std::nullopt) {
    // The lookup uses env.path, not the process's own PATH, so a HostEnv with another path decides
    // which program runs.
    if (!env.path) return std::nullopt;
    std::optional<std::filesystem::path> resolved = utils::find_in_path(program, *env.path);
    if (!resolved) return std::nullopt;
    utils::Command command(*resolved);
    for (const std::string& a : args) command.arg(a);
    command.remove_env(kEmailOverrideVar).remove_env(kNameOverrideVar);
    // git finds .gitconfig through HOME, so replacing it makes `--global` read that home's file
    // instead of the caller's.
    if (home) {
        command.set_env("HOME", home->string());
        command.set_env("USERPROFILE", home->string());
    }
    auto result = utils::run_with_timeout(std::move(command), env.timeout);
    // A run that gave no result leaves output null, and the next line tests that before it looks
    // at the exit status.
    const utils::ProcessOutput* output = result.ok() ? &result.value() : nullptr;
    if (output == nullptr || !output->status.success()) return std::nullopt;
    if (!utils::is_valid_utf8(output->stdout_bytes)) return std::nullopt;
    return std::string(utils::trim_unicode(output->stdout_bytes));
}

// A small file read as UTF-8 text; none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    // Unreadable and non-UTF-8 files give the same nullopt: is_wsl takes it as "not WSL",
    // get_machine_id moves on to hashing the host name.
    auto r = utils::read_regular_file(path, true, kFactFileLimit);
    if (!r.ok() || !utils::is_valid_utf8(*r)) return std::nullopt;
    return std::move(*r);
}

}  // namespace

// Being the default argument of the getters, this runs again at each call that omits env. Only
// path is filled in; the files and the timeout keep their member defaults.
HostEnv HostEnv::system() {
    HostEnv env;
    env.path = utils::env_var("PATH");
    return env;
}

std::optional<std::string> get_whoami(const HostEnv& env) {
    std::optional<std::string> out = run_fact(env, "whoami", {});
    // A program that succeeds but prints only white space is trimmed to "", which counts as no
    // login name, so callers have one form of absence to test.
    if (!out || out->empty()) return std::nullopt;
    return out;
}

std::string get_hostname(const HostEnv& env) { return run_fact(env, "hostname", {}).value_or(""); }

std::string get_git_config(std::string_view key, const HostEnv& env) {
    // git exits with a non-zero status for a key that is not set, so an unset key, a missing git
    // and a timeout all end as "".
    return run_fact(env, "git", {"config", "--global", std::string(key)}).value_or("");
}

std::string get_git_email(const HostEnv& env) { return get_git_config("user.email", env); }

std::string get_git_name(const HostEnv& env) { return get_git_config("user.name", env); }

std::string get_git_config_for_home(std::string_view key, const std::filesystem::path& home, const HostEnv& env) {
    return run_fact(env, "git", {"config", "--global", std::string(key)}, home).value_or("");
}

std::string get_os_version(const HostEnv& env) {
    std::optional<std::string> release = run_fact(env, "uname", {"-r"});
    if (!release || release->empty()) return "linux";
    return "linux " + *release;
}

bool is_wsl(const HostEnv& env) {
    std::optional<std::string> text = read_text(env.osrelease_file);
    if (!text) return false;
    const std::string lower = utils::ascii_lower(*text);
    return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

std::string get_machine_id(const std::string& host_name, const HostEnv& env) {
    // Inside WSL the Windows name takes precedence over the distribution's own machine-id file. If
    // cmd.exe is not found or fails, the lookup falls through to the same sources as on plain
    // Linux.
    if (is_wsl(env)) {
        std::optional<std::string> windows_host = run_fact(env, "cmd.exe", {"/c", "hostname"});
        if (windows_host && !windows_host->empty()) return fnv1a_hex(*windows_host);
    }
    if (std::optional<std::string> text = read_text(env.machine_id_file)) {
        std::string_view trimmed = utils::trim_unicode(*text);
        // The file's text is returned as it stands, only trimmed; the other two sources are hashed
        // to 16 digits.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // An empty host_name still gives a non-empty id, since the hash of no bytes is the start
    // value, "cbf29ce484222325".
    return fnv1a_hex(host_name);
}

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char b : bytes) {
        // FNV-1a needs the XOR before the multiplication, and the product wraps modulo 2^64. The
        // unsigned loop variable keeps bytes from 0x80 up from being sign-extended. Any change
        // here changes the machine ids derived from it; "a" must give af63dc4c8601ec8c.
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string fnv1a_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a(bytes)); }

std::string trim_text(std::string_view text) {
    if (utils::is_valid_utf8(text)) return std::string(utils::trim_unicode(text));
    return std::string(utils::trim_ascii(text));
}

std::string select_primary_email(const std::optional<std::string>& override_email, const std::string& git_email) {
    // Blankness is judged on the trimmed override, so "   " falls back to git_email. The chosen
    // text is still raw here and is trimmed and lower-cased once, below.
    const std::string& chosen =
        override_email && !trim_text(*override_email).empty() ? *override_email : git_email;
    return utils::ascii_lower(trim_text(chosen));
}

std::string select_id_source(const std::string& primary_email, const std::string& git_name,
                             const std::optional<std::string>& login_name, const std::string& machine_id) {
    if (!primary_email.empty()) return primary_email;
    if (!git_name.empty()) return git_name;
    // "root" names the same account on every machine and could not tell developers apart. The
    // comparison is exact, so "Root" is accepted.
    if (login_name && !login_name->empty() && *login_name != "root") return *login_name;
    return machine_id;
}

}  // namespace nimbrel_endpoint_identity::host
