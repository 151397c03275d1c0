// The eleven probes. Each component probe runs its collectors in a fixed
// order through collect_or_warn and merges the result by package URL; the two
// alert probes run their engine.
#include <utility>

#include "alerts/node_config.hpp"
#include "alerts/tessit.hpp"
#include "collectors/npm.hpp"
#include "collectors/pnpm.hpp"
#include "collectors/yarn.hpp"
#include "probes/mod.hpp"
#include "probes/registry.hpp"

namespace nimbrel_endpoint_cli::probes {

namespace {

using collectors::Component;
using Homes = std::vector<std::filesystem::path>;

class ComponentProbe : public Probe {
public:
    Result<ProbeOutput> run() final {
        std::vector<Component> all;
        collect_into(all);
        if (merge()) all = merge_components_by_paths(std::move(all));
        return ProbeOutput::components(std::move(all));
    }

protected:
    virtual void collect_into(std::vector<Component>& out) = 0;
    virtual bool merge() const { return true; }
    static void append(std::vector<Component>& out, std::vector<Component> more) {
        if (out.empty()) {
            out = std::move(more);
            return;
        }
        out.reserve(out.size() + more.size());
        for (auto& c : more) out.push_back(std::move(c));
    }
};

class AgentsProbe final : public ComponentProbe {
public:
    std::string_view name() const override { return "agents"; }

protected:
    void collect_into(std::vector<Component>&) override {}
};

class CliAgentsProbe final : public ComponentProbe {
public:
    std::string_view name() const override { return "cli_agents"; }

protected:
    void collect_into(std::vector<Component>&) override {}
};

class HomebrewProbe final : public ComponentProbe {
public:
    std::string_view name() const override { return "homebrew"; }

protected:
    void collect_into(std::vector<Component>&) override {}
};

class NodeProbe final : public ComponentProbe {
public:
    NodeProbe(Homes homes, cache::SharedCache cache) : homes_(std::move(homes)), cache_(std::move(cache)) {}
    std::string_view name() const override { return "node"; }

protected:
    void collect_into(std::vector<Component>& out) override {
        append(out, collect_or_warn(name(), std::string("global"), collectors::npm::NpmCollector()));
        append(out, collect_or_warn(name(), std::string("yarn_global"), collectors::yarn::YarnGlobalCollector()));
        append(out, collect_or_warn(name(), std::string("pnpm_global"), collectors::pnpm::PnpmGlobalCollector()));
        for (const auto& home : homes_) {
            const std::string label = home_label(home);
            append(out, collect_or_warn(name(), "user_scoped:" + label,
                                        collectors::npm::NpmUserScopedCollector(home, cache_)));
            append(out, collect_or_warn(name(), "project:" + label,
                                        collectors::npm::NpmProjectCollector(home, cache_)));
        }
    }

private:
    Homes homes_;
    cache::SharedCache cache_;
};

class PythonProbe final : public ComponentProbe {
public:
    PythonProbe(Homes homes, cache::SharedCache cache) : homes_(std::move(homes)), cache_(std::move(cache)) {}
    std::string_view name() const override { return "python"; }

protected:
    void collect_into(std::vector<Component>&) override {}

private:
    Homes homes_;
    cache::SharedCache cache_;
};

class McpServersProbe final : public ComponentProbe {
public:
    explicit McpServersProbe(Homes homes) : homes_(std::move(homes)) {}
    std::string_view name() const override { return "mcp_servers"; }

protected:
    void collect_into(std::vector<Component>&) override {}
    // Every configuration entry stays, even with a repeated package URL.
    bool merge() const override { return false; }

private:
    Homes homes_;
};

class BrowserExtensionsProbe final : public ComponentProbe {
public:
    explicit BrowserExtensionsProbe(Homes homes) : homes_(std::move(homes)) {}
    std::string_view name() const override { return "browser_extensions"; }

protected:
    void collect_into(std::vector<Component>&) override {}

private:
    Homes homes_;
};

class IdeExtensionsProbe final : public ComponentProbe {
public:
    explicit IdeExtensionsProbe(Homes homes) : homes_(std::move(homes)) {}
    std::string_view name() const override { return "ide_extensions"; }

protected:
    void collect_into(std::vector<Component>&) override {}

private:
    Homes homes_;
};

class AgentSkillsProbe final : public ComponentProbe {
public:
    AgentSkillsProbe(Homes homes, cache::SharedCache cache) : homes_(std::move(homes)), cache_(std::move(cache)) {}
    std::string_view name() const override { return "agent_skills"; }

protected:
    void collect_into(std::vector<Component>&) override {}

private:
    Homes homes_;
    cache::SharedCache cache_;
};

// An engine's alerts, an empty list included, are the probe's output; its
// error fails the probe.
Result<ProbeOutput> alert_output(Result<std::vector<alerts::Alert>> alerts) {
    if (!alerts.ok()) return std::move(alerts).error();
    return ProbeOutput::alerts(std::move(alerts).value());
}

class NodeConfigProbe final : public Probe {
public:
    explicit NodeConfigProbe(Homes homes) : homes_(std::move(homes)) {}
    std::string_view name() const override { return "node_config"; }
    Result<ProbeOutput> run() override {
        using namespace alerts::node_config;
        return alert_output(NodeConfigAlertEngine(homes_, std::make_unique<RealVersionDetector>()).run());
    }

private:
    Homes homes_;
};

class TessitProbe final : public Probe {
public:
    TessitProbe(Homes homes, std::optional<std::filesystem::path> tessit_path)
        : homes_(std::move(homes)), tessit_path_(std::move(tessit_path)) {}
    std::string_view name() const override { return "tessit"; }
    Result<ProbeOutput> run() override { return alert_output(alerts::tessit::TessitAlertEngine(homes_, tessit_path_).run()); }

private:
    Homes homes_;
    std::optional<std::filesystem::path> tessit_path_;
};

}  // namespace

ProbeList build_probes(const std::vector<std::filesystem::path>& homes, const cache::SharedCache& cache,
                       const std::optional<std::filesystem::path>& tessit_path) {
    ProbeList probes;
    probes.push_back(std::make_unique<AgentsProbe>());
    probes.push_back(std::make_unique<CliAgentsProbe>());
    probes.push_back(std::make_unique<HomebrewProbe>());
    probes.push_back(std::make_unique<NodeProbe>(homes, cache));
    probes.push_back(std::make_unique<PythonProbe>(homes, cache));
    probes.push_back(std::make_unique<McpServersProbe>(homes));
    probes.push_back(std::make_unique<BrowserExtensionsProbe>(homes));
    probes.push_back(std::make_unique<IdeExtensionsProbe>(homes));
    probes.push_back(std::make_unique<AgentSkillsProbe>(homes, cache));
    probes.push_back(std::make_unique<NodeConfigProbe>(homes));
    probes.push_back(std::make_unique<TessitProbe>(homes, tessit_path));
    return probes;
}

}  // namespace nimbrel_endpoint_cli::probes
