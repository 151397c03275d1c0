// OS user accounts.
#include "collectors/agents.hpp"

#include <optional>
#include <utility>

#include "log.hpp"
#include "users.hpp"
#include "utils/purl.hpp"

namespace nimbrel_endpoint_cli::collectors::agents {

const std::string& accounts_query() {
    static const std::string query = users::real_users_query("username");
    return query;
}

Component user_component(std::string_view login) {
    Component c;
    c.type = ComponentType::Identity;
    c.provider = ComponentProvider::Os;
    c.namespace_ = "os";
    c.name = std::string(login);
    // "generic is a valid purl type" and "os-user is a valid namespace":
    // neither step can fail.
    auto purl = utils::purl::PackageUrl::create("generic", login);
    if (purl.ok()) c.purl = purl->with_namespace("os-user").to_string();
    return c;
}

Result<std::vector<Component>> AgentsCollector::collect() const {
    log::Span span(log::Level::Info, kTarget, "collect", {log::field("collector", "agents")});
    if (auto rows = osquery_rows(context_, accounts_query())) {
        std::vector<Component> out;
        for (const osquery::Row& row : *rows) {
            auto name = row.find("username");
            if (name != row.end()) out.push_back(user_component(name->second));
        }
        return out;
    }
    const Context& context = context_;
    auto users = users::enumerate_real_users_with(
        [&context](std::string_view sql) { return query_osquery(context, sql); },
        [&context] { return context.user_database ? context.user_database() : std::vector<users::SystemUser>{}; });
    std::vector<Component> out;
    out.reserve(users.size());
    for (const users::SystemUser& user : users) out.push_back(user_component(user.username));
    return out;
}

}  // namespace nimbrel_endpoint_cli::collectors::agents
