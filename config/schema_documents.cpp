/*
 * Builds the JSON Schema documents for the branch file, for the repo file, and for either of the
 * two. Each builder returns one definition and points to others by reference; a table ties names
 * to builders. The generator builds a named definition, follows the references in it and gathers
 * all it meets, and `schema_document` then moves the gathered set under `$defs`. That step empties
 * the generator, so each root must be asked for before it.
 */
#include "config/schema_documents.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/alone.hpp"
#include "config/branch_schema.hpp"
#include "config/events.hpp"
#include "config/steps.hpp"

namespace halvorix::config {

namespace detail_schema_documents {

using nlohmann::json;

json ref(std::string_view name) { return schema_ref(name); }
json described(json shape, const char* description) { return schema_described(std::move(shape), description); }

// `or_null("string")` gives `{"type": ["string", "null"]}`, so a key may be written with no value
// as well as left out.
json or_null(const char* type) { return {{"type", json::array({type, "null"})}}; }

}  // namespace detail_schema_documents

using namespace detail_schema_documents;

nlohmann::json repo_file_schema() {
  // The property names must match the keys in the `Shape` of `RawRepoFile`, and the defaults its
  // member values; nothing ties them together at build time. Policy words are typed as plain
  // strings, so it is the loader that refuses an unknown one.
  json props = {
      {"agents", described({{"type", "object"}, {"additionalProperties", ref("Agent")}},
                           "The agents the ladders name, by name.")},
      {"ladder", described(ref("Ladders"), "The failure ladders.")},
      {"merge_drivers", described({{"type", "object"}, {"additionalProperties", ref("RawDriver")}},
                                  "Merge drivers by name, as `.gitattributes` names them for paths.")},
      {"merge_policy",
       described({{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"default", json::object()}},
                 "How a conflict in a file is settled, by glob (the first that matches): `target`, `ours`,\n"
                 "`union` or `regenerate`.")},
      {"publish_train_refs",
       described({{"type", "boolean"}, {"default", false}},
                 "Judged merge-train prefixes are published as fetchable refs (`refs/halvorix/train/\u2026`).")},
      {"regenerate", described({{"type", "array"}, {"items", ref("RawRegenerate")}},
                               "Files a command derives from the rest of the tree: a conflict in them is settled by\n"
                               "running the command on the merged tree, never by merging text.")}};
  // Has neither `required` nor `additionalProperties: false`: an empty mapping is valid and
  // unknown keys pass, as they do in the reader, whose shape is not strict.
  return {{"type", "object"},
          {"description", "`.ci/repo.yaml`: the repo-wide keys, read from the target commit."},
          {"properties", std::move(props)}};
}

nlohmann::json agent_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", json::array({"kind"})},
          {"description", "One named agent."},
          {"properties",
           {{"kind", described(ref("AgentKind"), "How the agent is reached.")},
            {"login", described(or_null("string"),
                                "The forge account it acts as: its reviews never approve a change to `.ci/`.")}}}};
}

// One `const` branch for each kind, rather than an `enum`, lets a kind carry its own description.
// `external` is the one value accepted.
nlohmann::json agent_kind_schema() {
  return {{"description",
           "How an agent is reached. Halvorix never runs an agent itself (owner ruling, 2026-10-13: it\n"
           "hosts no AI and writes no code for customers): an agent is the customer's own, a machine that\n"
           "joined (`halvorix host join`) and claims work over MCP."},
          {"oneOf",
           json::array({{{"const", "external"},
                         {"description",
                          "The customer's own agent: a machine that joined with `halvorix host join` and claims "
                          "work over MCP."},
                         {"type", "string"}}})}};
}

nlohmann::json ladders_schema() {
  // The three ladders share this form: a list of rungs, or null for a key written with no value.
  auto ladder = [](const char* description) {
    return described({{"type", json::array({"array", "null"})}, {"items", ref("LadderRung")}}, description);
  };
  return {{"type", "object"},
          {"description",
           "The failure ladders, one per work-item kind: the attempts made, in order, before a person is asked."},
          {"properties",
           {{"conflict", ladder("A merge conflict: the default is `[rebase, rebase]`.")},
            {"red", ladder("A red check: the default is `[fix, fix, stalled]`.")},
            {"stale", ladder("A stale change: parsed and kept; nothing raises one yet.")}}}};
}

// A text matches the first branch and a map the second. The first takes any string, so the shipped
// names stand in its description and not as a constraint.
nlohmann::json ladder_rung_schema() {
  return {{"description", "One attempt on a ladder, as written: a name, or a map."},
          {"anyOf",
           json::array({described({{"type", "string"}},
                                  "A shipped prompt (`fix`, `stalled`, `rebase`), or `owner` to end the ladder at a "
                                  "person."),
                        described(ref("LadderAttempt"), "An attempt with its own prompt, agent, budget or timeout.")})}};
}

nlohmann::json ladder_attempt_schema() {
  // Built apart from the table below because `format` is added to the nullable type. The lower
  // bound of `budget`, and the rule that `file` and `prompt` exclude each other, are told in
  // descriptions only, so a validator does not apply them.
  json budget = or_null("number");
  budget["format"] = "double";
  return {{"type", "object"},
          {"additionalProperties", false},
          {"description", "An attempt written as a map."},
          {"properties",
           {{"agent", described(or_null("string"),
                                "The agent (a key of `agents:`) that takes the attempt; none: any agent host.")},
            {"budget", described(std::move(budget), "Dollars one attempt may cost; more than 0.")},
            {"file", described(or_null("string"),
                               "The prompt, a file in the repo, read at the target commit. Not with `prompt`.")},
            {"name", described(or_null("string"), "What the rung is called (default: its file, else `custom`).")},
            {"prompt", described(or_null("string"), "The prompt, inline. Not with `file`.")},
            {"timeout", described(or_null("string"), "How long one attempt may take, as `90s`, `45m` or `2h`.")}}}};
}

// Mirrors the strict shape of `RawDriver`: `run` must be there and unknown keys are refused. The
// `5m` in the text is 5 × 60 = 300 seconds, the value of `kDriverTimeoutSecs`, and has to be
// changed by hand along with it.
nlohmann::json raw_driver_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", json::array({"run"})},
          {"description", "A merge driver the repo declares."},
          {"properties",
           {{"run", described({{"type", "string"}},
                              "The command, with `%O %A %B %P %L` as git's merge drivers take them.")},
            {"timeout", described(or_null("string"), "How long one run may take (`5m` when not given).")}}}};
}

// As with the driver, the required keys are those marked `must` in the shape, and `30m` is the
// 1800 seconds of `kRegenerateTimeoutSecs`.
nlohmann::json raw_regenerate_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", json::array({"files", "run"})},
          {"description", "Files a command regenerates."},
          {"properties",
           {{"files", described({{"type", "array"}, {"items", {{"type", "string"}}}},
                                "The files, as globs (`*` within a path part, `**` across them).")},
            {"run", described({{"type", "string"}}, "The command that regenerates them on the merged tree.")},
            {"timeout", described(or_null("string"), "How long one run may take (`30m` when not given).")}}}};
}

// The table is built once, on the first call, and lives until the program ends, so callers may
// keep the reference and pointers into it.
const std::vector<SchemaDefinition>& configuration_schema_definitions() {
  static const std::vector<SchemaDefinition> defs = [] {
    std::vector<SchemaDefinition> all = branch_schema_definitions();
    // The first text is the name `type_schema` looks up, so it must equal the one the builders
    // pass to `ref`. The last item is the builder itself; it is not run until its definition is
    // wanted.
    const std::vector<SchemaDefinition> rest{
        {"Alone", "halvorix_config::alone::Alone", alone_schema},
        {"On", "halvorix_config::events::On", on_schema},
        {"Hooks", "Hooks", hooks_schema},
        {"Hook", "halvorix_config::events::Hook", hook_schema},
        {"Step", "halvorix_config::steps::Step", step_schema},
        {"Release", "halvorix_config::steps::Release", release_schema},
        {"Downloads", "halvorix_config::steps::Downloads", downloads_schema},
        {"Deploy", "halvorix_config::steps::Deploy", deploy_schema},
        {"Push", "halvorix_config::steps::Push", push_schema},
        {"RepoFile", "halvorix_config::repo::RepoFile", repo_file_schema},
        {"Agent", "halvorix_config::repo::Agent", agent_schema},
        {"AgentKind", "halvorix_config::repo::AgentKind", agent_kind_schema},
        {"Ladders", "halvorix_config::repo::Ladders", ladders_schema},
        {"LadderRung", "halvorix_config::repo::LadderRung", ladder_rung_schema},
        {"LadderAttempt", "halvorix_config::repo::LadderAttempt", ladder_attempt_schema},
        {"RawDriver", "halvorix_config::repo::RawDriver", raw_driver_schema},
        {"RawRegenerate", "halvorix_config::repo::RawRegenerate", raw_regenerate_schema},
    };
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }();
  return defs;
}

// ---- the generator -----------------------------------------------------------

nlohmann::json SchemaGenerator::type_schema(std::string_view name) {
  // The caller gets a reference, not the body, which stays in `defs_`. A name already entered is
  // not built again.
  const std::string key(name);
  if (!defs_.contains(key)) {
    const SchemaDefinition* def = nullptr;
    // There is no early exit, so if two entries share a name the later one is used; the entries
    // added here would then win over those of the branch file.
    for (const auto& d : configuration_schema_definitions())
      if (d.name == name) def = &d;
    // A name without a definition is a mistake in the program, not in a user's file, so it stops
    // the process. A misspelled reference inside a builder ends here too, by way of
    // `collect_refs`.
    if (def == nullptr) {
      std::fprintf(stderr, "no schema definition is named %s\n", key.c_str());
      std::abort();
    }
    // Entered before its parts, so a definition that refers to itself gets
    // a reference rather than a second build.
    defs_[key] = nullptr;
    json built = def->build();
    // Stored as a copy, so that the walk below reads its own value while nested calls add to
    // `defs_`.
    defs_[key] = built;
    // Pulls in whatever the definition needs: `RepoFile` brings `Agent`, which brings `AgentKind`,
    // and `Ladders`, which brings `LadderRung` and then `LadderAttempt`.
    collect_refs(built);
  }
  return ref(name);
}

void SchemaGenerator::collect_refs(const nlohmann::json& schema) {
  if (schema.is_object()) {
    for (const auto& [k, v] : schema.items()) {
      // Only a `$ref` holding a text is a reference; under any other key, or with any other value,
      // the walk goes deeper.
      if (k == "$ref" && v.is_string()) {
        const std::string target = v.get<std::string>();
        constexpr std::string_view prefix = "#/$defs/";
        // `#/$defs/Agent` leaves `Agent`. References of another form are passed over. The returned
        // reference is dropped, as the call is made to fill `defs_`.
        if (target.starts_with(prefix)) type_schema(std::string_view(target).substr(prefix.size()));
      } else {
        collect_refs(v);
      }
    }
  } else if (schema.is_array()) {
    for (const auto& v : schema) collect_refs(v);
  }
}

nlohmann::json SchemaGenerator::take_definitions() {
  json out = std::move(defs_);
  // Set back to an empty object, so the generator can start on another document without the old
  // definitions.
  defs_ = json::object();
  return out;
}

nlohmann::json schema_document(nlohmann::json root, SchemaGenerator& generator, std::string_view name,
                               std::string_view title, std::string_view description) {
  // Checked before the assignments below, since nlohmann's `[]` with a text key throws on an array
  // and would silently turn a null into an object.
  if (!root.is_object()) {
    std::fprintf(stderr, "a schema is an object\n");
    std::abort();
  }
  // From here on, keys of the same name already in the root are replaced.
  root["$schema"] = kSchemaDialect;
  root["$id"] = std::string(kSchemaBaseUrl) + "/" + std::string(name) + ".json";
  root["title"] = title;
  root["description"] = description;
  // Takes everything gathered so far; a type asked for after this would be missing from the
  // document.
  root["$defs"] = generator.take_definitions();
  return root;
}

nlohmann::json branch_schema_document() {
  SchemaGenerator gen;
  // The root is just a reference to `BranchFile`; its body arrives with `$defs`.
  json root = gen.type_schema("BranchFile");
  return schema_document(
      std::move(root), gen, "branch", "Halvorix branch file",
      "A Halvorix branch file (.ci/<branch>.yaml): the rules for moving one branch into its target.");
}

nlohmann::json repo_schema_document() {
  SchemaGenerator gen;
  json root = gen.type_schema("RepoFile");
  return schema_document(std::move(root), gen, "repo", "Halvorix repo file",
                         "The repo-wide Halvorix file (.ci/repo.yaml): the agents it names and the failure ladders.");
}

nlohmann::json ci_schema_document() {
  // One generator serves both roots, so a definition used by both files is present once.
  SchemaGenerator gen;
  json branch = gen.type_schema("BranchFile");
  json repo = gen.type_schema("RepoFile");
  // A mapping with `to` or `checks` is held to the branch schema and any other to the repo schema:
  // `{to: main}` is a branch file, while `{agents: {}}` and an empty mapping are repo files.
  // Choosing by key first means errors come from one schema rather than from both.
  json root = {{"if", {{"anyOf", json::array({{{"required", json::array({"to"})}},
                                              {{"required", json::array({"checks"})}}})}}},
               {"then", std::move(branch)},
               {"else", std::move(repo)}};
  return schema_document(std::move(root), gen, "ci", "Halvorix configuration",
                         "Halvorix's committed configuration: a branch file (.ci/<branch>.yaml) or the repo file "
                         "(.ci/repo.yaml).");
}

// Indented by two spaces. nlohmann's default object keeps its keys sorted, so the same document
// gives the same text whatever order the builders list their keys in.
std::string schema_document_text(const nlohmann::json& document) { return document.dump(2) + "\n"; }

}  // namespace halvorix::config
