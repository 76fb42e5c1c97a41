// The generated documents the router serves to anyone: built in memory from
// the program's own tables, once per process, never written to disk. This
// build makes the OpenAPI document, the MCP tools list and the facts
// reference, and the JSON Schema documents of the committed configuration.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "core/release_lists.hpp"
#include "base/record.hpp"
#include "config/events.hpp"
#include "config/schema_documents.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/facts_docs.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_openapi {

using nlohmann::json;

// The help text up to its first ". ", less its trailing full stops.
std::string summary_of(std::string_view help) {
  // "Lists runs. Newest first." gives "Lists runs". The cut falls at the first full stop followed
  // by a space, so an abbreviation such as "e.g. " early in a help text would end the summary
  // there.
  if (const auto stop = help.find(". "); stop != std::string_view::npos) help = help.substr(0, stop);
  while (help.ends_with('.')) help.remove_suffix(1);
  return std::string(help);
}

// Wraps a schema in the media-type map that OpenAPI wants under `content`, for request and
// response bodies alike.
json json_content(json schema) { return json{{"application/json", {{"schema", std::move(schema)}}}}; }
json object_schema() { return json{{"type", "object"}}; }
json ref(std::string_view to) { return json{{"$ref", std::string(to)}}; }

// Builds the OpenAPI operation for one row of the op table. The row's parameter schema is used in
// one of two ways: spread into query parameters for a GET, or handed over whole as the JSON body
// for a POST.
json op_entry(const OpSpec& op, bool get) {
  const std::string scope(base::to_word(op.scope));
  json schema = op_params_schema(op);
  json entry = json::object();
  entry["operationId"] = std::string(op.name);
  entry["summary"] = summary_of(op.help);
  entry["description"] = std::string(op.help);
  entry["tags"] = json::array({scope});
  // "bearerAuth" has to match the scheme's key in components(), and the scope word also serves as
  // the tag, which has to match a name in write_openapi_json's tag list.
  entry["security"] = json::array({json{{"bearerAuth", json::array({scope})}}});
  entry["x-halvorix-face"] = "tenant";
  entry["x-halvorix-live"] = op.live;
  if (get) {
    // The object's members come out in ascending byte order: the query
    // parameters follow the property names.
    json parameters = json::array();
    const json& required = schema["required"];
    for (const auto& [name, prop] : schema["properties"].items()) {
      // Carries over just the property's type; its description goes on the parameter itself, and
      // any other schema keyword is left out of the query form.
      json p_schema = json::object();
      if (prop.contains("type")) p_schema["type"] = prop["type"];
      const bool needed = std::find(required.begin(), required.end(), json(name)) != required.end();
      parameters.push_back(json{{"name", name},
                                {"in", "query"},
                                {"required", needed},
                                {"description", prop.value("description", std::string())},
                                {"schema", std::move(p_schema)}});
    }
    entry["parameters"] = std::move(parameters);
  } else {
    // Read before the schema is moved into the body on the next line. The body is required as soon
    // as one property is: a schema whose `required` is empty makes the whole body optional.
    const bool needed = !schema["required"].empty();
    entry["requestBody"] = json{{"required", needed}, {"content", json_content(std::move(schema))}};
  }
  entry["responses"] = json{
      {"200", {{"description", "The operation's JSON result."}, {"content", json_content(json::object())}}},
      {"400", ref("#/components/responses/Failed")},
      {"401", ref("#/components/responses/Unauthorized")},
      {"403", ref("#/components/responses/Forbidden")},
      // The API answers other statuses too (404 for a repo or change it does
      // not know, 409, 410, 500, 503), each with the same error object.
      {"default", ref("#/components/responses/Failed")}};
  return entry;
}

// Makes one requirement object per scope. OpenAPI reads such a list as alternatives, so {"read",
// "operate"} means either scope will do; putting both in one object would demand them together.
json security_of(std::initializer_list<std::string_view> scopes) {
  json out = json::array();
  for (auto s : scopes) out.push_back(json{{"bearerAuth", json::array({std::string(s)})}});
  return out;
}

// Adds the paths that do not come from the op table. Each assignment replaces an entry already
// under that key, so these win over a table row of the same path when called after the table's
// loop.
void add_fixed_entries(json& paths) {
  paths["/api/ops"] = json{
      {"get",
       {{"operationId", "ops"},
        {"summary", "The op registry"},
        {"description",
         "Every operation with its scope, face, method, path and arguments: what the web interface builds its "
         "forms from."},
        {"tags", json::array({"read"})},
        {"security", security_of({"read"})},
        {"responses",
         {{"200", {{"description", "The registry."}, {"content", json_content(object_schema())}}},
          {"401", ref("#/components/responses/Unauthorized")}}}}}};
  paths["/mcp"] = json{
      {"post",
       {{"operationId", "mcp"},
        {"summary", "MCP over streamable HTTP"},
        {"description",
         "One JSON-RPC 2.0 message of the Model Context Protocol: initialize, ping, tools/list and tools/call. "
         "The tools are the ops, within the token's scopes; see /mcp/tools.json."},
        {"tags", json::array({"agent"})},
        {"security", security_of({"read", "operate", "manage", "agent"})},
        {"requestBody", {{"required", true}, {"content", json_content(object_schema())}}},
        {"responses",
         {{"200", {{"description", "The JSON-RPC response."}, {"content", json_content(object_schema())}}},
          {"202", {{"description", "A notification: accepted, no reply."}}},
          {"401", ref("#/components/responses/Unauthorized")}}}}}};
  // The empty security list states that no token is needed, in contrast to the entries made with
  // security_of.
  paths["/healthz"] = json{
      {"get",
       {{"operationId", "healthz"},
        {"summary", "Liveness and update state"},
        {"description",
         "No token. 200 when every tenant's loop passed within five minutes, else 503; also says whether an "
         "update is waiting on running work."},
        {"tags", json::array({"public"})},
        {"security", json::array()},
        {"responses",
         {{"200", {{"description", "Healthy."}, {"content", json_content(object_schema())}}},
          {"503", {{"description", "A tenant's loop has not passed lately."}}}}}}}};
  // The parameter below has to be named as in the braces of this path, "tenant", for OpenAPI to
  // tie the two together.
  paths["/hook/{tenant}"] = json{
      {"post",
       {{"operationId", "hook"},
        {"summary", "A forge's webhook"},
        {"description",
         "No token: the repo's webhook signature is the credential. The forge delivers push and pull request "
         "events here."},
        {"tags", json::array({"public"})},
        {"security", json::array()},
        {"parameters", json::array({json{{"name", "tenant"},
                                         {"in", "path"},
                                         {"required", true},
                                         {"description", "The tenant the repo belongs to."},
                                         {"schema", {{"type", "string"}}}}})},
        {"requestBody", {{"required", true}, {"content", json_content(object_schema())}}},
        {"responses", {{"200", {{"description", "Delivered."}}}, {"404", {{"description", "No such tenant."}}}}}}}};
}

// Holds the targets of the `$ref` strings used above: renaming a schema, a response or the
// security scheme here means changing those strings too, as nothing in this code checks that they
// resolve.
json components() {
  json error_reply = json{{"content", json_content(ref("#/components/schemas/Error"))}};
  // Copies the shared error body for each reply, so setting one description leaves the others
  // alone.
  auto reply = [&](std::string_view description) {
    json r = error_reply;
    r["description"] = std::string(description);
    return r;
  };
  return json{
      {"securitySchemes",
       {{"bearerAuth",
         {{"type", "http"},
          {"scheme", "bearer"},
          {"description",
           "A token minted with `halvorix token`. The scope each operation needs is listed in its security "
           "requirement."}}}}},
      {"schemas",
       {{"Error",
         {{"type", "object"},
          {"description", "A refused or failed call."},
          {"properties", {{"error", {{"type", "string"}, {"description", "Why."}}}}},
          {"required", json::array({"error"})}}}}},
      {"responses",
       {{"Failed", reply("The operation failed or its arguments are wrong.")},
        {"Unauthorized", reply("A token is required.")},
        {"Forbidden", reply("The token's scopes do not include the operation's.")}}}};
}

}  // namespace detail_openapi

// Goes through the op table, adds the fixed paths, then wraps them with the tags and components.
// The engine's version goes in its own field, while the API's `version` stays "0" whichever engine
// writes it.
nlohmann::json write_openapi_json(std::string_view version) {
  namespace d = detail_openapi;
  using nlohmann::json;
  json paths = json::object();
  for (const OpSpec& op : op_table()) {
    // Host-level (admin) rows and rows without a wired handler stay out of the document; the
    // "mcp.tools" count in value_of uses the same test.
    if (op.scope == TokenScope::admin || !op_wired(op)) continue;
    // The method the API takes the op with: GET for what only reads.
    const bool get = op_allows_get(op);
    // Each op gets a single method: one that allows GET is listed under "get" alone, even if its
    // scope is not read.
    paths[fmt::format("/api/{}", op.name)] = json{{get ? "get" : "post", d::op_entry(op, get)}};
  }
  d::add_fixed_entries(paths);
  // The first four names are the scope words op_entry puts in `tags`; admin has no tag because its
  // rows are skipped above. "public" is used by the fixed paths that take no token.
  const core::TextPair tags[] = {
      {"read", "Reads: nothing changes. Called with GET and a query."},
      {"operate", "Acts on a tenant's changes: rejudge, prioritize, cancel, answer. Called with POST and a JSON body."},
      {"manage",
       "Configures a tenant: repos, secrets, members, accounts, budgets, hooks, backends, branch files, projects. "
       "Called with POST and a JSON body."},
      {"agent",
       "What a coding agent calls: done, claim, report and ask, and on-demand runs (run, runs, run_log, run_cancel). "
       "Called with POST and a JSON body."},
      {"public", "No token."}};
  return json{
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "Halvorix HTTP API"},
        {"version", "0"},
        {"x-halvorix-engine", std::string(version)},
        {"description",
         "The Halvorix daemon's unversioned HTTP API (pre-v1). One table of operations serves this API, MCP, the "
         "web interface and the CLI (`halvorix call`). Every request carries a bearer token whose scopes (read, "
         "operate, manage, agent, admin) name the operations it may call."}}},
      {"servers", json::array({json{{"url", "/"},
                                    {"description",
                                     "The daemon you are talking to (a tenant's host name, or the install host's)."}}})},
      {"tags", core::tag_objects(tags)},
      {"paths", std::move(paths)},
      {"components", d::components()}};
}

// ---- the facts reference ----------------------------------------------------------------
namespace detail_facts_docs {

// Returns a view into the caller's text, which must outlive it; blank text gives an empty view.
// For "  ops.count " the first kept index is 2 and the last 10, so 9 characters remain.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Adds 1 for each row whose scope matches, wired or not, so the per-scope counts add up over the
// whole table rather than over the published tools.
size_t rows_of(TokenScope scope) {
  size_t n = 0;
  for (const OpSpec& op : op_table()) n += op.scope == scope;
  return n;
}

// The value a placeholder's name stands for; none for a name not known.
std::optional<std::string> value_of(std::string_view name, std::string_view version) {
  if (name == "engine.version") return std::string(version);
  // Counts the whole table, admin and unwired rows included, so it can be larger than "mcp.tools".
  if (name == "ops.count") return std::to_string(op_table().size());
  if (name == "mcp.tools") {
    // The tools of the tools list: every answered row that is not the host's.
    size_t n = 0;
    for (const OpSpec& op : op_table()) n += op.scope != TokenScope::admin && op_wired(op);
    return std::to_string(n);
  }
  if (name == "ops.agent_tools") {
    std::string out;
    // Chosen by scope alone, in table order. The separator goes before each name but the first, so
    // the list has no trailing comma.
    for (const OpSpec& op : op_table())
      if (op.scope == TokenScope::agent) out += (out.empty() ? "" : ", ") + std::string(op.name);
    return out;
  }
  if (name == "config.events") {
    std::string out;
    for (std::string_view e : config::kEventNames) out += (out.empty() ? "" : ", ") + std::string(e);
    return out;
  }
  constexpr std::string_view kByScope = "ops.by_scope.";
  // The rest of the name is compared with each scope's word: "ops.by_scope.read" gives the number
  // of read rows. An unknown word falls through to the "not known" result, which makes
  // render_facts_doc fail.
  if (name.starts_with(kByScope)) {
    const std::string_view word = name.substr(kByScope.size());
    for (TokenScope s : {TokenScope::read, TokenScope::operate, TokenScope::agent, TokenScope::admin,
                         TokenScope::manage})
      if (base::to_word(s) == word) return std::to_string(rows_of(s));
  }
  return std::nullopt;
}

// Converts a YAML value to JSON by recursion, dropping the tag at each level, for mapping keys as
// well as values. Integers keep their signed or unsigned kind instead of passing through a double.
nlohmann::json json_of(const base::YamlValue& raw) {
  const base::YamlValue& v = raw.untagged();
  using K = base::YamlValue::Kind;
  switch (v.kind()) {
    case K::null: return nullptr;
    case K::boolean: return v.as_bool();
    case K::u64: return v.as_u64();
    case K::i64: return v.as_i64();
    case K::f64: return v.as_f64();
    case K::string: return v.str();
    case K::sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.items()) out.push_back(json_of(item));
      return out;
    }
    case K::mapping: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning by key means that of two equal keys the later one stays; the JSON object also
      // sorts its members, so the mapping's source order is not kept.
      for (size_t i = 0; i < v.size(); ++i) out[v.key(i).untagged().str()] = json_of(v.value(i));
      return out;
    }
    case K::tagged: break;
  }
  return nullptr;
}

}  // namespace detail_facts_docs

// Replaces each {{name}} in one pass from left to right: with 40 rows in the table, "has {{
// ops.count }} ops" becomes "has 40 ops". An unclosed or unknown placeholder fails the whole text,
// so no half-filled document gets out.
Result<std::string> render_facts_doc(std::string_view text, std::string_view version) {
  std::string out;
  while (true) {
    const auto open = text.find("{{");
    if (open == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, open);
    const auto close = text.find("}}", open);
    if (close == std::string_view::npos) return fail(std::string("an unclosed {{ in the facts"));
    // Takes what lies between the braces: for "{{ops.count}}" at 0 the close is at 11, so 11 - 0 -
    // 2 = 9 characters from index 2. Blanks around the name are allowed; an empty name is an
    // unknown one and fails.
    const std::string_view name = detail_facts_docs::trimmed(text.substr(open + 2, close - open - 2));
    auto value = detail_facts_docs::value_of(name, version);
    // In the format string each doubled brace prints one, so for the name foo the message shows
    // {{foo}}.
    if (!value) return fail("the facts name {{{{{}}}}}, which the code does not know", name);
    out += *value;
    // Moves past the closing braces. The filled-in value is already in `out` and is not searched
    // again, so a value containing braces cannot start another replacement.
    text.remove_prefix(close + 2);
  }
}

// Parses the source, fills the placeholders, then checks the entries, so the checks see the text
// as it will be published. The first failure ends the load; no partial Facts is returned.
Result<Facts> load_facts_from(std::string_view source, std::string_view version) {
  auto read = read_facts_yaml(source);
  if (!read) return fail(std::move(read.error()).context("site/facts.src.yaml"));
  Facts facts = std::move(*read);
  // Placeholders work in the intro, the claims and the string values. Titles, sources and units
  // are not rendered, so braces there would appear as written.
  HX_ASSIGN(facts.intro, render_facts_doc(facts.intro, version));
  for (Section& s : facts.sections)
    for (Entry& e : s.entries) {
      HX_ASSIGN(e.claim, render_facts_doc(e.claim, version));
      // A value that is itself a string is filled in; strings nested inside a list or mapping are
      // left as they are.
      if (e.value && e.value->value.is_string()) {
        HX_ASSIGN(std::string filled, render_facts_doc(e.value->value.str(), version));
        e.value->value = base::YamlValue::string(std::move(filled));
      }
    }
  for (const Section& s : facts.sections)
    for (const Entry& e : s.entries) {
      // A new mark has to be added here and to the legend in facts_json_of, or it is refused or
      // goes unexplained.
      if (e.mark != "live" && e.mark != "preview" && e.mark != "planned" && e.mark != "none")
        return fail("fact {}.{}: mark `{}` is not live, preview, planned or none", s.id, e.id, e.mark);
      // Trimmed first, so a claim or source made of blanks alone counts as missing.
      if (detail_facts_docs::trimmed(e.claim).empty() || detail_facts_docs::trimmed(e.source).empty())
        return fail("fact {}.{}: a claim and its source are required", s.id, e.id);
    }
  return facts;
}

Result<Facts> load_facts(std::string_view version) { return load_facts_from(facts_source_text(), version); }

// Optional fields are left out when unset rather than written as null, so a reader has to test for
// the key.
nlohmann::json fact_entry_json(const Entry& entry) {
  nlohmann::json out{{"id", entry.id}, {"claim", entry.claim}, {"source", entry.source}, {"mark", entry.mark}};
  if (entry.value) out["value"] = detail_facts_docs::json_of(entry.value->value);
  if (entry.unit) out["unit"] = *entry.unit;
  if (entry.anchor) out["anchor"] = *entry.anchor;
  return out;
}

nlohmann::json fact_section_json(const Section& section) {
  nlohmann::json entries = nlohmann::json::array();
  for (const Entry& e : section.entries) entries.push_back(fact_entry_json(e));
  return nlohmann::json{{"id", section.id}, {"title", section.title}, {"entries", std::move(entries)}};
}

// Sections and entries are arrays and keep the order of the facts source, while the members of
// each object come out sorted by key.
nlohmann::json facts_json_of(const Facts& facts, std::string_view version) {
  nlohmann::json sections = nlohmann::json::array();
  for (const Section& s : facts.sections) sections.push_back(fact_section_json(s));
  return nlohmann::json{{"title", facts.title},
                        {"intro", facts.intro},
                        {"engine", std::string(version)},
                        {"marks",
                         {{"live", "in the release on main"},
                          {"preview", "built, unreleased"},
                          {"planned", "decided, not built"},
                          {"none", "not a capability"}}},
                        {"sections", std::move(sections)}};
}

// Writes one bullet per entry: claim "Has 40 ops", mark "live" and source "op table" give "- Has
// 40 ops (live) (source: op table)". Value, unit and anchor appear in the JSON form only.
std::string facts_md_of(const Facts& facts) {
  namespace d = detail_facts_docs;
  std::string out = fmt::format("# {}\n\n> {}\n", facts.title, d::trimmed(facts.intro));
  for (const Section& s : facts.sections) {
    out += fmt::format("\n## {}\n\n", s.title);
    for (const Entry& e : s.entries) {
      // A claim from a YAML block may end in a newline; trimming keeps the mark and the source on
      // the bullet's own line.
      out += fmt::format("- {}", d::trimmed(e.claim));
      // "none" marks a fact that is not a capability, so it gets no status in brackets.
      if (e.mark != "none") out += fmt::format(" ({})", e.mark);
      out += fmt::format(" (source: {})\n", e.source);
    }
  }
  return out;
}

// Loads the facts itself, as write_facts_md does; both start from the same source text and
// version, so the two forms carry the same facts.
Result<nlohmann::json> write_facts_json(std::string_view version) {
  HX_ASSIGN(Facts facts, load_facts(version));
  return facts_json_of(facts, version);
}

Result<std::string> write_facts_md(std::string_view version) {
  HX_ASSIGN(Facts facts, load_facts(version));
  return facts_md_of(facts);
}

// ---- the document table -----------------------------------------------------------------

Result<std::vector<ApiDoc>> api_doc_files(std::string_view version) {
  std::vector<ApiDoc> docs;
  docs.push_back({"api/openapi.json", pretty_json_line(write_openapi_json(version))});
  docs.push_back({"mcp/tools.json", pretty_json_line(write_mcp_tools_json(version))});
  // A facts source that does not load leaves the whole table empty.
  HX_ASSIGN(nlohmann::json facts, write_facts_json(version));
  HX_ASSIGN(std::string facts_md, write_facts_md(version));
  docs.push_back({"facts.json", pretty_json_line(facts)});
  docs.push_back({"facts.md", std::move(facts_md)});
  docs.push_back({"schema/ci.json", config::schema_document_text(config::ci_schema_document())});
  docs.push_back({"schema/branch.json", config::schema_document_text(config::branch_schema_document())});
  docs.push_back({"schema/repo.json", config::schema_document_text(config::repo_schema_document())});
  return docs;
}

// One table per engine version asked for (a running daemon asks with one
// only), each built once and kept for the process: a table handed out stays
// where it is while another version's is added.
const std::vector<ApiDoc>& api_doc_table(std::string_view version) {
  static std::mutex mu;
  // The transparent std::less<> lets find() take the string_view directly, without building a
  // string on each lookup.
  static std::map<std::string, std::vector<ApiDoc>, std::less<>> tables;
  // Held through the build as well, so threads asking at the same time wait for one build instead
  // of each making their own. A finished table is not changed again, so callers may read the
  // returned reference without the lock.
  std::lock_guard lock(mu);
  if (auto it = tables.find(version); it != tables.end()) return it->second;
  // The entry exists before the build, so after a failed one its empty table stays: later calls
  // for that version find it above and get it back without another try.
  std::vector<ApiDoc>& table = tables[std::string(version)];
  if (auto docs = api_doc_files(version)) table = std::move(*docs);
  return table;
}

}  // namespace halvorix::daemon
