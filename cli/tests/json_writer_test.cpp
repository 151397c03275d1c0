// The streaming writer gives exactly the text of the document writer, in both
// layouts, for records of every shape and for awkward texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alerts/mod.hpp"
#include "collectors/mod.hpp"
#include "probe_output.hpp"
#include "publish/run.hpp"
#include "utils/json.hpp"
#include "utils/json_writer.hpp"

using namespace nimbrel_endpoint_cli;
using collectors::Component;

namespace {

std::vector<Component> sample_components() {
    const std::string awkward = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f ü 漢 ") + "\xff\xc3(";
    std::vector<Component> list;
    auto add = [&](collectors::ComponentType t, std::optional<collectors::ComponentDetails> d, std::string version) {
        Component c;
        c.type = t;
        c.provider = collectors::ComponentProvider::Npm;
        c.namespace_ = "npm";
        c.name = awkward;
        c.version = std::move(version);
        c.purl = "pkg:npm/x@1";
        c.details = std::move(d);
        list.push_back(std::move(c));
    };
    add(collectors::ComponentType::Package, std::nullopt, "");
    add(collectors::ComponentType::Package, collectors::PackageDetails{{"/a", awkward}, std::nullopt, awkward}, "1");
    add(collectors::ComponentType::Package, collectors::PackageDetails{{}, std::vector<collectors::PackagePermission>{}, std::nullopt}, "1");
    add(collectors::ComponentType::Package,
        collectors::PackageDetails{{"/p"}, std::vector<collectors::PackagePermission>{{"n", "v"}}, std::nullopt}, "1");
    add(collectors::ComponentType::McpServer,
        collectors::McpServerDetails{"stdio", "", {"a"}, {}, std::nullopt, {"h"}, {}, "ctx", {"/m"}}, "2");
    list.back().name = "clean \"name\" ü\n";
    add(collectors::ComponentType::IdeExtension, collectors::IdeExtensionDetails{"pub", "src", true, {}}, "3");
    add(collectors::ComponentType::CliAgent, collectors::CliAgentDetails{}, "");
    add(collectors::ComponentType::AgentSkill, collectors::AgentSkillDetails{"claude", "/s"}, "");
    return list;
}

}  // namespace

TEST(JsonWriter, ComponentsMatchTheDocumentWriter) {
    const auto list = sample_components();
    for (int indent : {-1, 2}) {
        std::string streamed;
        utils::json::Writer w(streamed, indent);
        collectors::write_json(w, list);
        EXPECT_EQ(streamed, collectors::to_json(list).dump(indent, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace))
            << "indent " << indent;
    }
    EXPECT_EQ(collectors::components_to_json_text({}), "[]");
}

TEST(JsonWriter, RunsAndNestedDocumentsMatch) {
    alerts::Alert a;
    a.alert_id = "id";
    a.details.path = "/x\n";
    a.details.entropy = 4.5;
    publish::EbomRun alert_run{"tessit", std::vector<alerts::Alert>{a, a}};
    publish::EbomRun empty_alerts{"node_config", std::vector<alerts::Alert>{}};
    publish::EbomRun components{"node", sample_components()};
    publish::EbomRun empty{"agents", std::vector<Component>{}};
    for (int indent : {-1, 2}) {
        std::string streamed;
        utils::json::Writer w(streamed, indent);
        w.begin_object();
        w.key("runs");
        w.begin_array();
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        doc["runs"] = nlohmann::ordered_json::array();
        for (const auto* run : {&alert_run, &empty_alerts, &components, &empty}) {
            publish::write_json(w, *run);
            doc["runs"].push_back(publish::to_json(*run));
        }
        w.end_array();
        w.key("flag");
        w.boolean(true);
        doc["flag"] = true;
        w.end_object();
        EXPECT_EQ(streamed, doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
            << "indent " << indent;
    }
}

TEST(JsonWriter, ProbeOutputsReadBack) {
    auto out = ProbeOutput::components(sample_components());
    auto back = probe_output_from_json_text(probe_output_to_json_text(out));
    ASSERT_TRUE(back.ok()) << back.error().chain();
    ASSERT_TRUE(back->is_components());
    EXPECT_EQ(std::get<0>(back->value).size(), sample_components().size());
    EXPECT_EQ(std::get<0>(back->value)[4], sample_components()[4]) << "a valid record comes back unchanged";
    EXPECT_EQ(probe_output_to_json_text(ProbeOutput::alerts({})), "{\"Alerts\":[]}");
    EXPECT_EQ(probe_output_to_json_text(ProbeOutput::components({})), "{\"Components\":[]}");
}
