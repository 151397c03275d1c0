// The two alert probes end to end: `collect --probe tessit,node_config` run
// as an unprivileged user in a temporary tree, with a fake scanner and fake
// Node tools on its PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using nimbrel_test::ProgramSandbox;
using nimbrel_test::read_file;
using nimbrel_test::write_file;
using ordered = nlohmann::ordered_json;

namespace {

const char kFindings[] =
    R"({"findings":[{"id":"generic-api-key","severity":"CRITICAL","title":"Generic API key","message":"API key in .env","type":"secret","fingerprint":"abc123","path":"HOME/.env","metadata":{"line_number":2,"detector_name":"generic","entropy":"4.25"}}]})";

// A fake scanner that records its arguments, environment and configuration
// into `record` and prints the findings.
std::string fake_tessit(const fs::path& record, const std::string& findings) {
    return "#!/bin/sh\n"
           "PATH=/usr/bin:/bin\n"  // for its own use only: the program's PATH holds the fakes alone
           "rec='" + record.string() + "'\n"
           "printf '%s\\n' \"$0\" > \"$rec/argv0\"\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$rec/args\"\n"
           "env > \"$rec/env\"\n"
           "prev=\n"
           "for a in \"$@\"; do [ \"$prev\" = --config ] && cat \"$a\" > \"$rec/config\"; prev=$a; done\n"
           "printf '%s' '" + findings + "'\n";
}

struct Prepared {
    fs::path record;
    fs::path tmp;
};

Prepared prepare(const ProgramSandbox& box) {
    Prepared p{box.root() / "record", box.root() / "tmp"};
    fs::create_directories(p.record);
    fs::create_directories(p.tmp);
    box.hand_over(p.record);
    box.hand_over(p.tmp);
    std::string findings = kFindings;
    findings.replace(findings.find("HOME"), 4, box.home().string());
    box.write_script("tessit", fake_tessit(p.record, findings));
    box.write_script("npm", "#!/bin/sh\n[ \"$1\" = --version ] && echo 11.10.0\n");
    box.write_script("yarn", "#!/bin/sh\n[ \"$1\" = --version ] && echo 4.12.0\n");
    box.write_script("pnpm", "#!/bin/sh\necho 10.15.9\n");  // too old to be checked
    write_file(box.home() / ".npmrc", "registry=https://registry.npmjs.org/\nmin-release-age=3\n");
    write_file(box.home() / ".yarnrc.yml", "npmMinimalAgeGate: 7d\n");
    write_file(box.home() / ".env", "API_KEY=abc\n");
    box.hand_over(box.home());
    return p;
}

const ordered* run_named(const ordered& envelope, const std::string& tool_id) {
    for (const auto& run : envelope["data"]["runs"]) {
        if (run["tool_id"] == tool_id) return &run;
    }
    return nullptr;
}

}  // namespace

TEST(AlertsEndToEnd, CollectTessitAndNodeConfig) {
    ProgramSandbox box;
    if (!box.usable()) GTEST_SKIP() << "running as root without setpriv";
    const Prepared p = prepare(box);
    auto ran = box.run({"collect", "--dry-run", "--no-cache", "--probe", "tessit,node_config"},
                       {{"NIMBREL_API_KEY", "e2e-secret-key"}, {"TMPDIR", p.tmp.string()}, {"NIMBREL_LOG", "info"}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const ordered envelope = ordered::parse(ran.out);
    const auto& runs = envelope["data"]["runs"];
    ASSERT_EQ(runs.size(), 2u) << ran.out;
    EXPECT_EQ(runs[0]["tool_id"], "node_config");  // registry order
    EXPECT_EQ(runs[1]["tool_id"], "tessit");

    const ordered* node = run_named(envelope, "node_config");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ((*node)["type"], "endpoint_inventory_alert_run");
    const std::string npmrc = (box.home() / ".npmrc").string();
    const ordered expected_node = ordered::parse(R"([{"alert_id":"node_config:npm:)" + npmrc + R"(","severity":"medium",)"
        R"("description":"npm cooldown (min-release-age) at )" + npmrc + R"( is set to 3 (259200000 ms), below the recommended 7 days",)"
        R"("details":{"path":")" + npmrc + R"(","line_number":2,"detector_name":"node_config"},)"
        R"("rule":{"rule_id":"node_config.min_release_age","rule_name":"Node package manager cooldown not configured",)"
        R"("rule_description":"Package manager cooldown / minimum release age should be set to at least 7 days to avoid installing freshly-published malicious versions."},)"
        R"("category":{"category_id":"endpoint_hardening","category_name":"Endpoint Hardening"}}])");
    EXPECT_EQ((*node)["alerts"], expected_node);

    const ordered* tessit = run_named(envelope, "tessit");
    ASSERT_NE(tessit, nullptr);
    EXPECT_EQ((*tessit)["type"], "endpoint_inventory_alert_run");
    const ordered expected_tessit = ordered::parse(R"([{"alert_id":"abc123","severity":"high","description":"API key in .env",)"
        R"("details":{"path":")" + (box.home() / ".env").string() + R"(","line_number":2,"detector_name":"generic","entropy":4.25},)"
        R"("rule":{"rule_id":"generic-api-key","rule_name":"Generic API key","rule_description":""},)"
        R"("category":{"category_id":"secret","category_name":"secret"}}])");
    EXPECT_EQ((*tessit)["alerts"], expected_tessit);

    // The scanner got its configuration of the one home, and not the key.
    EXPECT_EQ(read_file(p.record / "config"),
              "version: 1\nfile_index:\n  base_dirs:\n    - '" + box.home().string() + "'\n");
    const std::string env = read_file(p.record / "env");
    EXPECT_EQ(env.find("NIMBREL_API_KEY"), std::string::npos);
    EXPECT_EQ(env.find("e2e-secret-key"), std::string::npos);
    EXPECT_NE(env.find("TMPDIR=" + p.tmp.string()), std::string::npos);
    EXPECT_TRUE(fs::is_empty(p.tmp));
    EXPECT_EQ(ran.err.find("e2e-secret-key"), std::string::npos);
}

TEST(AlertsEndToEnd, ScannerFailureFailsOnlyItsProbe) {
    ProgramSandbox box;
    if (!box.usable()) GTEST_SKIP() << "running as root without setpriv";
    const Prepared p = prepare(box);
    box.write_script("tessit", "#!/bin/sh\necho 'license expired' >&2\nexit 4\n");
    auto ran = box.run({"collect", "--dry-run", "--no-cache", "--probe", "tessit,node_config"},
                       {{"TMPDIR", p.tmp.string()}});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("error: 1 probe(s) failed: tessit"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("tessit exited with exit status: 4: license expired"), std::string::npos) << ran.err;
    const ordered envelope = ordered::parse(ran.out);
    ASSERT_EQ(envelope["data"]["runs"].size(), 1u);
    EXPECT_EQ(envelope["data"]["runs"][0]["tool_id"], "node_config");
    EXPECT_TRUE(fs::is_empty(p.tmp));
}

// When the program was copied into the tree (a root test run), a scanner
// placed beside it is the one that runs, not the one on PATH.
TEST(AlertsEndToEnd, ScannerBesideTheProgram) {
    ProgramSandbox box;
    if (!box.usable()) GTEST_SKIP() << "running as root without setpriv";
    if (!fs::exists(box.root() / "nimbrel-endpoint-cli")) GTEST_SKIP() << "the program runs from the build tree";
    const Prepared p = prepare(box);
    nimbrel_test::write_executable(box.root() / "tessit", fake_tessit(p.record, "{\"findings\":[]}"));
    auto ran = box.run({"collect", "--dry-run", "--no-cache", "--probe", "tessit"}, {{"TMPDIR", p.tmp.string()}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(read_file(p.record / "argv0"), (box.root() / "tessit").string() + "\n");
    const ordered envelope = ordered::parse(ran.out);
    ASSERT_EQ(envelope["data"]["runs"].size(), 1u);
    EXPECT_EQ(envelope["data"]["runs"][0]["alerts"], ordered::array());
}
