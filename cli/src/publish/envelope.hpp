// The EBOM envelope: records, building and the two JSON forms.
#pragma once

#include <functional>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "identity/src/record.hpp"
#include "publish/publisher.hpp"
#include "publish/run.hpp"

namespace nimbrel_endpoint_cli::publish {

inline constexpr const char* kEnvelopeVersion = "ebom/v2";
inline constexpr const char* kDataVersion = "endpoint-inventory/v2";
inline constexpr const char* kAnalyzerId = "nimbrelhq/cli-endpoint";

using nimbrel_endpoint_identity::record::DeveloperAlias;
using nimbrel_endpoint_identity::record::DeveloperAliasType;

struct EbomContext {
    std::string developer_id;
    std::string developer_name;
    std::vector<DeveloperAlias> aliases;
    std::string workstation_id;
    std::string computer_name;
    std::string operating_system;
    std::string analyzer_id = kAnalyzerId;
    std::optional<std::string> previous_developer_id;
};

struct EbomData {
    std::string version = kDataVersion;
    std::vector<EbomRun> runs;
};

struct EbomEnvelope {
    std::string version = kEnvelopeVersion;
    EbomContext context;
    EbomData data;
};

// Fills a context from the identity and host facts; previous_developer_id absent.
EbomContext build_context(std::string developer_id, const std::string& primary_email, const std::string& git_name,
                          std::string host_name, std::string machine_id, const std::optional<std::string>& login_name,
                          std::string os_version, const std::optional<std::string>& developer_name_override);

// Where build_envelope takes the finished context from (developer_id and
// previous_developer_id settled). The program uses resolve_identity; tests
// hand in a fixed context.
using IdentitySource = std::function<EbomContext(const IdentityOverrides&)>;

// Resolves the identity (store, seed, host facts) and copies the runs.
EbomEnvelope build_envelope(const Payload& payload);
// The same with the context taken from `identity` (resolve_identity when empty).
EbomEnvelope build_envelope(const Payload& payload, const IdentitySource& identity);

std::string envelope_compact(const EbomEnvelope& envelope);
std::string envelope_indented(const EbomEnvelope& envelope);

// What build_envelope puts together, without copying the runs: the context
// (from `identity`, or resolve_identity when it is empty), then the two
// texts of the envelope of that context and `runs`. The indented text is
// handed to `sink` in consecutive chunks of about `chunk` bytes as it is
// written; false when the sink failed (what followed was not written).
EbomContext envelope_context(const Payload& payload, const IdentitySource& identity);
std::string envelope_compact(const EbomContext& context, const std::vector<EbomRun>& runs);
bool stream_envelope_indented(const EbomContext& context, const std::vector<EbomRun>& runs, std::size_t chunk,
                              const std::function<bool(std::string_view)>& sink);

}  // namespace nimbrel_endpoint_cli::publish
