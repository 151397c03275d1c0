#include "publish/envelope.hpp"

#include <nlohmann/json.hpp>

#include "utils/json_writer.hpp"

#include "publish/identity.hpp"

namespace nimbrel_endpoint_cli::publish {

namespace record = nimbrel_endpoint_identity::record;

// Chooses the display name from the first non-empty of override, git name, email and machine id.
// With an empty override and git name "dev1" the name is "dev1", even if an email is known.
EbomContext build_context(std::string developer_id, const std::string& primary_email, const std::string& git_name,
                          std::string host_name, std::string machine_id, const std::optional<std::string>& login_name,
                          std::string os_version, const std::optional<std::string>& developer_name_override) {
    EbomContext ctx;
    ctx.developer_id = std::move(developer_id);

    // The override is taken as given (a name of blanks included); an empty
    // one counts as no override.
    if (developer_name_override && !developer_name_override->empty()) {
        ctx.developer_name = *developer_name_override;
    } else if (!git_name.empty()) {
        ctx.developer_name = git_name;
    } else if (!primary_email.empty()) {
        ctx.developer_name = primary_email;
    } else {
        // This has to copy, and to come before machine_id is moved into workstation_id below;
        // after that move the text could be gone.
        ctx.developer_name = machine_id;
    }

    // Aliases are collected apart from the name choice: each known fact is added under its own
    // type, even when an override supplied the name or two facts have the same text.
    if (!primary_email.empty()) ctx.aliases.push_back({DeveloperAliasType::Email, primary_email});
    if (!git_name.empty()) ctx.aliases.push_back({DeveloperAliasType::GitUser, git_name});
    // The root account is shared by nature and does not tell one developer from another, so it
    // gives no alias.
    if (login_name && *login_name != "root") {
        ctx.aliases.push_back({DeveloperAliasType::WorkstationUsername, *login_name});
    }

    ctx.workstation_id = std::move(machine_id);
    ctx.computer_name = std::move(host_name);
    ctx.operating_system = std::move(os_version);
    ctx.analyzer_id = kAnalyzerId;
    ctx.previous_developer_id.reset();
    return ctx;
}

EbomContext envelope_context(const Payload& payload, const IdentitySource& identity) {
    return identity ? identity(payload.overrides) : resolve_identity(payload.overrides);
}

EbomEnvelope build_envelope(const Payload& payload, const IdentitySource& identity) {
    EbomEnvelope envelope;
    envelope.context = envelope_context(payload, identity);
    envelope.data.runs = payload.runs;
    envelope.data.version = kDataVersion;
    envelope.version = kEnvelopeVersion;
    return envelope;
}

// Passes an empty source, which makes the overload above fall back to resolve_identity.
EbomEnvelope build_envelope(const Payload& payload) { return build_envelope(payload, IdentitySource{}); }

namespace {

// Members are streamed in the order of these calls, so moving a line changes the output text.
void write_context(utils::json::Writer& w, const EbomContext& ctx) {
    w.begin_object();
    w.member("developer_id", ctx.developer_id);
    w.member("developer_name", ctx.developer_name);
    w.key("aliases");
    w.begin_array();
    // The alias record is the identity store's: its writer is the one there.
    for (const auto& alias : ctx.aliases) w.value(record::to_json(alias));
    w.end_array();
    w.member("workstation_id", ctx.workstation_id);
    w.member("computer_name", ctx.computer_name);
    w.member("operating_system", ctx.operating_system);
    w.member("analyzer_id", ctx.analyzer_id);
    w.optional_member("previous_developer_id", ctx.previous_developer_id);
    w.end_object();
}

// The envelope streamed; texts that are not valid UTF-8 are written with
// U+FFFD in place of each bad sequence rather than failing.
void write_envelope(utils::json::Writer& w, std::string_view version, const EbomContext& context,
                    std::string_view data_version, const std::vector<EbomRun>& runs) {
    w.begin_object();
    w.member("version", version);
    w.key("context");
    write_context(w, context);
    w.key("data");
    w.begin_object();
    w.member("version", data_version);
    w.key("runs");
    w.begin_array();
    for (const auto& run : runs) write_json(w, run);
    w.end_array();
    w.end_object();
    w.end_object();
}

std::string envelope_text(const EbomEnvelope& envelope, int indent) {
    std::string out;
    utils::json::Writer w(out, indent);
    write_envelope(w, envelope.version, envelope.context, envelope.data.version, envelope.data.runs);
    return out;
}

}  // namespace

// An indent of -1 selects the compact form, as in the probe output's JSON text.
std::string envelope_compact(const EbomEnvelope& envelope) { return envelope_text(envelope, -1); }

std::string envelope_indented(const EbomEnvelope& envelope) { return envelope_text(envelope, 2); }

std::string envelope_compact(const EbomContext& context, const std::vector<EbomRun>& runs) {
    std::string out;
    utils::json::Writer w(out, -1);
    write_envelope(w, kEnvelopeVersion, context, kDataVersion, runs);
    return out;
}

bool stream_envelope_indented(const EbomContext& context, const std::vector<EbomRun>& runs, std::size_t chunk,
                              const std::function<bool(std::string_view)>& sink) {
    std::string out;
    utils::json::Writer w(out, 2);
    w.spill_to(chunk, sink);
    write_envelope(w, kEnvelopeVersion, context, kDataVersion, runs);
    return w.finish_spill();
}

}  // namespace nimbrel_endpoint_cli::publish
