#pragma once
// JSON-schema definitions of the branch-file records and their word lists,
// as the configuration schema documents carry them under `$defs` (records
// and word lists referred to as "#/$defs/<name>").

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::config {

// A reference to the definition `name` ("#/$defs/<name>"), and a shape
// with its description set: what both schema builders write with.
nlohmann::json schema_ref(std::string_view name);
nlohmann::json schema_described(nlohmann::json shape, const char* description);

// The shape of a `debounce` key: a whole number of seconds, or a duration.
nlohmann::json debounce_schema();

nlohmann::json branch_file_schema();
nlohmann::json check_schema();
nlohmann::json fix_lane_schema();
nlohmann::json build_cache_opts_schema();
nlohmann::json supersede_schema();
nlohmann::json promote_schema();
nlohmann::json on_green_schema();
nlohmann::json environment_schema();
nlohmann::json priority_schema();
nlohmann::json scope_schema();
nlohmann::json history_schema();
nlohmann::json baseline_schema();

// One definition: its name under `$defs`, the id that tells apart two types
// of one name ("halvorix_config::<name>"), and its builder.
struct SchemaDefinition {
  std::string_view name;
  std::string_view id;
  nlohmann::json (*build)();
};
// The twelve definitions above, `BranchFile` first.
const std::vector<SchemaDefinition>& branch_schema_definitions();

}  // namespace halvorix::config
