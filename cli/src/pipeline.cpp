#include "pipeline.hpp"

#include <exception>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "cache/sqlite.hpp"
#include "command_line.hpp"
#include "coordinator.hpp"
#include "log.hpp"
#include "paths/paths.hpp"
#include "probes/registry.hpp"
#include "publish/publishers.hpp"
#include "users.hpp"
#include "utils/sha256.hpp"

namespace nimbrel_endpoint_cli {

namespace {
constexpr const char* kTarget = "nimbrel_endpoint_cli";

}  // namespace

// current_home is used only when is_root is false or real_users returns nothing; otherwise each
// user yields one home, in the order given. A null home_owner leaves every owner unset.
Result<std::vector<collectors::Home>> resolve_homes_with(
    bool is_root, const std::function<std::vector<nimbrel_endpoint_users::SystemUser>()>& real_users,
    const std::optional<std::filesystem::path>& current_home,
    const std::function<std::optional<utils::Owner>(const nimbrel_endpoint_users::SystemUser&)>& home_owner) {
    if (is_root) {
        auto users = real_users();
        if (!users.empty()) {
            NLOG_INFO(kTarget, "running as root — collecting for all real users",
                      log::field("users", static_cast<std::uint64_t>(users.size())));
            std::vector<collectors::Home> homes;
            homes.reserve(users.size());
            for (auto& u : users) {
                // Asked before u.home is moved out, since home_owner receives the whole user and
                // may read the path.
                std::optional<utils::Owner> owner = home_owner ? home_owner(u) : std::nullopt;
                homes.emplace_back(std::move(u.home), std::move(owner));
            }
            return homes;
        }
        NLOG_WARN(kTarget,
                  "running as root but found no real user accounts; falling back to root home (unlikely to "
                  "contain developer tools)");
    }
    if (!current_home) return Error("cannot determine home directory");
    return std::vector<collectors::Home>{collectors::Home(*current_home)};
}

Result<std::vector<std::filesystem::path>> resolve_home_dirs_with(
    bool is_root, const std::function<std::vector<nimbrel_endpoint_users::SystemUser>()>& real_users,
    const std::optional<std::filesystem::path>& current_home) {
    // The null home_owner skips the owner lookups, because only the paths are kept.
    auto homes = resolve_homes_with(is_root, real_users, current_home, nullptr);
    if (!homes.ok()) return std::move(homes).error();
    std::vector<std::filesystem::path> paths;
    paths.reserve(homes->size());
    for (collectors::Home& h : homes.value()) paths.push_back(std::move(h.path));
    return paths;
}

namespace {

// Holds the inventories of runs whose process ends after them: reachable
// until the exit, which takes the memory back whole.
void keep_until_exit(std::vector<publish::EbomRun>&& runs) {
    static auto* kept = new std::vector<std::vector<publish::EbomRun>>();
    kept->push_back(std::move(runs));
}

}  // namespace

Status execute_probes_and_publish(probes::ProbeList kept, const cache::SharedCache& cache,
                                  publish::Publisher& publisher, const std::vector<std::string>& registry_names,
                                  const publish::IdentityOverrides& overrides, bool inventory_lives_until_exit) {
    // The digest library reads its settings and sets up SHA-256 on first
    // use, a few milliseconds that the identity would wait for after the
    // probes: done meanwhile, on a thread of its own.
    std::jthread digest_ready;
    try {
        digest_ready = std::jthread([] {
            try {
                (void)utils::sha256_hex({});
            } catch (const std::exception&) {
                // Set up on first use instead.
            }
        });
    } catch (const std::system_error&) {
        // Set up on first use instead.
    }
    CoordinatorResult result;
    {
        Coordinator coordinator(std::move(kept), cache);
        result = coordinator.run();
    }
    if (digest_ready.joinable()) digest_ready.join();
    publish::Payload payload;
    payload.runs = merge_runs_with_cache(std::move(result.runs), registry_names, *cache);
    payload.overrides = overrides;

    auto published = publisher.publish(payload);
    if (inventory_lives_until_exit) {
        try {
            keep_until_exit(std::move(payload.runs));
        } catch (const std::bad_alloc&) {
            // Freed below with the payload.
        }
    }
    for (publish::EbomRun& run : payload.runs) {
        if (auto* components = std::get_if<std::vector<collectors::Component>>(&run.items.value))
            collectors::release_components(*components);
    }
    if (!published.ok()) {
        NLOG_WARN(kTarget, "publish failed", log::display("error", published.error().display()));
        return Error(published.error().display());
    }
    if (!result.failures.empty()) {
        std::vector<std::string> names;
        std::string joined;
        for (const auto& f : result.failures) {
            names.push_back(f.probe);
            if (!joined.empty()) joined += ", ";
            joined += f.probe;
        }
        NLOG_ERROR(kTarget, "collection completed with probe failures", log::debug_list("failed_probes", names),
                   log::field("count", static_cast<std::uint64_t>(names.size())));
        return Error(std::to_string(names.size()) + " probe(s) failed: " + joined);
    }
    NLOG_INFO(kTarget, "collection complete");
    return {};
}

Status run_collect_command_with(const Collect& args, const CollectEnvironment& env) {
    NLOG_INFO(kTarget, "starting collection");

    auto homes = resolve_homes_with(env.is_root(), env.real_users, env.current_home(), env.home_owner);
    if (!homes.ok()) return std::move(homes).error();

    std::unique_ptr<publish::Publisher> publisher;
    if (args.dry_run || !args.api_key || args.api_key->empty()) {
        publisher = env.make_stdout_publisher();
    } else {
        auto api = env.make_api_publisher(args.endpoint, *args.api_key);
        if (!api.ok()) return std::move(api).error();
        publisher = std::move(api).value();
    }

    cache::SharedCache cache = args.no_cache ? std::make_shared<cache::NoopCache>() : env.open_cache();

    probes::ProbeList all = env.build_probes(homes.value(), cache, args.tessit_path);
    std::vector<std::string> registry_names;
    registry_names.reserve(all.size());
    for (const auto& p : all) registry_names.emplace_back(p->name());

    probes::ProbeList kept;
    if (args.probe) {
        auto selected = probes::validate_probe_names(*args.probe, registry_names);
        if (!selected.ok()) return std::move(selected).error();
        if (args.dataset != Dataset::All) {
            NLOG_INFO(kTarget, "--probe is set; --dataset " + std::string(dataset_debug_name(args.dataset)) +
                                   " is ignored (publish mode is derived from the selected probes)");
        }
        for (auto& p : all) {
            if (selected->count(std::string(p->name())) != 0) kept.push_back(std::move(p));
        }
    } else {
        for (auto& p : all) {
            const bool alert_probe = probes::probe_kind(p->name()) == OutputKind::Alert;
            const bool keep = args.dataset == Dataset::All || (args.dataset == Dataset::Alerts) == alert_probe;
            if (keep) kept.push_back(std::move(p));
        }
    }
    all.clear();

    publish::IdentityOverrides overrides{args.developer_email, args.developer_name};
    return execute_probes_and_publish(std::move(kept), cache, *publisher, registry_names, overrides,
                                      env.inventory_lives_until_exit);
}

CollectEnvironment CollectEnvironment::system() {
    CollectEnvironment env;
    env.is_root = [] { return nimbrel_endpoint_users::is_running_as_root(); };
    env.real_users = [] { return users::enumerate_real_users(); };
    env.current_home = [] { return nimbrel_endpoint_paths::home_dir(); };
    env.make_api_publisher = [](const std::string& endpoint,
                                const std::string& key) -> Result<std::unique_ptr<publish::Publisher>> {
        auto p = publish::ApiPublisher::try_new(endpoint, key);
        if (!p.ok()) return std::move(p).error();
        return std::unique_ptr<publish::Publisher>(std::move(p).value());
    };
    env.make_stdout_publisher = [] { return std::make_unique<publish::StdoutPublisher>(); };
    env.inventory_lives_until_exit = true;
    env.open_cache = [] { return cache::open_cache(); };
    env.home_owner = [](const nimbrel_endpoint_users::SystemUser& user) { return users::home_owner(user); };
    env.build_probes = [](const std::vector<collectors::Home>& homes, const cache::SharedCache& cache,
                          const std::optional<std::filesystem::path>& tessit) {
        return probes::build_probes(homes, collectors::Context::system(cache), tessit);
    };
    return env;
}

}  // namespace nimbrel_endpoint_cli
