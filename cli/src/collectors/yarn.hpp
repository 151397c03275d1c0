// yarn: the packages of yarn's global directory.
#pragma once

#include <chrono>
#include <vector>

#include "collectors/mod.hpp"
#include "collectors/npm.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::yarn {

// The packages of "node_modules" in the directory that "yarn global dir"
// prints (15 s); empty when yarn is absent or fails.
class YarnGlobalCollector {
public:
    static constexpr std::chrono::seconds kTimeout{15};

    YarnGlobalCollector() = default;
    explicit YarnGlobalCollector(npm::ToolOptions options) : options_(std::move(options)) {}

    Result<std::vector<Component>> collect() const;

private:
    npm::ToolOptions options_;
};

}  // namespace nimbrel_endpoint_cli::collectors::yarn
