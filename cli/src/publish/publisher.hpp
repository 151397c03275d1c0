// What the pipeline hands to a publisher, and the publisher interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "publish/run.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::publish {

struct IdentityOverrides {
    std::optional<std::string> developer_email;
    std::optional<std::string> developer_name;
};

struct Payload {
    std::vector<EbomRun> runs;  // probe-registry order
    IdentityOverrides overrides;
};

class Publisher {
public:
    virtual ~Publisher() = default;
    virtual Status publish(const Payload& payload) = 0;
};

}  // namespace nimbrel_endpoint_cli::publish
