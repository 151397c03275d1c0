// The scan cache interface and the cache that always misses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/mod.hpp"
#include "probe_output.hpp"

namespace nimbrel_endpoint_cli::cache {

// Safe to call from several threads at once. No operation reports an error:
// a lookup that fails is a miss, a store that fails is dropped.
class ScanCache {
public:
    virtual ~ScanCache() = default;
    virtual std::optional<std::vector<collectors::Component>> get(std::string_view tool_id,
                                                                  const std::filesystem::path& dir,
                                                                  std::int64_t mtime_ns) {
        (void)tool_id; (void)dir; (void)mtime_ns;
        return std::nullopt;
    }
    virtual void put(std::string_view tool_id, const std::filesystem::path& dir, std::int64_t mtime_ns,
                     const std::vector<collectors::Component>& components) {
        (void)tool_id; (void)dir; (void)mtime_ns; (void)components;
    }
    virtual std::optional<ProbeOutput> get_probe_output(std::string_view probe) {
        (void)probe;
        return std::nullopt;
    }
    virtual void put_probe_output(std::string_view probe, const ProbeOutput& output) {
        (void)probe; (void)output;
    }
    virtual std::vector<std::pair<std::string, ProbeOutput>> get_probe_outputs_by_kind(OutputKind kind) {
        (void)kind;
        return {};
    }
    // False only for a cache known to store nothing, so that callers can
    // skip work that serves the lookup alone.
    virtual bool may_store() const { return true; }
};

// Misses every lookup and drops every store; touches nothing.
class NoopCache final : public ScanCache {
public:
    bool may_store() const override { return false; }
};

using SharedCache = std::shared_ptr<ScanCache>;

}  // namespace nimbrel_endpoint_cli::cache
