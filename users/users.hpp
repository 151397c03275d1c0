// Real (human) users of the workstation according to the user database, and
// whether the program runs as root.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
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

// Users of the system user database whose uid (unsigned) is at least 1000,
// whose login shell is not one of /bin/false, /sbin/nologin, /usr/bin/false,
// /usr/sbin/nologin, and whose home directory exists. Never fails. Uses the
// process-wide iteration state of the database (serialised internally).
std::vector<SystemUser> enumerate_real_users();

// The same rules over a stream in passwd(5) format.
std::vector<SystemUser> enumerate_real_users_from(std::FILE* passwd);

}  // namespace nimbrel_endpoint_users
