// Developer identity resolution.
#include "publish/identity.hpp"

#include <algorithm>

#include "log.hpp"
#include "paths/paths.hpp"
#include "users.hpp"

namespace nimbrel_endpoint_cli::publish {

namespace host = nimbrel_endpoint_identity::host;
namespace record = nimbrel_endpoint_identity::record;
namespace fs = std::filesystem;
using nimbrel_endpoint_users::SystemUser;

namespace {

constexpr const char* kTarget = "nimbrel_endpoint_cli::publish";

}  // namespace

IdentityEnv IdentityEnv::system() {
    IdentityEnv env;
    env.is_root = nimbrel_endpoint_users::is_running_as_root();
    env.real_users = [] { return nimbrel_endpoint_cli::users::enumerate_real_users(); };
    env.store_path = record::default_store_path();
    env.seed_path = record::system_seed_path();
    env.wsl_seed_path = record::wsl_seed_path();
    env.system_root = nimbrel_endpoint_paths::system_install_dir();
    env.host = host::HostEnv::system();
    env.clock = [] { return std::chrono::system_clock::now(); };
    return env;
}

bool save_identity_record(const record::IdentityRecord& rec, const fs::path& store_path) {
    record::SaveStatus status = record::save(rec, store_path);
    if (status.ok()) return false;
    const record::SaveError& failure = *status.failure;
    if (failure.permission_denied()) {
        NLOG_DEBUG(kTarget, "identity store not writable (permission denied); developer_id will be recomputed on next scan",
                   log::display("path", store_path.string()));
    } else {
        NLOG_WARN(kTarget, "failed to persist identity store; developer_id will be recomputed on next scan",
                  log::display("error", failure.error.display()), log::display("path", store_path.string()));
    }
    return true;
}

EbomContext resolve_identity(const IdentityOverrides& overrides_in, const IdentityEnv& env) {
    // 1. Facts, each read once.
    const IdentityOverrides overrides = overrides_in;
    const fs::path& store_path = env.store_path;
    const fs::path& seed_path = env.seed_path;
    const std::string git_email = host::get_git_email(env.host);
    std::string primary_email = host::select_primary_email(overrides.developer_email, git_email);
    std::string git_name = host::get_git_name(env.host);
    const std::string host_name = host::get_hostname(env.host);
    const std::string machine_id = host::get_machine_id(host_name, env.host);
    const std::optional<std::string> login_name = host::get_whoami(env.host);
    const std::string os_version = host::get_os_version(env.host);
    const bool override_given = overrides.developer_email && !overrides.developer_email->empty();
    const std::string fallback_previous_id = !primary_email.empty() ? primary_email : machine_id;

    // 2. As root, the real users' homes in user-name order, and another
    // user's git identity when our own has no email.
    std::vector<fs::path> homes;
    if (env.is_root) {
        std::vector<SystemUser> users = env.real_users ? env.real_users() : std::vector<SystemUser>{};
        std::stable_sort(users.begin(), users.end(),
                         [](const SystemUser& a, const SystemUser& b) { return a.username < b.username; });
        for (const SystemUser& u : users) homes.push_back(u.home);
        if (primary_email.empty()) {
            for (const fs::path& home : homes) {
                std::string email = host::get_git_config_for_home("user.email", home, env.host);
                if (email.empty()) continue;
                primary_email = std::move(email);
                if (git_name.empty()) git_name = host::get_git_config_for_home("user.name", home, env.host);
                break;
            }
        }
    }

    // 3. The id these facts give.
    const std::string computed_id =
        record::sha256_id(host::select_id_source(primary_email, git_name, login_name, machine_id));

    auto context_for = [&](std::string id) {
        return build_context(std::move(id), primary_email, git_name, host_name, machine_id, login_name, os_version,
                             overrides.developer_name);
    };
    auto record_of = [](const EbomContext& ctx, std::optional<std::string> previous) {
        return record::IdentityRecord{record::kRecordVersion, ctx.developer_id, ctx.developer_name, ctx.aliases,
                                      std::move(previous)};
    };

    // 4. The store.
    record::LoadOutcome outcome = record::load(store_path);

    // 7. A loaded store keeps its id unless an override says otherwise.
    if (outcome.kind == record::LoadOutcome::Loaded) {
        const record::IdentityRecord& stored = outcome.record;
        if (!override_given || stored.developer_id == computed_id) {
            EbomContext ctx = context_for(stored.developer_id);
            ctx.previous_developer_id = stored.previous_developer_id;
            return ctx;
        }
        EbomContext ctx = context_for(computed_id);
        const bool failed = save_identity_record(record_of(ctx, stored.developer_id), store_path);
        if (!failed) ctx.previous_developer_id = stored.developer_id;
        return ctx;
    }

    // 5. A corrupt store is moved aside; when that fails nothing is written.
    bool persistence = true;
    if (outcome.kind == record::LoadOutcome::Corrupt) {
        const auto now = env.clock ? env.clock() : std::chrono::system_clock::now();
        auto archived = record::archive_corrupt_store(store_path, now);
        if (archived) {
            NLOG_WARN(kTarget, "identity store unreadable; archived aside and proceeding as first scan",
                      log::display("reason", outcome.reason), log::display("archived", archived->string()));
        } else {
            NLOG_WARN(kTarget, "identity store unreadable AND archive failed; emitting fresh id without persistence",
                      log::display("reason", outcome.reason), log::display("error", archived.error().display()),
                      log::display("path", store_path.string()));
            persistence = false;
        }
    }

    // 6. First run (or after a corrupt store): adopt a seed id when there is one.
    std::optional<std::string> seed_id =
        env.is_root ? record::read_user_developer_id(homes)
                    : record::read_system_seed_with_wsl_fallback(seed_path, host::is_wsl(env.host), env.wsl_seed_path);
    EbomContext ctx = context_for(seed_id ? *seed_id : computed_id);
    if (persistence) {
        const bool failed = save_identity_record(record_of(ctx, std::nullopt), store_path);
        if (!seed_id && !failed) {
            ctx.previous_developer_id = fallback_previous_id;
            if (env.is_root) record::write_system_seed(ctx.developer_id, seed_path, env.system_root);
        }
    }
    return ctx;
}

EbomContext resolve_identity(const IdentityOverrides& overrides) {
    return resolve_identity(overrides, IdentityEnv::system());
}

}  // namespace nimbrel_endpoint_cli::publish
