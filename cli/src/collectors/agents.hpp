// OS user accounts: the workstation's real login accounts, one "identity"
// component per login name, from osquery's users table, else from the
// real-user enumeration (osquery with the home rule, then the user database).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::agents {

inline constexpr const char* kTarget = "nimbrel_endpoint_cli::collectors::agents";

// "SELECT username FROM users WHERE uid_signed >= 500 AND shell NOT IN
// ('/sbin/nologin','/usr/sbin/nologin','/bin/false','/usr/bin/false')"
const std::string& accounts_query();

// The component of one login name: type identity, provider os, namespace
// "os", the package URL pkg:generic/os-user/{name}, no details.
Component user_component(std::string_view login);

class AgentsCollector {
public:
    explicit AgentsCollector(const Context& context) : context_(context) {}

    // One component per row of the accounts query that has a "username"
    // column, in row order; when osquery is missing, fails or gives no row,
    // one per user of the real-user enumeration. Never an error, and nothing
    // logged of its own.
    Result<std::vector<Component>> collect() const;

private:
    Context context_;
};

}  // namespace nimbrel_endpoint_cli::collectors::agents
