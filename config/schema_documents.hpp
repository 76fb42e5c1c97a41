#pragma once
// The JSON Schema documents (draft 2020-12) of the committed configuration:
// `schema/branch.json` for a branch file `.ci/<branch>.yaml`,
// `schema/repo.json` for `.ci/repo.yaml`, and `schema/ci.json` for either,
// told apart by the top-level keys. Each document's `$defs` holds exactly the
// definitions its root reaches through "#/$defs/<name>" references.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/branch_schema.hpp"

namespace halvorix::config {

// The prefix of every document's "$id" (no slash at its end).
inline constexpr std::string_view kSchemaBaseUrl = "https://halvorix.dev/schema";
inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// The repo-file definitions: RepoFile, Agent, AgentKind, Ladders,
// LadderRung, LadderAttempt, RawDriver, RawRegenerate.
nlohmann::json repo_file_schema();
nlohmann::json agent_schema();
nlohmann::json agent_kind_schema();
nlohmann::json ladders_schema();
nlohmann::json ladder_rung_schema();
nlohmann::json ladder_attempt_schema();
nlohmann::json raw_driver_schema();
nlohmann::json raw_regenerate_schema();

// Every named definition of the configuration (29), each with its name, the
// identity that tells two types of one name apart, and its builder.
const std::vector<SchemaDefinition>& configuration_schema_definitions();

// Collects named definitions for one document: each is built once, the first
// time a schema asks for it, along with every definition it reaches.
class SchemaGenerator {
 public:
  // The reference "#/$defs/<name>"; enters the definition (and all it
  // refers to) on first use. An unknown name stops the program: the
  // definition table is the program's own.
  nlohmann::json type_schema(std::string_view name);
  // Hands over the collected definitions and starts empty again.
  nlohmann::json take_definitions();

 private:
  void collect_refs(const nlohmann::json& schema);
  nlohmann::json defs_ = nlohmann::json::object();
};

// Frames a root schema as a document: "$schema", "$id", "title",
// "description" and the generator's definitions as "$defs".
nlohmann::json schema_document(nlohmann::json root, SchemaGenerator& generator, std::string_view name,
                               std::string_view title, std::string_view description);

nlohmann::json branch_schema_document();
nlohmann::json repo_schema_document();
nlohmann::json ci_schema_document();

// A document's text: two-space indentation, keys in byte order, raw UTF-8,
// a final line feed.
std::string schema_document_text(const nlohmann::json& document);

}  // namespace halvorix::config
