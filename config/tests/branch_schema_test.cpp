/*
 * Guards the JSON schema of the branch file against unnoticed change: required keys, key counts,
 * defaults and the wording of choices. Records are compared in part, by the facts an editor or
 * validator depends on, while small word lists are compared whole. A last pass walks the set of
 * definitions and checks that references between them lead somewhere.
 */
#include "config/branch_schema.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

namespace branch_schema_test {

using namespace halvorix::config;
using nlohmann::json;
using Set = std::set<std::string>;

// Presence is what counts, not the value: `backend` has the default `null` and is still included.
Set keys_with_default(const json& record) {
  Set out;
  for (const auto& [k, v] : record.at("properties").items())
    if (v.contains("default")) out.insert(k);
  return out;
}

// Descends through objects and arrays at any depth, because references also sit inside `anyOf`
// lists and nested properties.
void collect_refs(const json& j, Set& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == "$ref") out.insert(v.get<std::string>());
      collect_refs(v, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) collect_refs(v, out);
  }
}

TEST(BranchSchema, RecordsRequiredKeysAndDefaults) {
  json branch = branch_file_schema();
  EXPECT_EQ(branch.at("required"), json::array({"to", "checks"}));
  EXPECT_EQ(branch.at("additionalProperties"), false);
  // A bare count, so adding or removing a key must be matched here even if the key has no default.
  EXPECT_EQ(branch.at("properties").size(), 18u);
  EXPECT_EQ(keys_with_default(branch), (Set{"approve", "deadline", "env", "on_green", "promote"}));
  EXPECT_EQ(branch["properties"]["deadline"]["default"], "60m");
  EXPECT_EQ(branch["properties"]["env"]["default"], json::object());
  // An optional record is a choice between a reference and null, while an optional plain value, as
  // in `complete_red`, lists null among its types.
  EXPECT_EQ(branch["properties"]["on"]["anyOf"], json::parse(R"([{"$ref":"#/$defs/On"},{"type":"null"}])"));
  EXPECT_EQ(branch["properties"]["complete_red"]["type"], json::array({"boolean", "null"}));

  json check = check_schema();
  EXPECT_EQ(check.at("required"), json::array({"run"}));
  EXPECT_EQ(check.at("properties").size(), 21u);
  EXPECT_EQ(keys_with_default(check), (Set{"backend", "baseline", "inputs", "needs", "priority", "rules", "scope"}));
  EXPECT_EQ(check["properties"]["backend"]["default"], nullptr);
  EXPECT_EQ(check["properties"]["setup"]["oneOf"][0], json::parse(R"({"const":false,"description":"No setup for this check."})"));
  EXPECT_EQ(check["properties"]["debounce"]["oneOf"],
            json::parse(R"([{"minimum":0,"type":"integer"},{"pattern":"^[0-9]+[smh]?$","type":"string"}])"));

  // With no mandatory key, `required` is left out altogether instead of being an empty list.
  EXPECT_FALSE(fix_lane_schema().contains("required"));
  EXPECT_EQ(build_cache_opts_schema()["properties"]["slots"]["default"], true);
}

TEST(BranchSchema, WordListsAndReferences) {
  EXPECT_EQ(history_schema(), json::parse(R"({
    "description": "The history a check's checkout holds (#892).",
    "oneOf": [
      {"const": "merge-base", "description": "The commits judged back to their merge-base with the target, cut there.", "type": "string"},
      {"const": "all", "description": "The whole history of the target and the change.", "type": "string"}]})"));
  // Names and references are gathered over the whole loop first, since a definition may refer to
  // one that comes later.
  Set names;
  Set refs;
  for (const auto& d : branch_schema_definitions()) {
    names.insert(std::string(d.name));
    EXPECT_EQ(d.id, "halvorix_config::" + std::string(d.name));
    collect_refs(d.build(), refs);
  }
  EXPECT_EQ(names.size(), 12u);
  // Every reference names a definition of this set, or Alone and On, which
  // their own records give.
  for (const auto& r : refs) {
    // Cuts the fixed front part: `#/$defs/On` becomes `On`.
    std::string name = r.substr(std::string("#/$defs/").size());
    EXPECT_TRUE(names.contains(name) || name == "Alone" || name == "On") << r;
  }
}

}  // namespace branch_schema_test
