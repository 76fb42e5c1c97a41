/*
 * Writes a usage row as a JSON value and reads one back from JSON text.
 */
#include "core/usage_row.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"

namespace halvorix::core {

nlohmann::json usage_row_value(const UsageRow& row) { return base::to_json_value(row); }

Result<UsageRow> parse_usage_row(std::string_view text) { return base::from_json<UsageRow>(text); }

}  // namespace halvorix::core
