// The generated API documents. The facts reference: its placeholders filled
// from the op table, its entries checked. The OpenAPI document: made from the op table, checked by a standard
// OpenAPI validator under node (the pinned packages scripts/api_checks.sh
// puts in .deps/api_checks), and held to what a running install answers:
// the built daemon on real git with the fake GitHub, every listed operation
// called over HTTP with a token of its scope, every answer checked against
// the schema the document gives its status.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "bound/child_process.hpp"
#include "bound/http.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/daemon_road_fixture.hpp"
#include "daemon/tests/halvorix_bin.hpp"
#include "daemon/tokens.hpp"
#include "config/schema_documents.hpp"
#include "daemon/web/facts_docs.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon::web_api_docs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool on_path(std::string_view name) {
  auto ran = bound::run_bounded_no_input(bound::Command("sh", {"-c", fmt::format("command -v {}", name)}), 10s);
  return ran && ran->success();
}

// The checkout the built executable lies in.
fs::path checkout() {
  for (fs::path p = fs::path(testing::halvorix_bin()).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path())
    if (fs::exists(p / "scripts" / "api_checks.sh")) return p;
  return {};
}
// The folder the validators were installed in: $HALVORIX_API_CHECKS_DIR, or
// the checkout's .deps/api_checks.
fs::path checks_dir() {
  if (const char* at = std::getenv("HALVORIX_API_CHECKS_DIR")) return at;
  return checkout() / ".deps" / "api_checks";
}

// Runs the validator on the document (and the answers, when given); its
// verdict object. Empty when node is absent.
std::optional<json> validate(const fs::path& work, const std::string& document, const json* answers = nullptr) {
  if (!on_path("node")) return std::nullopt;
  const fs::path dir = checks_dir();
  EXPECT_TRUE(fs::exists(dir / "node_modules" / "@apidevtools" / "swagger-parser" / "package.json"))
      << "the validators are not installed in " << dir << ": run scripts/deps.sh";
  std::ofstream(work / "openapi.json", std::ios::trunc) << document;
  std::vector<std::string> args{(checkout() / "scripts" / "api_checks" / "check.mjs").string(), dir.string(),
                                (work / "openapi.json").string()};
  if (answers) {
    std::ofstream(work / "answers.json", std::ios::trunc) << answers->dump();
    args.push_back((work / "answers.json").string());
  }
  auto ran = bound::run_bounded_no_input(bound::Command("node", args), 120s);
  EXPECT_TRUE(ran) << ran.error().to_string();
  if (!ran) return json::object();
  auto verdict = json::parse(ran->out, nullptr, false);
  EXPECT_FALSE(verdict.is_discarded()) << ran->out << ran->err;
  return verdict.is_discarded() ? json::object() : verdict;
}

const json& op_of(const json& doc, std::string_view name) {
  const json& path = doc["paths"][fmt::format("/api/{}", name)];
  return path.contains("get") ? path["get"] : path["post"];
}

TEST(OpenApiDocument, ListsEveryTenantOpOfTheTableWithItsMethodScopeAndArguments) {
  const json doc = write_openapi_json("9.9.9");
  size_t listed = 0;
  for (const OpSpec& op : op_table()) {
    const std::string path = fmt::format("/api/{}", op.name);
    if (op.scope == TokenScope::admin || !op_wired(op)) {
      EXPECT_FALSE(doc["paths"].contains(path)) << path;
      continue;
    }
    ++listed;
    ASSERT_TRUE(doc["paths"].contains(path)) << path;
    const json& methods = doc["paths"][path];
    ASSERT_EQ(methods.size(), 1u) << path;
    const bool get = op_allows_get(op);
    ASSERT_TRUE(methods.contains(get ? "get" : "post")) << path;
    const json& entry = methods.begin().value();
    const std::string scope(base::to_word(op.scope));
    EXPECT_EQ(entry["operationId"], op.name);
    EXPECT_EQ(entry["tags"], json::array({scope})) << path;
    EXPECT_EQ(entry["security"], json::array({json{{"bearerAuth", json::array({scope})}}})) << path;
    EXPECT_EQ(entry["x-halvorix-live"], op.live) << path;
    EXPECT_EQ(entry["responses"]["default"]["$ref"], "#/components/responses/Failed") << path;
    EXPECT_EQ(entry["x-halvorix-face"], "tenant");
    const std::string summary = entry["summary"];
    EXPECT_FALSE(summary.ends_with('.')) << path;
    EXPECT_TRUE(std::string_view(op.help).starts_with(summary)) << path;
    // A `from` is never required, on the query or in the body.
    const json schema = op_params_schema(op);
    if (get) {
      ASSERT_EQ(entry["parameters"].size(), schema["properties"].size()) << path;
      for (const json& p : entry["parameters"]) {
        const json& prop = schema["properties"][p["name"].get<std::string>()];
        const json want = prop.contains("type") ? json{{"type", prop["type"]}} : json::object();
        EXPECT_EQ(p["schema"], want) << path;
        if (p["name"] == "from") {
          EXPECT_FALSE(p["required"].get<bool>()) << path;
        }
      }
    } else {
      EXPECT_EQ(entry["requestBody"]["content"]["application/json"]["schema"], schema) << path;
      EXPECT_EQ(entry["requestBody"]["required"], !schema["required"].empty()) << path;
    }
  }
  EXPECT_EQ(doc["paths"].size(), listed + 4);
  for (const char* fixed : {"/api/ops", "/mcp", "/healthz", "/hook/{tenant}"}) {
    ASSERT_TRUE(doc["paths"].contains(fixed)) << fixed;
    EXPECT_FALSE(doc["paths"][fixed].begin().value().contains("x-halvorix-live")) << fixed;
  }
  EXPECT_EQ(doc["info"]["x-halvorix-engine"], "9.9.9");

  // Cases of the table itself.
  const json& prioritize = op_of(doc, "prioritize");
  EXPECT_TRUE(prioritize["summary"].get<std::string>().ends_with("is tested on its own beside them too"))
      << "the first sentence, without its full stop: " << prioritize["summary"];
  EXPECT_GT(prioritize["description"].get<std::string>().size(), prioritize["summary"].get<std::string>().size() + 2);
  EXPECT_EQ(op_of(doc, "jobs")["summary"], "The check jobs running and queued now");
  // The text form: keys in byte order, one line feed at the end.
  const std::string text = pretty_json_line(doc);
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  EXPECT_LT(text.find("\"components\""), text.find("\"info\""));
  EXPECT_LT(text.find("\"info\""), text.find("\"openapi\""));
}

TEST(OpenApiDocument, IsServedWithoutATokenFromTheDocumentTable) {
  const auto& table = api_doc_table("9.9.9");
  auto it = std::find_if(table.begin(), table.end(), [](const ApiDoc& d) { return d.path == "api/openapi.json"; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(json::parse(it->text)["openapi"], "3.1.0");
}

TEST(OpenApiDocument, TableServesTheThreeConfigurationSchemas) {
  const auto& table = api_doc_table("9.9.9");
  for (const auto& [path, text] :
       {std::pair{"schema/ci.json", config::schema_document_text(config::ci_schema_document())},
        std::pair{"schema/branch.json", config::schema_document_text(config::branch_schema_document())},
        std::pair{"schema/repo.json", config::schema_document_text(config::repo_schema_document())}}) {
    auto it = std::find_if(table.begin(), table.end(), [&](const ApiDoc& d) { return d.path == path; });
    ASSERT_NE(it, table.end()) << path;
    EXPECT_EQ(it->text, text) << path;
  }
}

TEST(OpenApiDocument, PassesAStandardOpenApiValidatorWhichRefusesABrokenOne) {
  const fs::path work = fs::temp_directory_path() / fmt::format("hx-openapi-{}", ::getpid());
  fs::create_directories(work);
  const json doc = write_openapi_json("9.9.9");
  auto good = validate(work, pretty_json_line(doc));
  if (!good) GTEST_SKIP() << "node is not installed: the OpenAPI document is not validated";
  EXPECT_TRUE(good->value("ok", false)) << good->dump(2);
  EXPECT_EQ(good->value("paths", 0), doc["paths"].size());
  // The validator is not a rubber stamp: a reference to nothing, and a
  // document without its `info`, are refused.
  json dangling = doc;
  dangling["paths"]["/api/ops"]["get"]["responses"]["401"]["$ref"] = "#/components/responses/Nowhere";
  json no_info = doc;
  no_info.erase("info");
  for (const json& bad : {dangling, no_info}) {
    auto verdict = validate(work, pretty_json_line(bad));
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->value("ok", true)) << verdict->dump();
  }
  fs::remove_all(work);
}

// ---- the facts reference ----------------------------------------------------------------


TEST(FactsReference, TheCarriedSourceFilledFromTheOpTable) {
  const std::string count = std::to_string(op_table().size());
  auto doc = write_facts_json("1.2.3");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ((*doc)["engine"], "1.2.3");
  EXPECT_EQ((*doc)["intro"].get<std::string>().find("Citable facts about Halvorix 1.2.3, each"), 0u);
  EXPECT_EQ((*doc)["marks"]["preview"], "built, unreleased");
  const json& ops = (*doc)["sections"][0]["entries"][0];
  EXPECT_EQ(ops["claim"], fmt::format("One table of {} operations serves the HTTP API, MCP, the web interface and the CLI.", count));
  EXPECT_EQ(ops["value"], json(count)) << "a quoted value stays a text";
  EXPECT_EQ(ops["unit"], "operations");
  const json& tools = (*doc)["sections"][0]["entries"][1];
  EXPECT_FALSE(tools.contains("value") || tools.contains("unit"));
  const std::string claim = tools["claim"];
  EXPECT_TRUE(claim.starts_with("An agent calls done, claim, report") && claim.ends_with(" over MCP.")) << claim;

  auto md = write_facts_md("1.2.3");
  ASSERT_TRUE(md) << md.error().to_string();
  EXPECT_TRUE(md->starts_with("# Halvorix facts\n\n> Citable facts about Halvorix 1.2.3,")) << *md;
  EXPECT_TRUE(md->contains("\n\n## Surfaces\n\n- One table of " + count + " operations"));
  EXPECT_TRUE(md->contains("CLI. (live) (source: ARCHITECTURE.md section 11.1)\n"));
  EXPECT_FALSE(md->contains("11.1 The op table")) << "anchors are not in the Markdown";

  // Both are served from the document table.
  const auto& table = api_doc_table("1.2.3");
  std::vector<std::string> paths;
  for (const ApiDoc& d : table) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"api/openapi.json", "mcp/tools.json", "facts.json", "facts.md",
                                             "schema/ci.json", "schema/branch.json", "schema/repo.json"}));
}

TEST(FactsReference, PlaceholdersAreFilledOnceAndUnknownOnesRefused) {
  struct Case {
    std::string text, version, gives;  // gives: the output, or a part of the error
    bool ok;
  };
  const Case cases[] = {
      {"v{{ engine.version  }}.", "2", "v2.", true},
      {"{{ops.by_scope.admin}}+{{ops.by_scope.read}}", "1", "", true},
      // The value is not searched again.
      {"[{{engine.version}}]", "{{ops.count}}", "[{{ops.count}}]", true},
      {"a }} b", "1", "a }} b", true},
      {"{{ops.by_scope.owner}}", "1", "the facts name {{ops.by_scope.owner}}, which the code does not know", false},
      {"{{ nope }}", "1", "the facts name {{nope}}, which the code does not know", false},
      {"x {{engine.version", "1", "an unclosed {{ in the facts", false},
  };
  for (const Case& c : cases) {
    auto out = render_facts_doc(c.text, c.version);
    ASSERT_EQ(bool(out), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(out.error().to_string(), c.gives) << c.text;
    } else if (!c.gives.empty()) {
      EXPECT_EQ(*out, c.gives) << c.text;
    }
  }
  size_t admin = 0, read = 0;
  for (const OpSpec& op : op_table()) {
    admin += base::to_word(op.scope) == "admin";
    read += base::to_word(op.scope) == "read";
  }
  EXPECT_EQ(*render_facts_doc("{{ops.by_scope.admin}}+{{ops.by_scope.read}}", "1"), fmt::format("{}+{}", admin, read));
  EXPECT_EQ(*render_facts_doc("{{config.events}}", "1"), "move, push, landed, schedule, tag, manual, upstream");
}

std::string source_with(std::string_view entries) {
  return "title: \"T {{ops.count}}\"\nintro: \" i \"\nsections:\n  - id: s\n    title: S\n    entries:\n" +
         std::string(entries);
}

TEST(FactsReference, LoadingFillsOnlyClaimsIntroAndTextValuesThenChecksTheEntries) {
  auto facts = load_facts_from(
      source_with("      - {id: a, claim: \" c {{engine.version}} \", value: 7, source: \"s {{x}}\", mark: none}\n"
                  "      - {id: b, claim: d, value: [1, {k: true}], source: s, mark: planned}\n"),
      "9");
  ASSERT_TRUE(facts) << facts.error().to_string();
  EXPECT_EQ(facts->title, "T {{ops.count}}");
  EXPECT_EQ(facts->sections[0].entries[0].source, "s {{x}}");
  EXPECT_EQ(facts_md_of(*facts), "# T {{ops.count}}\n\n> i\n\n## S\n\n- c 9 (source: s {{x}})\n- d (planned) (source: s)\n");
  const json b = fact_entry_json(facts->sections[0].entries[1]);
  EXPECT_EQ(b["value"], json::parse(R"([1, {"k": true}])"));
  EXPECT_EQ(fact_entry_json(facts->sections[0].entries[0])["value"], 7);

  struct Case {
    std::string entries, says;
  };
  const Case refused[] = {
      {"      - {id: a, claim: c, source: s, mark: soon}\n", "fact s.a: mark `soon` is not live, preview, planned or none"},
      {"      - {id: a, claim: \" \", source: s, mark: live}\n", "fact s.a: a claim and its source are required"},
      // A placeholder fails before a bad mark of the same entry is looked at.
      {"      - {id: a, claim: \"{{who}}\", source: s, mark: soon}\n", "the facts name {{who}}, which the code does not know"},
      {"      - {id: a, claim: c, value: \"{{ops.count\", source: s, mark: live}\n", "an unclosed {{ in the facts"},
      {"      - {id: a, claim: c, source: s, mark: live, colour: red}\n", "site/facts.src.yaml: "},
  };
  for (const Case& c : refused) {
    auto out = load_facts_from(source_with(c.entries), "9");
    ASSERT_FALSE(out) << c.entries;
    EXPECT_TRUE(out.error().to_string().starts_with(c.says)) << out.error().to_string();
  }
}


// ---- a running install ------------------------------------------------------------------

class OpenApiOnAnInstall : public daemon_road_test::DaemonRoadTest {};

TEST_F(OpenApiOnAnInstall, EveryListedOpAnswersWhatItsSchemaSays) {
  if (!on_path("node")) GTEST_SKIP() << "node is not installed: the answers are not validated";
  add_repo("acme/widget");
  auto d = start();
  ASSERT_TRUE(d->wait_for(" tenant(s) on ", 60s)) << d->err();
  auto run = parse_run_file(slurp(run_file_path(home())));
  ASSERT_TRUE(run) << "the run file does not read";
  auto call = [&](std::string_view method, const std::string& path, const std::string& body,
                  std::string_view token) -> bound::HttpResponse {
    auto req = bound::http_request(bound::bounded_http_agent(60s), method, run->url + path);
    if (!token.empty()) req.headers = {{"Authorization", fmt::format("Bearer {}", token)}};
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
    auto answer = bound::bounded_http_request_text(req, body);
    EXPECT_TRUE(answer) << path << ": " << answer.error().to_string();
    return answer ? *answer : bound::HttpResponse{};
  };
  // The document as the install serves it, to a caller without a token.
  const auto served = call("GET", "/api/openapi.json", "", "");
  ASSERT_EQ(served.status, 200) << served.body.substr(0, 300);
  const json doc = json::parse(served.body);

  std::map<std::string, std::string> tokens{{"manage", run->tenants.at("acme")}, {"agent", run->agents.at("acme")}};
  for (std::string scope : {"read", "operate"}) {
    auto minted = call("POST", "/api/token_mint",
                       json{{"tenant", "acme"}, {"who", "openapi-" + scope}, {"scope", scope}}.dump(), run->host);
    auto body = json::parse(minted.body, nullptr, false);
    ASSERT_TRUE(!body.is_discarded() && body.contains("token")) << minted.body;
    tokens[scope] = body["token"];
  }

  json answers = json::array();
  std::set<std::string> ops_called;
  int answered = 0;
  for (const auto& [path, methods] : doc["paths"].items()) {
    if (!path.starts_with("/api/") || path == "/api/ops") continue;
    const auto& [method, entry] = *methods.items().begin();
    // Each op once with what its repo argument can be, so that many answer
    // with their result rather than an argument error.
    const bool takes_repo = entry.contains("parameters")
                                ? std::ranges::any_of(entry["parameters"], [](const json& p) { return p["name"] == "repo"; })
                                : entry["requestBody"]["content"]["application/json"]["schema"]["properties"].contains("repo");
    const std::string scope = entry["tags"][0];
    const std::string query = takes_repo ? "?repo=acme%2Fwidget" : "";
    const std::string body = takes_repo ? R"({"repo":"acme/widget"})" : "{}";
    const auto r = method == "get" ? call("GET", path + query, "", tokens.at(scope))
                                   : call("POST", path, body, tokens.at(scope));
    auto value = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << path << " " << r.status << ": " << r.body.substr(0, 200);
    if (r.status == 200) ++answered;
    answers.push_back(json{{"path", path}, {"method", method}, {"status", r.status}, {"body", value}});
    ops_called.insert(path);
  }
  // The same op without a token is refused as the document says.
  const auto bare = call("GET", "/api/moves", "", "");
  answers.push_back(json{{"path", "/api/moves"}, {"method", "get"}, {"status", bare.status},
                         {"body", json::parse(bare.body, nullptr, false)}});
  const auto ops = call("GET", "/api/ops", "", tokens.at("read"));
  answers.push_back(json{{"path", "/api/ops"}, {"method", "get"}, {"status", ops.status},
                         {"body", json::parse(ops.body, nullptr, false)}});

  EXPECT_EQ(ops_called.size() + 4, doc["paths"].size());
  EXPECT_GT(answered, 20) << "most reads answer with their result";
  const fs::path work = dir / "checks";
  fs::create_directories(work);
  auto verdict = validate(work, served.body, &answers);
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->value("ok", false)) << verdict->dump(2);
  EXPECT_EQ(verdict->value("checked", 0u), answers.size());
  EXPECT_TRUE(d->running()) << d->err();
}

}  // namespace halvorix::daemon::web_api_docs_test
