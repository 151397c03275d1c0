// The real users of the workstation: osquery first, the user database as the
// fallback.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "osquery/client.hpp"
#include "users/users.hpp"

namespace nimbrel_endpoint_cli::users {

using nimbrel_endpoint_users::SystemUser;

inline constexpr std::string_view kUsersQuery =
    "SELECT username, directory FROM users WHERE uid_signed >= 500 AND shell NOT IN "
    "('/sbin/nologin','/usr/sbin/nologin','/bin/false','/usr/bin/false')";

// Runs one osquery query (a client that cannot be built answers NotFound).
using QueryFn = std::function<Result<osquery::Rows, osquery::OsqueryError>(std::string_view sql)>;

// The real users; never fails (the list may be empty).
std::vector<SystemUser> enumerate_real_users();

// The same with the osquery source and the user-database fallback given.
std::vector<SystemUser> enumerate_real_users_with(const QueryFn& query,
                                                  const std::function<std::vector<SystemUser>()>& fallback);

// Users from the rows of the users query: rows lacking "username" or
// "directory", or whose directory does not exist, are skipped.
std::vector<SystemUser> users_from_rows(const osquery::Rows& rows);

}  // namespace nimbrel_endpoint_cli::users
