// The real users of the workstation as the program sees them: osquery's
// users table first, the user database (users/users.hpp) as the fallback.
// The two differ in their user-id rule (osquery: signed id of at least 500;
// the database: unsigned id of at least 1000) and share the others.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osquery/client.hpp"
#include "users/users.hpp"
#include "utils/fs_identity.hpp"

namespace nimbrel_endpoint_cli::users {

using nimbrel_endpoint_users::SystemUser;

// "SELECT {columns} FROM users WHERE uid_signed >= 500 AND shell NOT IN
// ('/sbin/nologin',...)" with the shared no-login shells: osquery's real
// users.
std::string real_users_query(std::string_view columns);

// real_users_query of "username, directory".
const std::string& users_query();

// Runs one osquery query (a client that cannot be built answers NotFound).
using QueryFn = std::function<Result<osquery::Rows, osquery::OsqueryError>(std::string_view sql)>;

// The real users from osquery, else from the user database; never fails
// (the list may be empty).
std::vector<SystemUser> enumerate_real_users();

// The same with the osquery source and the user-database fallback given.
std::vector<SystemUser> enumerate_real_users_with(const QueryFn& query,
                                                  const std::function<std::vector<SystemUser>()>& fallback);

// Users from the rows of the users query: rows lacking "username" or
// "directory", or whose home does not exist, are skipped.
std::vector<SystemUser> users_from_rows(const osquery::Rows& rows);

// Whose a real user's home is, for reading it as root: the user database's
// entry for the name, else the owner and group of the home directory (none
// when that is root).
std::optional<utils::Owner> home_owner(const SystemUser& user);

}  // namespace nimbrel_endpoint_cli::users
