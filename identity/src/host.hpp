// Facts about the developer and the workstation: login name, host name, git
// identity, machine id, OS version and whether the kernel is WSL's.
//
// None of these operations fails: a fact that cannot be read is the empty
// text (or, for the login name, absent) and the caller moves on to its next
// source. Nothing is logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel_endpoint_identity::host {

// Where the facts come from. system() is the real machine; tests point the
// PATH at fake programs and the two files into a temporary directory.
struct HostEnv {
    // The PATH the fact programs are looked up on; none finds no program.
    std::optional<std::string> path;
    std::filesystem::path machine_id_file = "/etc/machine-id";
    std::filesystem::path osrelease_file = "/proc/sys/kernel/osrelease";
    // Every fact command is bounded, so that a .gitconfig that is a FIFO
    // (or any program that never ends) cannot hold up a run.
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);

    static HostEnv system();
};

// Environment variables never handed to the fact programs.
inline constexpr const char* kEmailOverrideVar = "NIMBRELLAB_DEVELOPER_EMAIL";
inline constexpr const char* kNameOverrideVar = "NIMBRELLAB_DEVELOPER_NAME";

std::optional<std::string> get_whoami(const HostEnv& env = HostEnv::system());
std::string get_hostname(const HostEnv& env = HostEnv::system());
std::string get_git_config(std::string_view key, const HostEnv& env = HostEnv::system());
std::string get_git_email(const HostEnv& env = HostEnv::system());
std::string get_git_name(const HostEnv& env = HostEnv::system());
// The key's value in the global git configuration of `home` (HOME and
// USERPROFILE of the child set to it).
std::string get_git_config_for_home(std::string_view key, const std::filesystem::path& home,
                                    const HostEnv& env = HostEnv::system());
// The Windows host's name hashed (inside WSL), else /etc/machine-id, else
// the hash of the host name. Never empty.
std::string get_machine_id(const std::string& host_name, const HostEnv& env = HostEnv::system());
// "linux" or "linux <kernel release>".
std::string get_os_version(const HostEnv& env = HostEnv::system());
bool is_wsl(const HostEnv& env = HostEnv::system());

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a(std::string_view bytes);
// The same as 16 lower-case hexadecimal digits with leading zeros.
std::string fnv1a_hex(std::string_view bytes);

// The override when present and not blank, else the git email; trimmed
// (Unicode white space) and ASCII-lower-cased.
std::string select_primary_email(const std::optional<std::string>& override_email, const std::string& git_email);

// The text the developer id is computed from: the primary email, else the
// git name, else the login name (unless it is exactly "root"), else the
// machine id.
std::string select_id_source(const std::string& primary_email, const std::string& git_name,
                             const std::optional<std::string>& login_name, const std::string& machine_id);

// Unicode White_Space trim that tolerates text that is not valid UTF-8
// (then only ASCII white space is removed).
std::string trim_text(std::string_view text);

}  // namespace nimbrel_endpoint_identity::host
