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
    env.home_owner = [](const SystemUser& user) { return nimbrel_endpoint_cli::users::home_owner(user); };
    env.store_path = record::default_store_path();
    env.seed_path = record::system_seed_path();
    env.wsl_seed_path = record::wsl_seed_path();
    env.system_root = nimbrel_endpoint_paths::system_install_dir();
    env.host = host::HostEnv::system();
    env.clock = [] { return std::chrono::system_clock::now(); };
    return env;
}

Status save_identity_record(const record::IdentityRecord& rec, const fs::path& store_path) {
    Status saved = record::save(rec, store_path);
    if (saved.ok()) return saved;
    if (record::permission_denied(saved.error())) {
        NLOG_DEBUG(kTarget, "identity store not writable (permission denied); developer_id will be recomputed on next scan",
                   log::display("path", store_path.string()));
    } else {
        NLOG_WARN(kTarget, "failed to persist identity store; developer_id will be recomputed on next scan",
                  log::display("error", saved.error().display()), log::display("path", store_path.string()));
    }
    return saved;
}

namespace {

// The facts of one resolution, each read once.
struct Facts {
    std::string primary_email;
    std::string git_name;
    std::string host_name;
    std::string machine_id;
    std::optional<std::string> login_name;
    std::string os_version;
    std::optional<std::string> name_override;
    // An email override of non-zero length (measured before any trimming).
    bool override_given = false;
    // Reported as previous_developer_id by the run that creates the store.
    std::string fallback_previous_id;
    // Root only: the real users' homes, in user-name order, each with the
    // identity its store is read with.
    std::vector<record::UserHome> homes;
};

// The host facts, read in this order.
Facts read_facts(const IdentityOverrides& overrides, const IdentityEnv& env) {
    Facts f;
    const std::string git_email = host::get_git_email(env.host);
    f.primary_email = host::select_primary_email(overrides.developer_email, git_email);
    f.git_name = host::get_git_name(env.host);
    f.host_name = host::get_hostname(env.host);
    f.machine_id = host::get_machine_id(f.host_name, env.host);
    f.login_name = host::get_whoami(env.host);
    f.os_version = host::get_os_version(env.host);
    f.name_override = overrides.developer_name;
    f.override_given = overrides.developer_email && !overrides.developer_email->empty();
    f.fallback_previous_id = !f.primary_email.empty() ? f.primary_email : f.machine_id;
    return f;
}

// As root: the real users' homes in user-name order and, when the primary
// email is empty, the git identity of the first of them that has an email.
void add_real_users(Facts& f, const IdentityEnv& env) {
    std::vector<SystemUser> users = env.real_users ? env.real_users() : std::vector<SystemUser>{};
    std::stable_sort(users.begin(), users.end(),
                     [](const SystemUser& a, const SystemUser& b) { return a.username < b.username; });
    for (const SystemUser& u : users)
        f.homes.push_back(record::UserHome{u.home, env.home_owner ? env.home_owner(u) : std::nullopt});
    if (!f.primary_email.empty()) return;
    for (const record::UserHome& home : f.homes) {
        std::string email = host::get_git_config_for_home("user.email", home.path, env.host);
        if (email.empty()) continue;
        f.primary_email = std::move(email);
        if (f.git_name.empty()) f.git_name = host::get_git_config_for_home("user.name", home.path, env.host);
        return;
    }
}

// The id that these facts give.
std::string computed_id_of(const Facts& f) {
    return record::sha256_id(host::select_id_source(f.primary_email, f.git_name, f.login_name, f.machine_id));
}

EbomContext context_for(const Facts& f, std::string id) {
    return build_context(std::move(id), f.primary_email, f.git_name, f.host_name, f.machine_id, f.login_name,
                         f.os_version, f.name_override);
}

record::IdentityRecord record_of(const EbomContext& ctx, std::optional<std::string> previous) {
    return record::IdentityRecord{record::kRecordVersion, ctx.developer_id, ctx.developer_name, ctx.aliases,
                                  std::move(previous)};
}

// A loaded store keeps its id, unless an email override gives another one:
// then the store is rotated to the computed id and remembers the stored one.
EbomContext resolve_from_store(const Facts& f, const record::IdentityRecord& stored, const std::string& computed_id,
                               const fs::path& store_path) {
    if (!f.override_given || stored.developer_id == computed_id) {
        EbomContext ctx = context_for(f, stored.developer_id);
        ctx.previous_developer_id = stored.previous_developer_id;
        return ctx;
    }
    EbomContext ctx = context_for(f, computed_id);
    if (save_identity_record(record_of(ctx, stored.developer_id), store_path).ok()) {
        ctx.previous_developer_id = stored.developer_id;
    }
    return ctx;
}

// Moves a corrupt store aside. False when that fails: nothing may be written
// in this run then.
bool archive_corrupt_outcome_if_needed(const record::LoadOutcome& outcome, const IdentityEnv& env) {
    if (outcome.kind != record::LoadOutcome::Corrupt) return true;
    const auto now = env.clock ? env.clock() : std::chrono::system_clock::now();
    auto archived = record::archive_corrupt_store(env.store_path, now);
    if (archived) {
        NLOG_WARN(kTarget, "identity store unreadable; archived aside and proceeding as first scan",
                  log::display("reason", outcome.reason), log::display("archived", archived->string()));
        return true;
    }
    NLOG_WARN(kTarget, "identity store unreadable AND archive failed; emitting fresh id without persistence",
              log::display("reason", outcome.reason), log::display("error", archived.error().display()),
              log::display("path", env.store_path.string()));
    return false;
}

// No usable store: adopt a seed id when there is one, else the computed id,
// and (with persistence) write the store. A run that computed its own id and
// stored it reports the fallback previous id and, as root, writes the seed.
EbomContext resolve_first_run(const Facts& f, const std::string& computed_id, const IdentityEnv& env,
                              bool persistence) {
    const bool in_wsl = !env.is_root && host::is_wsl(env.host);
    std::optional<std::string> seed_id =
        env.is_root ? record::read_user_developer_id(f.homes)
                    : record::read_system_seed_with_wsl_fallback(env.seed_path, in_wsl, env.wsl_seed_path);
    EbomContext ctx = context_for(f, seed_id ? *seed_id : computed_id);
    if (!persistence) return ctx;
    const Status saved = save_identity_record(record_of(ctx, std::nullopt), env.store_path);
    if (!seed_id && saved.ok()) {
        ctx.previous_developer_id = f.fallback_previous_id;
        if (env.is_root) record::write_system_seed(ctx.developer_id, env.seed_path, env.system_root);
    }
    return ctx;
}

}  // namespace

EbomContext resolve_identity(const IdentityOverrides& overrides, const IdentityEnv& env) {
    Facts facts = read_facts(overrides, env);
    if (env.is_root) add_real_users(facts, env);
    const std::string computed_id = computed_id_of(facts);
    const record::LoadOutcome outcome = record::load(env.store_path);
    if (outcome.kind == record::LoadOutcome::Loaded) {
        return resolve_from_store(facts, outcome.record, computed_id, env.store_path);
    }
    const bool persistence = archive_corrupt_outcome_if_needed(outcome, env);
    return resolve_first_run(facts, computed_id, env, persistence);
}

EbomContext resolve_identity(const IdentityOverrides& overrides) {
    return resolve_identity(overrides, IdentityEnv::system());
}

}  // namespace nimbrel_endpoint_cli::publish
