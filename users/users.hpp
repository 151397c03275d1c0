// Real (human) users of the workstation according to the user database,
// whether the program runs as root, and the rules that both enumerations of
// real users share (this one and the program's osquery-first one).
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel_endpoint_users {

struct SystemUser {
    std::string username;
    std::filesystem::path home;
    bool operator==(const SystemUser&) const = default;
};

// True exactly when the real user id of the process is 0 (a set-user-id
// program run by someone else does not count).
bool is_running_as_root();

// The shells of accounts that cannot log in; a real user has none of them.
inline constexpr std::array<std::string_view, 4> kNoLoginShells = {"/sbin/nologin", "/usr/sbin/nologin",
                                                                   "/bin/false", "/usr/bin/false"};
bool is_no_login_shell(std::string_view shell);

// A real user's home must exist: a status query on it, following links,
// succeeds (the kind of file is not checked).
bool home_exists(const std::filesystem::path& home);

// Users of the system user database whose uid (unsigned) is at least 1000,
// whose login shell is not a no-login shell and whose home exists. Never
// fails. Uses the process-wide iteration state of the database (serialised
// internally).
std::vector<SystemUser> enumerate_real_users_from_database();

// The same rules over a stream in passwd(5) format.
std::vector<SystemUser> enumerate_real_users_from_passwd(std::FILE* passwd);

}  // namespace nimbrel_endpoint_users
