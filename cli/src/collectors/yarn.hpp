// yarn: the packages of yarn's global directory.
#pragma once

#include <vector>

#include "collectors/mod.hpp"
#include "collectors/support.hpp"
#include "utils/error.hpp"

namespace nimbrel_endpoint_cli::collectors::yarn {

// The packages of "node_modules" in the directory that "yarn global dir"
// prints (under the context's yarn limit); empty when yarn is absent or
// fails.
class YarnGlobalCollector {
public:
    explicit YarnGlobalCollector(const Context& context) : context_(context) {}

    Result<std::vector<Component>> collect() const;

private:
    Context context_;
};

}  // namespace nimbrel_endpoint_cli::collectors::yarn
