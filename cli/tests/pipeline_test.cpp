// The probe merge, probe selection, the coordinator, the cache merge and the
// resolution of the homes to scan.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "collect.hpp"
#include "command_line.hpp"
#include "coordinator.hpp"
#include "log.hpp"
#include "pipeline.hpp"
#include "probes/mod.hpp"
#include "probes/registry.hpp"
#include "fixtures.hpp"

using namespace nimbrel_endpoint_cli;
using collectors::Component;
using collectors::PackageDetails;


namespace {

// The purl doubles as the name, and two calls with the same purl make duplicates for the merge.
// Passing std::nullopt means no details at all, which the merge treats differently from details
// with an empty path list.
Component npm(const std::string& purl, std::optional<collectors::ComponentDetails> details) {
    Component c;
    c.type = collectors::ComponentType::Package;
    c.provider = collectors::ComponentProvider::Npm;
    c.namespace_ = "npm";
    c.name = purl;
    c.purl = purl;
    c.details = std::move(details);
    return c;
}

PackageDetails pkg(std::vector<std::string> paths) {
    PackageDetails d;
    d.paths = std::move(paths);
    return d;
}

// An in-memory probe cache.
class MemoryCache : public cache::ScanCache {
public:
    // A miss returns std::nullopt. The counter goes up before the search, so hits and misses both
    // count, and a test can assert that no lookup took place.
    std::optional<ProbeOutput> get_probe_output(std::string_view probe) override {
        std::lock_guard<std::mutex> lock(mu);
        ++lookups;
        auto it = outputs.find(std::string(probe));
        if (it == outputs.end()) return std::nullopt;
        return it->second;
    }
    // The newest output replaces any earlier one for that probe. Writes leave the lookup counter
    // alone.
    void put_probe_output(std::string_view probe, const ProbeOutput& output) override {
        std::lock_guard<std::mutex> lock(mu);
        outputs[std::string(probe)] = output;
    }
    // Tests fill and read these fields directly, which bypasses the lock and does not move the
    // counter.
    std::mutex mu;
    std::map<std::string, ProbeOutput> outputs;
    int lookups = 0;
};

// A probe with a scripted outcome. Its results carry the prefix "fresh-" plus its name, so they
// can be told apart from the "cached-" entries that fill_cache stores.
class FakeProbe : public probes::Probe {
public:
    // The order vector is borrowed, must outlive the probe, and may be null when a test has no
    // interest in the order.
    FakeProbe(std::string name, bool alerts, bool fail, std::vector<std::string>* order)
        : name_(std::move(name)), alerts_(alerts), fail_(fail), order_(order) {}
    std::string_view name() const override { return name_; }
    Result<ProbeOutput> run() override {
        // Recorded before the failure check, so the order also lists probes that go on to fail.
        if (order_) order_->push_back(name_);
        // Two nested errors let tests tell the full chain, "outer python: inner cause", from the
        // outer message alone, which is what the log lines show.
        if (fail_) return Error("outer " + name_, Error("inner cause"));
        if (alerts_) {
            alerts::Alert a;
            a.alert_id = "fresh-" + name_;
            return ProbeOutput::alerts({a});
        }
        return ProbeOutput::components({npm("pkg:npm/fresh-" + name_, std::nullopt)});
    }

private:
    std::string name_;
    bool alerts_;
    bool fail_;
    std::vector<std::string>* order_;
};

std::vector<std::string> registry() {
    return probes::probe_names();
}

// A fixed list instead of a call to probe_kind. A new alert probe has to be added here, or the
// fakes would give it component output.
bool is_alert_probe(const std::string& n) { return n == "node_config" || n == "tessit"; }

// Stores one output of the right kind for each registered probe. It writes to the map directly, so
// the lookup counter stays at zero.
void fill_cache(MemoryCache& cache) {
    for (const auto& n : registry()) {
        if (is_alert_probe(n)) {
            alerts::Alert a;
            a.alert_id = "cached-" + n;
            cache.outputs[n] = ProbeOutput::alerts({a});
        } else {
            cache.outputs[n] = ProbeOutput::components({npm("pkg:npm/cached-" + n, std::nullopt)});
        }
    }
}

// Keeps the order and any repeats of the runs, so comparing the result checks the sequence as well
// as the membership.
std::vector<std::string> tool_ids(const std::vector<publish::EbomRun>& runs) {
    std::vector<std::string> ids;
    for (const auto& r : runs) ids.push_back(r.tool_id);
    return ids;
}

}  // namespace

TEST(MergeComponents, DuplicatePathsAreAddedOnceInOrder) {
    // The third entry merges into the first: "/b" is appended, "/a" is already there, and the
    // second "/b" repeats the one just added. That leaves {"/a", "/b"} at the position where "p"
    // first appeared, ahead of "q".
    std::vector<Component> in{npm("p", pkg({"/a"})), npm("q", pkg({"/q"})), npm("p", pkg({"/b", "/a", "/b"}))};
    auto out = probes::merge_components_by_paths(std::move(in));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].purl, "p");
    EXPECT_EQ(std::get<PackageDetails>(*out[0].details).paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(out[1].purl, "q");
}

// The first entry is the one kept, and the duplicate only feeds it. With IdeDetails {"/ide"} first
// and package paths {"/p"} second, the result is still IdeDetails, now with "/ide" and "/p".
// Agent-skill details are the exception: they give way to a duplicate that has paths.
TEST(MergeComponents, DetailsRules) {
    collectors::AgentSkillDetails skill{"claude", "/s"};
    collectors::IdeDetails ide{{"/ide"}};
    struct Case {
        const char* what;
        std::optional<collectors::ComponentDetails> first, dup, expected;
    } cases[] = {
        {"no details takes a copy of the duplicate's", std::nullopt, collectors::ComponentDetails(ide),
         collectors::ComponentDetails(ide)},
        {"duplicate without paths changes nothing", std::nullopt, collectors::ComponentDetails(pkg({})),
         std::nullopt},
        {"duplicate without details changes nothing", collectors::ComponentDetails(pkg({"/a"})), std::nullopt,
         collectors::ComponentDetails(pkg({"/a"}))},
        {"agent-skill details are replaced", collectors::ComponentDetails(skill),
         collectors::ComponentDetails(pkg({"/p"})), collectors::ComponentDetails(pkg({"/p"}))},
        {"kept variant stays when the duplicate's differs", collectors::ComponentDetails(ide),
         collectors::ComponentDetails(pkg({"/p"})), collectors::ComponentDetails(collectors::IdeDetails{{"/ide", "/p"}})},
        {"agent-skill duplicate contributes nothing", collectors::ComponentDetails(pkg({"/a"})),
         collectors::ComponentDetails(skill), collectors::ComponentDetails(pkg({"/a"}))},
    };
    for (const auto& c : cases) {
        // Both entries share the purl "x", so the second is always merged into the first and
        // exactly one component must remain.
        auto out = probes::merge_components_by_paths({npm("x", c.first), npm("x", c.dup)});
        ASSERT_EQ(out.size(), 1u) << c.what;
        // Compares the whole optional variant, so a wrong alternative fails even when its paths
        // match, as does empty details where none were expected.
        EXPECT_EQ(out[0].details, c.expected) << c.what;
    }
}

TEST(MergeComponents, PurlIsComparedExactly) {
    // Two empty purls count as equal and merge their paths, while "pkg:npm/A" and "pkg:npm/a"
    // differ by case and stay apart. Four entries therefore become three.
    auto out = probes::merge_components_by_paths(
        {npm("", pkg({"/1"})), npm("pkg:npm/A", std::nullopt), npm("", pkg({"/2"})), npm("pkg:npm/a", std::nullopt)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(std::get<PackageDetails>(*out[0].details).paths, (std::vector<std::string>{"/1", "/2"}));
}

TEST(ValidateProbeNames, Messages) {
    // Spelled out by hand in registry order, because every message ends with it. Adding, renaming
    // or moving a probe means editing this text too.
    const std::string valid =
        "valid probes: agents, cli_agents, homebrew, node, python, mcp_servers, browser_extensions, "
        "ide_extensions, agent_skills, node_config, tessit";
    // Names are checked from left to right and the first bad one decides the message: "bogus"
    // followed by an empty value reports "bogus". Matching respects case, and a value made only of
    // white space, including the wide space U+3000, counts as empty.
    struct Case {
        std::vector<std::string> requested;
        std::string error;
    } cases[] = {
        {{}, "--probe requires at least one probe name. " + valid},
        {{"node", "", "python"}, "--probe value is empty (check for stray or trailing commas). " + valid},
        {{"node", ""}, "--probe value is empty (check for stray or trailing commas). " + valid},
        {{"Node"}, "unknown probe 'Node'. " + valid},
        {{"bogus", ""}, "unknown probe 'bogus'. " + valid},
        {{"\u3000 "}, "--probe value is empty (check for stray or trailing commas). " + valid},
    };
    for (const auto& c : cases) {
        auto r = probes::validate_probe_names(c.requested, registry());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), c.error);
    }
    // Surrounding spaces are trimmed before matching, and the repeated "node" collapses in the
    // set. The set also loses the order of the request, so the order of execution has to come from
    // the registry.
    auto ok = probes::validate_probe_names({" node ", "python", "node"}, registry());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (std::set<std::string>{"node", "python"}));
}

TEST(Registry, NamesKindsAndMergeModesInOrder) {
    // The order is part of the contract: probes run in it, and the cache merge emits its runs in
    // it.
    EXPECT_EQ(registry(), (std::vector<std::string>{"agents", "cli_agents", "homebrew", "node", "python",
                                                    "mcp_servers", "browser_extensions", "ide_extensions",
                                                    "agent_skills", "node_config", "tessit"}));
    auto probes = probes::build_probes({"/nonexistent/home"}, collectors::Context{}, std::nullopt);
    std::vector<std::string> names;
    // name() gives a string_view, and emplace_back performs the explicit conversion to std::string
    // that push_back would reject.
    for (const auto& p : probes) names.emplace_back(p->name());
    EXPECT_EQ(names, registry());

    for (const auto& def : probes::probe_table()) {
        const bool alerts = def.name == "node_config" || def.name == "tessit";
        EXPECT_EQ(def.kind, alerts ? OutputKind::Alert : OutputKind::Asset) << def.name;
        EXPECT_EQ(probes::probe_kind(def.name), def.kind) << def.name;
        if (!alerts) {
            // KeepAll leaves entries with the same purl separate, which here applies to
            // mcp_servers alone among the asset probes. The mode is not checked for alert probes.
            EXPECT_EQ(def.merge, def.name == "mcp_servers" ? probes::MergeMode::KeepAll : probes::MergeMode::ByPaths)
                << def.name;
        }
    }
    // An unregistered name yields no kind, so the optional must be tested before use unless the
    // name is known to be registered.
    EXPECT_EQ(probes::probe_kind("stray"), std::nullopt);

    // Nothing on this machine: every component probe gives an empty output.
    // (The alert engines look at the tools on the process's PATH; their own
    // tests cover them.)
    for (const auto& p : probes) {
        // The dereference relies on each built probe having a registered name, which the
        // comparison with registry() above checks.
        if (*probes::probe_kind(p->name()) != OutputKind::Asset) continue;
        auto out = p->run();
        ASSERT_TRUE(out.ok()) << p->name();
        EXPECT_EQ(out->kind(), OutputKind::Asset) << p->name();
        // The visitor accepts whichever list the output holds, so the emptiness check needs no
        // knowledge of the alternative.
        EXPECT_TRUE(std::visit([](const auto& list) { return list.empty(); }, out->value)) << p->name();
    }
}

namespace {

// Test collectors: each returns one component named after its source, so
// that the order of the calls shows in the output.
std::vector<std::string>* g_calls = nullptr;

// A machine-wide collector is built from the context alone, with no home. Its component shares a
// purl with the one from HomeCollector, so the merge across collectors becomes visible in the
// paths.
struct MachineCollector {
    explicit MachineCollector(const collectors::Context&) {}
    Result<std::vector<Component>> collect() const {
        g_calls->push_back("machine");
        return std::vector<Component>{npm("pkg:npm/shared", pkg({"/machine"}))};
    }
};

// Sits in the table to show that one failing collector is logged and skipped while the remaining
// rows still run.
struct FailingMachineCollector {
    explicit FailingMachineCollector(const collectors::Context&) {}
    Result<std::vector<Component>> collect() const {
        g_calls->push_back("failing");
        return Error("no tool", Error("cause"));
    }
};

struct HomeCollector {
    HomeCollector(const collectors::Context& context, collectors::Home home) : home_(std::move(home)) {
        // The test sets this limit to 7 seconds in its inputs, so any other value means the
        // collector was given a different context.
        EXPECT_EQ(context.limits.npm, std::chrono::seconds(7)) << "the probe's context is handed on";
    }
    Result<std::vector<Component>> collect() const {
        g_calls->push_back("home " + home_.path.string());
        // One home fails and the other succeeds, so the test can see that the failure costs only
        // the components of "/h2".
        if (home_.path == "/h2") return Error("cannot read " + home_.path.string(), Error("cause"));
        // Gives the shared purl with this home as its path, plus one named after the last path
        // element: "/h1" also yields "pkg:npm/h1".
        return std::vector<Component>{npm("pkg:npm/shared", pkg({home_.path.string()})),
                                      npm("pkg:npm/" + home_.path.filename().string(), std::nullopt)};
    }
    collectors::Home home_;
};

// Home and machine rows are mixed so that the run order cannot simply be the table order. The text
// given to per_home is a prefix for the logged source: "project:" gives "project:/h2" and an empty
// prefix gives "/h2". The failing machine row has no label, and its log line has no source field.
constexpr probes::CollectorRow kTestRows[] = {
    probes::per_home<HomeCollector>("project:"),
    probes::machine<MachineCollector>("global"),
    probes::machine<FailingMachineCollector>(),
    probes::per_home<HomeCollector>(""),
};

}  // namespace

TEST(ProbeTable, MachineCollectorsFirstThenEachHomeWithItsLabels) {
    std::vector<std::string> calls;
    // run_probe constructs the collectors itself with fixed arguments, so they reach this local
    // vector through the global pointer.
    g_calls = &calls;
    probes::ProbeInputs inputs;
    inputs.homes = {collectors::Home("/h1"), collectors::Home("/h2")};
    inputs.context.limits.npm = std::chrono::seconds(7);

    auto sink = std::make_shared<nimbrel_test::CaptureSink>();
    // Captures warnings and above for the two runs that follow. The default logger is put back
    // before the checks.
    log::install(log::LoggerConfig{*log::Filter::parse("warn"), false, sink, {}});
    const probes::ProbeDefinition merged{"test", OutputKind::Asset, probes::MergeMode::ByPaths, kTestRows, nullptr};
    auto out = probes::run_probe(merged, inputs);
    // The same rows with the other merge mode, so any difference between the two outputs comes
    // from merging alone.
    const probes::ProbeDefinition kept{"test", OutputKind::Asset, probes::MergeMode::KeepAll, kTestRows, nullptr};
    auto all = probes::run_probe(kept, inputs);
    log::install(log::LoggerConfig{});

    // Both machine rows come first, then each home goes through both per-home rows before the next
    // home starts. The sequence appears twice because two definitions were run.
    EXPECT_EQ(calls, (std::vector<std::string>{"machine", "failing", "home /h1", "home /h1", "home /h2", "home /h2",
                                               "machine", "failing", "home /h1", "home /h1", "home /h2", "home /h2"}));
    ASSERT_TRUE(out.ok());
    const auto& comps = std::get<0>(out->value);
    ASSERT_EQ(comps.size(), 2u);
    EXPECT_EQ(comps[0].purl, "pkg:npm/shared");
    // Two rows report "/h1", yet it is listed once. "/h2" is absent because its collector failed.
    EXPECT_EQ(std::get<PackageDetails>(*comps[0].details).paths, (std::vector<std::string>{"/machine", "/h1"}));
    EXPECT_EQ(comps[1].purl, "pkg:npm/h1");
    ASSERT_TRUE(all.ok());
    // One component from the machine row and two from each of the two rows for "/h1" make 1 + 2 *
    // 2 = 5.
    EXPECT_EQ(std::get<0>(all->value).size(), 5u) << "kept: every entry of every collector";

    // The expected lines end after the outer message, so the nested "cause" must not be appended
    // to them.
    const std::string text = sink->text();
    for (const char* line : {
             " WARN nimbrel_endpoint_cli::probes: collector failed probe=\"test\" error=no tool\n",
             " WARN nimbrel_endpoint_cli::probes: collector failed probe=\"test\" source=\"project:/h2\" error=cannot "
             "read /h2\n",
             " WARN nimbrel_endpoint_cli::probes: collector failed probe=\"test\" source=\"/h2\" error=cannot read "
             "/h2\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    g_calls = nullptr;
}

TEST(ProbeTable, AnAlertProbesEngineErrorIsTheProbesError) {
    // The message includes the number of homes, which proves that the inputs reach the engine.
    constexpr probes::AlertEngineRun failing = [](const probes::ProbeInputs& in) -> Result<std::vector<alerts::Alert>> {
        return Error("scanner failed for " + std::to_string(in.homes.size()) + " homes", Error("cause"));
    };
    constexpr probes::AlertEngineRun found = [](const probes::ProbeInputs&) -> Result<std::vector<alerts::Alert>> {
        alerts::Alert a;
        a.alert_id = "x";
        return std::vector<alerts::Alert>{a};
    };
    probes::ProbeInputs inputs;
    inputs.homes = {collectors::Home("/h1"), collectors::Home("/h2")};
    // An alert definition has no collector rows and relies on its engine. Unlike a collector
    // failure, which is logged and skipped, the engine's error becomes the probe's result with its
    // cause intact.
    auto bad = probes::run_probe({"t", OutputKind::Alert, probes::MergeMode::ByPaths, {}, failing}, inputs);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().chain(), "scanner failed for 2 homes: cause");
    auto good = probes::run_probe({"t", OutputKind::Alert, probes::MergeMode::ByPaths, {}, found}, inputs);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(std::get<1>(good->value).at(0).alert_id, "x");
}

TEST(Coordinator, RunsInOrderRecordsFailuresAndWritesThrough) {
    auto cache = std::make_shared<MemoryCache>();
    std::vector<std::string> order;
    probes::ProbeList list;
    list.push_back(std::make_unique<FakeProbe>("node", false, false, &order));
    // The failing probe sits in the middle, so the run of "tessit" after it shows that a failure
    // does not stop the sequence.
    list.push_back(std::make_unique<FakeProbe>("python", false, true, &order));
    list.push_back(std::make_unique<FakeProbe>("tessit", true, false, &order));
    Coordinator coordinator(std::move(list), cache);
    auto result = coordinator.run();
    EXPECT_EQ(order, (std::vector<std::string>{"node", "python", "tessit"}));
    EXPECT_EQ(tool_ids(result.runs), (std::vector<std::string>{"node", "tessit"}));
    // The type follows the kind of output: components for "node", alerts for "tessit".
    EXPECT_STREQ(result.runs[0].type(), "endpoint_inventory_component_run");
    EXPECT_STREQ(result.runs[1].type(), "endpoint_inventory_alert_run");
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].probe, "python");
    EXPECT_EQ(result.failures[0].error.chain(), "outer python: inner cause");
    EXPECT_EQ(cache->outputs.count("node"), 1u);
    // A failure writes nothing, so an output stored by an earlier scan would stay in place for the
    // cache merge.
    EXPECT_EQ(cache->outputs.count("python"), 0u);
    EXPECT_EQ(cache->outputs.count("tessit"), 1u);
}

TEST(MergeRunsWithCache, Scenarios) {
    // The cache fills gaps only for a kind of output that has at least one fresh run. A fresh
    // "node" brings in the other eight component probes but no alerts, and a fresh "node_config"
    // brings in the stored "tessit". A lone failing probe leaves no fresh run, so nothing is
    // added.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bool>> selected;  // name, fails
        std::vector<std::string> expected;
    } cases[] = {
        {"only node: component runs from the cache, no alerts",
         {{"node", false}},
         {"agents", "cli_agents", "homebrew", "node", "python", "mcp_servers", "browser_extensions",
          "ide_extensions", "agent_skills"}},
        {"only tessit, failing: nothing", {{"tessit", true}}, {}},
        {"node and failing tessit: no alert run",
         {{"node", false}, {"tessit", true}},
         {"agents", "cli_agents", "homebrew", "node", "python", "mcp_servers", "browser_extensions",
          "ide_extensions", "agent_skills"}},
        {"node_config and failing tessit: the stored tessit output",
         {{"node_config", false}, {"tessit", true}},
         {"node_config", "tessit"}},
    };
    for (const auto& c : cases) {
        auto cache = std::make_shared<MemoryCache>();
        fill_cache(*cache);
        probes::ProbeList list;
        for (const auto& [name, fails] : c.selected) {
            list.push_back(std::make_unique<FakeProbe>(name, is_alert_probe(name), fails, nullptr));
        }
        // Keep the stored output of a failing probe: the coordinator never
        // refreshes it.
        auto result = Coordinator(std::move(list), cache).run();
        // By now the coordinator has stored the outputs of the successful probes, so a "cached-"
        // entry can come only from a probe that was not selected or that failed.
        auto merged = merge_runs_with_cache(std::move(result.runs), registry(), *cache);
        EXPECT_EQ(tool_ids(merged), c.expected) << c.what;
        for (const auto& run : merged) {
            bool fresh = false;
            // A run should be fresh exactly when its probe was selected and succeeded. With "node"
            // selected, that expects "pkg:npm/fresh-node" but "pkg:npm/cached-agents".
            for (const auto& [name, fails] : c.selected) fresh = fresh || (name == run.tool_id && !fails);
            if (run.is_components()) {
                EXPECT_EQ(std::get<0>(run.items.value)[0].purl, (fresh ? "pkg:npm/fresh-" : "pkg:npm/cached-") + run.tool_id);
            } else {
                EXPECT_EQ(std::get<1>(run.items.value)[0].alert_id, (fresh ? "fresh-" : "cached-") + run.tool_id);
            }
        }
    }
}

TEST(MergeRunsWithCache, AllFreshMakesNoLookupAndEmptyOutputsStillRun) {
    MemoryCache cache;
    std::vector<publish::EbomRun> fresh;
    for (const auto& n : registry()) {
        publish::EbomRun r;
        r.tool_id = n;
        // The outputs are left empty on purpose: a probe that ran and found nothing is still fresh
        // and must not be replaced from the cache.
        if (is_alert_probe(n)) r.items = ProbeOutput::alerts({});
        fresh.push_back(std::move(r));
    }
    // Out of registry order on purpose, plus an unregistered name.
    std::reverse(fresh.begin(), fresh.end());
    publish::EbomRun stray;
    stray.tool_id = "stray";
    fresh.push_back(stray);
    auto merged = merge_runs_with_cache(std::move(fresh), registry(), cache);
    // The merge restores registry order from the reversed input and drops "stray", which the
    // registry does not list.
    EXPECT_EQ(tool_ids(merged), registry());
    EXPECT_EQ(cache.lookups, 0);
}

TEST(ResolveHomes, RootNonRootAndFallback) {
    using nimbrel_endpoint_users::SystemUser;
    // The homes are unsorted and one is shared by two users. The root case expects them back
    // unchanged, so the resolver neither sorts nor removes duplicates.
    auto users = [] {
        return std::vector<SystemUser>{{"b", "/home/b"}, {"a", "/home/shared"}, {"c", "/home/shared"}};
    };
    auto none = [] { return std::vector<SystemUser>{}; };
    bool asked = false;
    auto spy = [&] {
        asked = true;
        return users();
    };

    auto root = resolve_home_dirs_with(true, users, std::filesystem::path("/root"));
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, (std::vector<std::filesystem::path>{"/home/b", "/home/shared", "/home/shared"}));

    // With no real users, root falls back to the current home instead of failing.
    auto fallback = resolve_home_dirs_with(true, none, std::filesystem::path("/root"));
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(*fallback, (std::vector<std::filesystem::path>{"/root"}));

    auto user = resolve_home_dirs_with(false, spy, std::filesystem::path("/home/me"));
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(*user, (std::vector<std::filesystem::path>{"/home/me"}));
    EXPECT_FALSE(asked) << "the user list is read only when running as root";

    auto missing = resolve_home_dirs_with(false, none, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), "cannot determine home directory");
    // Root fails as well once there are neither users nor a current home to fall back on.
    EXPECT_FALSE(resolve_home_dirs_with(true, none, std::nullopt).ok());
}

namespace {

class RecordingPublisher : public publish::Publisher {
public:
    explicit RecordingPublisher(std::vector<std::string>* events, bool fail = false) : events_(events), fail_(fail) {}
    Status publish(const publish::Payload& payload) override {
        std::string ids;
        for (const auto& r : payload.runs) ids += (ids.empty() ? "" : ",") + r.tool_id;
        // The event is recorded before the scripted failure, so a failed attempt is visible too.
        // The placeholder for a missing address keeps an unset email distinct from an empty one.
        events_->push_back("publish " + ids + " email=" + payload.overrides.developer_email.value_or("<none>"));
        if (fail_) return Error("API returned HTTP 503", Error("cause"));
        return {};
    }

private:
    std::vector<std::string>* events_;
    bool fail_;
};

// Set failing and publish_fails before running the command: they are read when the probes and the
// publisher are created. events holds setup and publish steps, while ran holds the probes that
// were executed.
struct Harness {
    std::vector<std::string> events;
    std::vector<std::string> ran;
    std::set<std::string> failing;
    bool publish_fails = false;

    // The callbacks capture this, so the harness must stay alive and in place for as long as the
    // environment is used.
    CollectEnvironment env() {
        CollectEnvironment e;
        e.is_root = [] { return false; };
        e.real_users = [] { return std::vector<nimbrel_endpoint_users::SystemUser>{}; };
        e.current_home = [] { return std::optional<std::filesystem::path>("/home/dev"); };
        e.make_api_publisher = [this](const std::string& endpoint,
                                      const std::string& key) -> Result<std::unique_ptr<publish::Publisher>> {
            events.push_back("api " + endpoint + " " + key);
            // The event is recorded first, so a rejected endpoint still shows that the API
            // publisher was asked for.
            if (endpoint == "bad") return Error("invalid endpoint URL 'bad': relative URL without a base");
            return std::unique_ptr<publish::Publisher>(new RecordingPublisher(&events, publish_fails));
        };
        e.make_stdout_publisher = [this] {
            events.push_back("stdout");
            return std::make_unique<RecordingPublisher>(&events, publish_fails);
        };
        e.open_cache = [this] {
            events.push_back("cache");
            return std::make_shared<MemoryCache>();
        };
        e.build_probes = [this](const std::vector<collectors::Home>&, const cache::SharedCache&,
                                const std::optional<std::filesystem::path>&) {
            probes::ProbeList list;
            for (const auto& n : registry()) {
                // Builds every registered probe whatever was requested, so the names in ran reveal
                // the selection made by the command.
                list.push_back(std::make_unique<FakeProbe>(n, is_alert_probe(n), failing.count(n) != 0, &ran));
            }
            return list;
        };
        return e;
    }
};

}  // namespace

TEST(CollectCommand, FailuresAreReportedAfterPublishing) {
    Harness h;
    h.failing = {"tessit", "node"};
    Collect args;
    args.probe = std::vector<std::string>{"tessit", "node", "python"};
    args.developer_email = "";
    auto status = run_collect_command_with(args, h.env());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain(), "2 probe(s) failed: node, tessit");
    EXPECT_EQ(h.ran, (std::vector<std::string>{"node", "python", "tessit"})) << "registry order";
    // The publisher is created before the cache is opened, and the successful "python" is still
    // published although the command ends in an error. The empty email arrives as an empty value,
    // not as a missing one.
    EXPECT_EQ(h.events, (std::vector<std::string>{"stdout", "cache", "publish python email="}));
}

TEST(CollectCommand, PublisherChoiceAndItsFailures) {
    // The printing rows use the endpoint "bad", which would fail if it were ever handed to the API
    // publisher. They show that a missing key, an empty key and a dry run each avoid it.
    struct Case {
        const char* what;
        std::optional<std::string> key;
        bool dry_run;
        std::string endpoint;
        bool publish_fails;
        std::vector<std::string> events;
        std::string error;
    } cases[] = {
        {"no key prints", std::nullopt, false, "bad", false, {"stdout", "cache"}, ""},
        {"empty key prints", "", false, "bad", false, {"stdout", "cache"}, ""},
        {"dry run prints", "k", true, "bad", false, {"stdout", "cache"}, ""},
        {"key posts", "k", false, "http://h", false, {"api http://h k", "cache"}, ""},
        {"a bad endpoint ends before the cache", "k", false, "bad", false, {"api bad k"},
         "invalid endpoint URL 'bad': relative URL without a base"},
        {"a publish failure wins and keeps only its message", "k", false, "http://h", true,
         {"api http://h k", "cache"}, "API returned HTTP 503"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.publish_fails = c.publish_fails;
        // One probe fails in each case, so the command has a probe error to report whenever no
        // earlier error takes its place.
        h.failing = {"node"};
        Collect args;
        args.api_key = c.key;
        args.dry_run = c.dry_run;
        args.endpoint = c.endpoint;
        auto status = run_collect_command_with(args, h.env());
        // Only the setup steps are compared, which leaves out the long publish entry. The minimum
        // covers the bad endpoint, where a single event exists and taking two would run past the
        // end.
        std::vector<std::string> setup(h.events.begin(),
                                       h.events.begin() + std::min<std::size_t>(h.events.size(), 2));
        EXPECT_EQ(setup, c.events) << c.what;
        const std::string expected = c.error.empty() ? "1 probe(s) failed: node" : c.error;
        ASSERT_FALSE(status.ok()) << c.what;
        // The publisher's error carries a nested cause, but the expected chain is just "API
        // returned HTTP 503", so the command passes on the outer message alone.
        EXPECT_EQ(status.error().chain(), expected) << c.what;
    }
}

TEST(CollectCommand, DatasetSelection) {
    // The Assets case drops the last two names, which depends on the two alert probes closing the
    // registry.
    const std::vector<std::string> all = registry();
    struct Case {
        Dataset dataset;
        std::vector<std::string> ran;
    } cases[] = {
        {Dataset::All, all},
        {Dataset::Assets, std::vector<std::string>(all.begin(), all.end() - 2)},
        {Dataset::Alerts, {"node_config", "tessit"}},
    };
    for (const auto& c : cases) {
        Harness h;
        Collect args;
        args.dataset = c.dataset;
        EXPECT_TRUE(run_collect_command_with(args, h.env()).ok());
        EXPECT_EQ(h.ran, c.ran);
    }
    Harness h;
    Collect args;
    args.no_cache = true;
    args.probe = std::vector<std::string>{"nope"};
    EXPECT_FALSE(run_collect_command_with(args, h.env()).ok());
    EXPECT_TRUE(h.ran.empty());
    // The publisher is already chosen when the unknown name ends the command, hence the single
    // "stdout" event.
    EXPECT_EQ(h.events, (std::vector<std::string>{"stdout"})) << "--no-cache opens no cache";
}

namespace {

}  // namespace

TEST(CollectCommand, LogEvents) {
    using nimbrel_endpoint_users::SystemUser;
    // Each lines entry is a fragment that must appear in the log in the given order, with other
    // output allowed in between.
    struct Case {
        const char* what;
        bool root;
        std::vector<SystemUser> users;
        std::optional<std::vector<std::string>> probe;
        Dataset dataset;
        std::set<std::string> failing;
        bool publish_fails;
        std::vector<std::string> lines;
    } cases[] = {
        {"root with users, two failures",
         true,
         {{"a", "/home/a"}, {"b", "/home/b"}},
         std::vector<std::string>{"tessit", "node"},
         Dataset::All,
         {"node", "tessit"},
         false,
         {" INFO nimbrel_endpoint_cli: starting collection\n",
          " INFO nimbrel_endpoint_cli: running as root \u2014 collecting for all real users users=2\n",
          "DEBUG nimbrel_endpoint_cli::coordinator: running probe probe=\"node\"\n",
          " WARN nimbrel_endpoint_cli::coordinator: probe failed probe=\"node\" error=outer node\n",
          "ERROR nimbrel_endpoint_cli: collection completed with probe failures failed_probes=[\"node\", \"tessit\"] "
          "count=2\n"}},
        {"root without users, --probe with a dataset",
         true,
         {},
         std::vector<std::string>{"node"},
         Dataset::Assets,
         {},
         false,
         {" WARN nimbrel_endpoint_cli: running as root but found no real user accounts; falling back to root home "
          "(unlikely to contain developer tools)\n",
          " INFO nimbrel_endpoint_cli: --probe is set; --dataset Assets is ignored (publish mode is derived from the "
          "selected probes)\n",
          " INFO nimbrel_endpoint_cli: collection complete\n"}},
        {"publish failure", false, {}, std::nullopt, Dataset::Alerts, {"tessit"}, true,
         {" WARN nimbrel_endpoint_cli: publish failed error=API returned HTTP 503\n"}},
    };
    for (const auto& c : cases) {
        // Must exist before the command runs, since it collects what is logged from here on.
        nimbrel_test::LogCapture capture;
        Harness h;
        h.failing = c.failing;
        h.publish_fails = c.publish_fails;
        CollectEnvironment env = h.env();
        env.is_root = [&c] { return c.root; };
        env.real_users = [&c] { return c.users; };
        Collect args;
        args.probe = c.probe;
        args.dataset = c.dataset;
        (void)run_collect_command_with(args, env);
        const std::string text = capture.text();
        // Each search starts just past the previous match, which enforces the order. After a miss
        // the position stays put, so the later lines are still checked and reported on their own.
        std::size_t at = 0;
        for (const auto& line : c.lines) {
            const std::size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.what << ": " << line << "\n" << text;
            if (found != std::string::npos) at = found + line.size();
        }
        // In this case "tessit" fails as well, yet the publish error ends the command before the
        // summary of probe failures is logged.
        if (c.publish_fails) {
            EXPECT_EQ(text.find("collection completed with probe failures"), std::string::npos) << text;
        }
    }
}
