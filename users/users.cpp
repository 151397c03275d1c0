// Real users from the system user database.
#include "users/users.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string_view>

#include "cli/src/utils/utf8.hpp"

namespace nimbrel_endpoint_users {

namespace {

// Turns passwd entries into a list of real users. Both public enumerations give walk() a reader
// function; walk() fetches one entry at a time and passes it to keep_if_real, which drops low
// uids, no-login shells and absent homes. Text goes through utf8_lossy before it is tested or
// stored, and a null field counts as empty.
void keep_if_real(const passwd& entry, std::vector<SystemUser>& users) {
    if (static_cast<std::uint32_t>(entry.pw_uid) < 1000) return;
    using nimbrel_endpoint_cli::utils::utf8_lossy;
    if (is_no_login_shell(utf8_lossy(entry.pw_shell ? entry.pw_shell : ""))) return;
    std::string home = utf8_lossy(entry.pw_dir ? entry.pw_dir : "");
    if (home.empty() || !home_exists(home)) return;
    users.push_back(SystemUser{utf8_lossy(entry.pw_name ? entry.pw_name : ""), home});
}

// Reads entries with a growing buffer; `next` is getpwent_r or fgetpwent_r.
std::vector<SystemUser> walk(const std::function<int(passwd*, char*, std::size_t, passwd**)>& next) {
    std::vector<SystemUser> users;
    std::vector<char> buf(16 * 1024);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        int rc = next(&entry, buf.data(), buf.size(), &result);
        // The buffer doubles from 16 KiB up to 16 MiB, ten steps at most. If an entry still does
        // not fit, the walk ends with the users found so far.
        if (rc == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) break;  // end of the database, or an error
        // The entry's strings point into buf, so they must be copied before the next read
        // overwrites it.
        keep_if_real(*result, users);
    }
    return users;
}

std::mutex& database_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

bool is_running_as_root() { return ::getuid() == 0; }

bool is_no_login_shell(std::string_view shell) {
    for (std::string_view s : kNoLoginShells) {
        if (shell == s) return true;
    }
    return false;
}

bool home_exists(const std::filesystem::path& home) {
    struct stat st {};
    // Any stat error counts as absent, including a directory that may not be searched.
    return ::stat(home.c_str(), &st) == 0;
}

std::vector<SystemUser> enumerate_real_users_from_database() {
    // Held from setpwent to endpwent, because a second walk would move the shared position.
    std::lock_guard lock(database_mutex());
    ::setpwent();
    std::vector<SystemUser> users;
    try {
        users = walk([](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwent_r(e, b, n, r); });
    } catch (...) {
        // Swallowing the exception here lets endpwent still run.
        users.clear();
    }
    ::endpwent();
    return users;
}

std::vector<SystemUser> enumerate_real_users_from_passwd(std::FILE* passwd_stream) {
    if (passwd_stream == nullptr) return {};
    try {
        return walk([passwd_stream](passwd* e, char* b, std::size_t n, passwd** r) {
            return ::fgetpwent_r(passwd_stream, e, b, n, r);
        });
    } catch (...) {
        return {};
    }
}

}  // namespace nimbrel_endpoint_users
