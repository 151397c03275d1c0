#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/envelope.hpp"
#include "publish/publishers.hpp"

namespace publish = nimbrel_endpoint_cli::publish;
namespace collectors = nimbrel_endpoint_cli::collectors;
using publish::DeveloperAlias;
using publish::DeveloperAliasType;

namespace {

const std::string kId(64, 'a');

struct ContextCase {
    const char* label;
    std::string email;
    std::string git_name;
    std::optional<std::string> login;
    std::optional<std::string> override_name;
    std::string expected_name;
    std::vector<DeveloperAlias> expected_aliases;
};

TEST(BuildContext, NameAndAliases) {
    using T = DeveloperAliasType;
    const std::vector<ContextCase> cases = {
        {"all known", "dev@example.com", "Dev One", "dev", std::nullopt, "Dev One",
         {{T::Email, "dev@example.com"}, {T::GitUser, "Dev One"}, {T::WorkstationUsername, "dev"}}},
        {"override wins", "dev@example.com", "Dev One", "dev", "Chosen", "Chosen",
         {{T::Email, "dev@example.com"}, {T::GitUser, "Dev One"}, {T::WorkstationUsername, "dev"}}},
        {"blank override kept as is", "", "Dev One", std::nullopt, "   ", "   ", {{T::GitUser, "Dev One"}}},
        {"empty override falls back to git name", "", "Dev One", std::nullopt, "", "Dev One",
         {{T::GitUser, "Dev One"}}},
        {"email when no git name", "dev@example.com", "", std::nullopt, std::nullopt, "dev@example.com",
         {{T::Email, "dev@example.com"}}},
        {"machine id last, root left out", "", "", "root", std::nullopt, "machine-1", {}},
        {"Root is another name", "", "", "Root", std::nullopt, "machine-1", {{T::WorkstationUsername, "Root"}}},
        {"rooted is another name", "", "", "rooted", std::nullopt, "machine-1",
         {{T::WorkstationUsername, "rooted"}}},
        {"no login known", "", "", std::nullopt, std::nullopt, "machine-1", {}},
    };
    for (const auto& c : cases) {
        const auto ctx = publish::build_context(kId, c.email, c.git_name, "host-1", "machine-1", c.login,
                                                "linux 6.1.0", c.override_name);
        EXPECT_EQ(ctx.developer_name, c.expected_name) << c.label;
        EXPECT_EQ(ctx.aliases, c.expected_aliases) << c.label;
        EXPECT_EQ(ctx.developer_id, kId) << c.label;
        EXPECT_EQ(ctx.workstation_id, "machine-1") << c.label;
        EXPECT_EQ(ctx.computer_name, "host-1") << c.label;
        EXPECT_EQ(ctx.operating_system, "linux 6.1.0") << c.label;
        EXPECT_EQ(ctx.analyzer_id, "nimbrelhq/cli-endpoint") << c.label;
        EXPECT_FALSE(ctx.previous_developer_id.has_value()) << c.label;
    }
}

publish::EbomContext small_context() {
    return publish::build_context("ab12", "a@b.c", "", "box", "m1", std::string("root"), "linux", std::nullopt);
}

publish::EbomEnvelope small_envelope() {
    publish::EbomEnvelope env;
    env.context = small_context();
    env.data.runs.push_back({"npm", std::vector<collectors::Component>{}});
    env.data.runs.push_back({"tessit", std::vector<nimbrel_endpoint_cli::alerts::Alert>{}});
    return env;
}

TEST(EnvelopeJson, CompactText) {
    auto env = small_envelope();
    EXPECT_EQ(publish::envelope_compact(env),
              R"({"version":"ebom/v2","context":{"developer_id":"ab12","developer_name":"a@b.c",)"
              R"("aliases":[{"type":"email","value":"a@b.c"}],"workstation_id":"m1","computer_name":"box",)"
              R"("operating_system":"linux","analyzer_id":"nimbrelhq/cli-endpoint"},)"
              R"("data":{"version":"endpoint-inventory/v2","runs":[)"
              R"({"type":"endpoint_inventory_component_run","tool_id":"npm","components":[]},)"
              R"({"type":"endpoint_inventory_alert_run","tool_id":"tessit","alerts":[]}]}})");

    // A previous id follows the analyzer id.
    env.context.previous_developer_id = "old";
    const std::string text = publish::envelope_compact(env);
    EXPECT_NE(text.find(R"("analyzer_id":"nimbrelhq/cli-endpoint","previous_developer_id":"old"})"),
              std::string::npos)
        << text;
}

TEST(EnvelopeJson, IndentedText) {
    publish::EbomEnvelope env;
    env.context = publish::build_context("ab12", "", "", "", "m1", std::nullopt, "linux", std::nullopt);
    env.data.runs.push_back({"npm", std::vector<collectors::Component>{}});
    EXPECT_EQ(publish::envelope_indented(env),
              "{\n"
              "  \"version\": \"ebom/v2\",\n"
              "  \"context\": {\n"
              "    \"developer_id\": \"ab12\",\n"
              "    \"developer_name\": \"m1\",\n"
              "    \"aliases\": [],\n"
              "    \"workstation_id\": \"m1\",\n"
              "    \"computer_name\": \"\",\n"
              "    \"operating_system\": \"linux\",\n"
              "    \"analyzer_id\": \"nimbrelhq/cli-endpoint\"\n"
              "  },\n"
              "  \"data\": {\n"
              "    \"version\": \"endpoint-inventory/v2\",\n"
              "    \"runs\": [\n"
              "      {\n"
              "        \"type\": \"endpoint_inventory_component_run\",\n"
              "        \"tool_id\": \"npm\",\n"
              "        \"components\": []\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");

    env.data.runs.clear();
    EXPECT_NE(publish::envelope_indented(env).find("\"runs\": []\n"), std::string::npos);
}

TEST(EnvelopeJson, RunsAreWrittenByTheRecordWriters) {
    collectors::Component c;
    c.type = collectors::ComponentType::Package;
    c.provider = collectors::ComponentProvider::Npm;
    c.name = "left-pad";
    c.version = "1.3.0";
    c.purl = "pkg:npm/left-pad@1.3.0";
    auto env = small_envelope();
    env.data.runs[0] = {"npm", std::vector<collectors::Component>{c}};
    const std::string text = publish::envelope_compact(env);
    const std::string data =
        R"("data":{"version":"endpoint-inventory/v2","runs":[{"type":"endpoint_inventory_component_run",)"
        R"("tool_id":"npm","components":[{"type":"package","provider":"npm","namespace":"","name":"left-pad",)"
        R"("version":"1.3.0","purl":"pkg:npm/left-pad@1.3.0"}]},)"
        R"({"type":"endpoint_inventory_alert_run","tool_id":"tessit","alerts":[]}]}})";
    ASSERT_GE(text.size(), data.size());
    EXPECT_EQ(text.substr(text.size() - data.size()), data);
}

TEST(EnvelopeJson, Escaping) {
    auto env = small_envelope();
    env.context.developer_name = std::string("q\" b\\ \b\t\n\f\r \x01\x1f \x7f Дмитрий 名前");
    const std::string expected =
        R"("developer_name":"q\" b\\ \b\t\n\f\r \u0001\u001f )" "\x7f" R"( Дмитрий 名前")";
    EXPECT_NE(publish::envelope_compact(env).find(expected), std::string::npos) << publish::envelope_compact(env);
    EXPECT_NE(publish::envelope_indented(env).find(R"("developer_name": "q\" b\\ \b\t\n\f\r \u0001\u001f )"),
              std::string::npos);

    // Bytes that are not UTF-8 become U+FFFD instead of failing.
    env.context.developer_name = "a\xff" "b";
    EXPECT_NE(publish::envelope_compact(env).find("\"developer_name\":\"a\xEF\xBF\xBD" "b\""), std::string::npos);
}

TEST(BuildEnvelope, TakesTheContextAndCopiesRunsInOrder) {
    publish::Payload payload;
    payload.runs.push_back({"a", std::vector<collectors::Component>{}});
    payload.runs.push_back({"b", std::vector<nimbrel_endpoint_cli::alerts::Alert>{}});
    payload.runs.push_back({"c", std::vector<collectors::Component>{}});
    payload.overrides.developer_email = "x@y.z";
    payload.overrides.developer_name = "X";

    std::optional<publish::IdentityOverrides> seen;
    const auto env = publish::build_envelope(payload, [&](const publish::IdentityOverrides& o) {
        seen = o;
        auto ctx = small_context();
        ctx.previous_developer_id = "prev";
        return ctx;
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->developer_email, payload.overrides.developer_email);
    EXPECT_EQ(seen->developer_name, payload.overrides.developer_name);
    EXPECT_EQ(env.version, "ebom/v2");
    EXPECT_EQ(env.data.version, "endpoint-inventory/v2");
    EXPECT_EQ(env.data.runs, payload.runs);
    EXPECT_EQ(env.context.previous_developer_id, "prev");
}

publish::IdentitySource fixed_identity() {
    return [](const publish::IdentityOverrides&) { return small_context(); };
}

TEST(StdoutPublisher, WritesIndentedEnvelopeAndNewline) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    publish::Payload payload;
    payload.runs.push_back({"npm", std::vector<collectors::Component>{}});
    // Several megabytes: the envelope is written in many chunks.
    std::vector<collectors::Component> many;
    for (int i = 0; i < 20'000; ++i) {
        collectors::Component c;
        c.name = "p" + std::to_string(i);
        c.purl = "pkg:npm/p" + std::to_string(i) + "@1.0.0";
        c.details = collectors::PackageDetails{{"/home/u/project/node_modules/p" + std::to_string(i)}, {}, {}};
        many.push_back(std::move(c));
    }
    payload.runs.push_back({"node", std::move(many)});
    publish::StdoutPublisher publisher(f, fixed_identity());
    const auto status = publisher.publish(payload);
    ASSERT_TRUE(status.ok()) << status.error().chain();

    std::rewind(f);
    std::string got;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
    std::fclose(f);

    publish::EbomEnvelope expected;
    expected.context = small_context();
    expected.data.runs = payload.runs;
    EXPECT_EQ(got, publish::envelope_indented(expected) + "\n");
}

TEST(StdoutPublisher, FailedWriteIsAnError) {
    std::FILE* f = std::fopen("/dev/full", "w");
    if (f == nullptr) GTEST_SKIP() << "/dev/full is not available";
    publish::StdoutPublisher publisher(f, fixed_identity());
    const auto status = publisher.publish(publish::Payload{});
    std::fclose(f);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(),
              "failed to write envelope to standard output: No space left on device (os error 28)");
}

}  // namespace
