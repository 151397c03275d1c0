// The reader of osquery's JSON output (OsqueryClient::parse_rows). Input:
// any bytes, read as that output.
//
// Properties: a failure is a parse error with a message; rows that read,
// written back as osquery writes them, read to the same rows.
#include <string>

#include <nlohmann/json.hpp>

#include "osquery/client.hpp"
#include "support/fuzz.hpp"
#include "utils/json.hpp"

namespace osquery = nimbrel_endpoint_cli::osquery;
namespace json = nimbrel_endpoint_cli::utils::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rows = osquery::OsqueryClient::parse_rows(nimbrel_fuzz::as_text(data, size));
    if (!rows.ok()) {
        FUZZ_CHECK(rows.error().kind == osquery::OsqueryError::Kind::Parse);
        FUZZ_CHECK(!rows.error().display().empty());
        return 0;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const osquery::Row& row : rows.value()) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [column, value] : row) object[column] = value;
        out.push_back(std::move(object));
    }
    auto back = osquery::OsqueryClient::parse_rows(json::dump_indented(out));
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value() == rows.value());
    return 0;
}
