// Real users from the system user database.
#include "users/users.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string_view>

#include "cli/src/utils/utf8.hpp"

namespace nimbrel_endpoint_users {

namespace {

constexpr std::array<std::string_view, 4> kNoLoginShells = {"/bin/false", "/sbin/nologin", "/usr/bin/false",
                                                            "/usr/sbin/nologin"};

void keep_if_real(const passwd& entry, std::vector<SystemUser>& users) {
    if (static_cast<std::uint32_t>(entry.pw_uid) < 1000) return;
    using nimbrel_endpoint_cli::utils::utf8_lossy;
    std::string shell = utf8_lossy(entry.pw_shell ? entry.pw_shell : "");
    for (auto s : kNoLoginShells)
        if (shell == s) return;
    std::string home = utf8_lossy(entry.pw_dir ? entry.pw_dir : "");
    struct stat st{};
    if (home.empty() || ::stat(home.c_str(), &st) != 0) return;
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
        if (rc == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) break;  // end of the database, or an error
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

std::vector<SystemUser> enumerate_real_users() {
    std::lock_guard lock(database_mutex());
    ::setpwent();
    std::vector<SystemUser> users;
    try {
        users = walk([](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwent_r(e, b, n, r); });
    } catch (...) {
        users.clear();
    }
    ::endpwent();
    return users;
}

std::vector<SystemUser> enumerate_real_users_from(std::FILE* passwd_stream) {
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
