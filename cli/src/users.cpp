// The real users of the workstation: osquery first, the user database as the
// fallback.
#include "users.hpp"

#include <sys/stat.h>

namespace nimbrel_endpoint_cli::users {

std::string real_users_query(std::string_view columns) {
    std::string q = "SELECT ";
    q += columns;
    q += " FROM users WHERE uid_signed >= 500 AND shell NOT IN (";
    for (std::size_t i = 0; i < nimbrel_endpoint_users::kNoLoginShells.size(); ++i) {
        if (i > 0) q += ',';
        q += '\'';
        q += nimbrel_endpoint_users::kNoLoginShells[i];
        q += '\'';
    }
    return q + ")";
}

const std::string& users_query() {
    static const std::string query = real_users_query("username, directory");
    return query;
}

std::vector<SystemUser> users_from_rows(const osquery::Rows& rows) {
    std::vector<SystemUser> users;
    for (const auto& row : rows) {
        auto name = row.find("username");
        auto dir = row.find("directory");
        if (name == row.end() || dir == row.end()) continue;
        if (!nimbrel_endpoint_users::home_exists(dir->second)) continue;
        users.push_back(SystemUser{name->second, dir->second});
    }
    return users;
}

// The fallback runs when the query function is empty, fails, throws or yields no usable user.
std::vector<SystemUser> enumerate_real_users_with(const QueryFn& query,
                                                  const std::function<std::vector<SystemUser>()>& fallback) {
    try {
        if (query) {
            auto rows = query(users_query());
            if (rows.ok()) {
                auto users = users_from_rows(rows.value());
                // An empty list counts as no answer, since returning it here would keep the
                // database from being asked.
                if (!users.empty()) return users;
            }
        }
    } catch (...) {
        // Treated like a failed query.
    }
    try {
        // This call has its own try block, so a throwing fallback ends in an empty list.
        return fallback ? fallback() : std::vector<SystemUser>{};
    } catch (...) {
        return {};
    }
}

std::vector<SystemUser> enumerate_real_users() {
    return enumerate_real_users_with(
        [](std::string_view sql) -> Result<osquery::Rows, osquery::OsqueryError> {
            // Each call builds its own client, which lives only until its query has returned.
            auto client = osquery::OsqueryClient::create();
            if (!client.ok()) return client.error();
            return client.value().query(sql);
        },
        [] { return nimbrel_endpoint_users::enumerate_real_users_from_database(); });
}

std::optional<utils::Owner> home_owner(const SystemUser& user) {
    if (auto owner = utils::owner_from_user_database(user.username)) return owner;
    struct stat st {};
    if (::stat(user.home.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
    return utils::Owner{st.st_uid, st.st_gid, {st.st_gid}};
}

}  // namespace nimbrel_endpoint_cli::users
