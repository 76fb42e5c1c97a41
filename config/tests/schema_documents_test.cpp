/*
 * Checks the JSON Schema documents for the branch file, the repo file and the two combined, first
 * on their own and then with a standard validator. The structural test follows `$ref` links from a
 * document's root and compares what it reaches with what `$defs` holds. The validator test turns
 * YAML texts into JSON, writes them with the three documents into a temporary file and has a Node
 * script judge them. Its good texts also go through the C++ parsers, so schema and parser are held
 * to the same inputs. Results are matched to cases by position, so the good cases must be added
 * before the broken ones.
 */
#include "config/schema_documents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/yaml_read.hpp"
#include "bound/child_process.hpp"
#include "config/branch_load.hpp"
#include "config/repo_file.hpp"

namespace schema_documents_test {

namespace fs = std::filesystem;
using namespace halvorix;
using namespace halvorix::config;
using nlohmann::json;
using Set = std::set<std::string>;
using namespace std::chrono_literals;

// Collects the `$ref` values at any depth but does not follow them; that is left to reached. The
// set drops repeats.
void refs_of(const json& j, Set& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == "$ref") out.insert(v.get<std::string>());
      else refs_of(v, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) refs_of(v, out);
  }
}

// The names reached from the document's root (everything but "$defs"),
// following definitions transitively.
Set reached(const json& doc) {
  // Works on a copy, because the definitions are still needed below. Had they stayed in the root,
  // the references inside each definition would count as reached and an unused one could go
  // unnoticed.
  json root = doc;
  root.erase("$defs");
  Set seen, todo;
  refs_of(root, todo);
  while (!todo.empty()) {
    // Copied rather than referenced, since the next line erases the element it comes from.
    const std::string r = *todo.begin();
    todo.erase(todo.begin());
    EXPECT_TRUE(r.starts_with("#/$defs/")) << r;
    // `#/$defs/` is 8 characters long, so `#/$defs/BranchFile` leaves `BranchFile`.
    const std::string name = r.substr(8);
    // A name already seen is not expanded again, so definitions that refer to each other or to
    // themselves cannot keep the loop going.
    if (!seen.insert(name).second) continue;
    EXPECT_TRUE(doc["$defs"].contains(name)) << "dangling " << r;
    // Reading a missing key from a const JSON object is undefined, so the lookup is guarded. The
    // dangling name stays in the result, and the comparison with def_names fails too.
    if (doc["$defs"].contains(name)) refs_of(doc["$defs"][name], todo);
  }
  return seen;
}

Set def_names(const json& doc) {
  Set out;
  for (const auto& [k, v] : doc.at("$defs").items()) out.insert(k);
  return out;
}

// A JSON object keeps its keys in byte order, so the expected lists are sorted, with `$` before
// the letters, however the document was put together.
std::vector<std::string> top_keys(const json& doc) {
  std::vector<std::string> out;
  for (const auto& [k, v] : doc.items()) out.push_back(k);
  return out;
}

TEST(SchemaDocuments, FramesHoldExactlyTheDefinitionsTheirRootsReach) {
  const json branch = branch_schema_document();
  const json repo = repo_schema_document();
  const json ci = ci_schema_document();
  EXPECT_EQ(top_keys(branch), (std::vector<std::string>{"$defs", "$id", "$ref", "$schema", "description", "title"}));
  EXPECT_EQ(top_keys(ci),
            (std::vector<std::string>{"$defs", "$id", "$schema", "description", "else", "if", "then", "title"}));
  EXPECT_EQ(branch["$ref"], "#/$defs/BranchFile");
  EXPECT_EQ(repo["$ref"], "#/$defs/RepoFile");
  // The combined document picks a form by its keys: a mapping with `to` or `checks` is judged as a
  // branch file, and anything else that is a mapping as a repo file.
  EXPECT_EQ(ci["if"], json::parse(R"({"anyOf":[{"required":["to"]},{"required":["checks"]}]})"));
  EXPECT_EQ(ci["then"], json::parse(R"({"$ref":"#/$defs/BranchFile"})"));
  EXPECT_EQ(ci["else"], json::parse(R"({"$ref":"#/$defs/RepoFile"})"));
  EXPECT_EQ(branch["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(branch["$id"], std::string(kSchemaBaseUrl) + "/branch.json");
  EXPECT_EQ(repo["$id"], std::string(kSchemaBaseUrl) + "/repo.json");
  EXPECT_EQ(ci["$id"], std::string(kSchemaBaseUrl) + "/ci.json");
  EXPECT_EQ(repo["title"], "Halvorix repo file");

  // Equality works both ways: a definition nobody refers to and a reference to nothing each make
  // the sets differ.
  for (const json* doc : {&branch, &repo, &ci}) EXPECT_EQ(reached(*doc), def_names(*doc)) << (*doc)["$id"];
  EXPECT_EQ(branch["$defs"].size(), 21u);
  EXPECT_EQ(repo["$defs"].size(), 8u);
  // 21 and 8 make 29, so the combined document adds no definition of its own and the two files
  // share no name.
  ASSERT_EQ(ci["$defs"].size(), 29u);
  for (const auto& [name, def] : ci["$defs"].items()) {
    const bool in_branch = branch["$defs"].contains(name), in_repo = repo["$defs"].contains(name);
    // Exactly one of the two documents must hold the name. The next line relies on this when it
    // takes the repo document as the source whenever the branch document lacks it.
    EXPECT_NE(in_branch, in_repo) << name;
    EXPECT_EQ(def, in_branch ? branch["$defs"][name] : repo["$defs"][name]) << name;
  }
  EXPECT_TRUE(branch["$defs"].contains("Hooks") && branch["$defs"].contains("Downloads"));
  EXPECT_TRUE(repo["$defs"].contains("LadderAttempt") && repo["$defs"].contains("AgentKind"));
}

TEST(SchemaDocuments, TextIsSortedPrettyRawUtf8AndTheSameEveryTime) {
  const std::string text = schema_document_text(repo_schema_document());
  EXPECT_TRUE(text.starts_with("{\n  \"$defs\": {\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_NE(text.find("refs/halvorix/train/\u2026"), std::string::npos);  // not \u-escaped
  // The escaped backslash stands for a backslash and an `n` in the text: a line break within a
  // description stays escaped, so it cannot break the pretty layout.
  EXPECT_NE(text.find("`ours`,\\n`union`"), std::string::npos);
  // A record definition's keys stand in byte order.
  const auto at = text.find("\"RawDriver\": {");
  ASSERT_NE(at, std::string::npos);
  // Cuts out one definition by its closing brace. Definitions close at four spaces, and braces
  // nested inside them are indented further, so the first match is the right one.
  const std::string def = text.substr(at, text.find("\n    },", at) - at);
  const auto ap = def.find("additionalProperties"), de = def.find("\"description\""), pr = def.find("\"properties\""),
             rq = def.find("\"required\""), ty = def.find("\"type\": \"object\"");
  EXPECT_TRUE(ap < de && de < pr && pr < rq && rq < ty) << def;
  EXPECT_EQ(text, schema_document_text(repo_schema_document()));
  EXPECT_EQ(schema_document_text(ci_schema_document()), schema_document_text(ci_schema_document()));
}

// ---- the standard validator -------------------------------------------------------

fs::path checkout() {
  // Finds the source tree by climbing from the running binary until the validator script turns up.
  // If the link cannot be read, the path is empty, the loop does not run and the caller gets an
  // empty path.
  std::error_code ec;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path())
    if (fs::exists(p / "scripts" / "api_checks" / "schema_check.mjs")) return p;
  return {};
}

// A text that does not read gives JSON null and a failed check, and the test goes on with its
// other cases.
json yaml_to_json(const std::string& text) {
  auto v = base::yaml_value_from_text(text);
  EXPECT_TRUE(v) << text;
  json out;
  if (!v) return out;
  base::YamlCtx ctx;
  auto st = base::yaml_value_to_json(*v, ctx, out);
  EXPECT_TRUE(st) << text;
  return out;
}

// A file that cannot be opened gives an empty text and no error of its own.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A text that one document must refuse, with `document` naming which of the three. An empty `path`
// means the whole value.
struct Broken {
  const char* label;
  const char* document;
  const char* yaml;
  const char* path;     // where the validator says the fault is
  const char* message;  // a part of what it says
};

TEST(SchemaDocuments, StandardValidatorAcceptsTheDocumentsAndJudgesFixtures) {
  // Node is an optional tool, so without it the test is skipped. Once it is there, missing
  // validator packages count as a failure.
  auto node = bound::run_bounded_no_input(bound::Command("sh", {"-c", "command -v node"}), 10s);
  if (!node || !node->success()) GTEST_SKIP() << "no node: the schema validation is not run";
  const fs::path top = checkout();
  ASSERT_FALSE(top.empty());
  const char* at = std::getenv("HALVORIX_API_CHECKS_DIR");
  const fs::path packages = at ? fs::path(at) : top / ".deps" / "api_checks";
  ASSERT_TRUE(fs::exists(packages / "node_modules" / "ajv" / "package.json"))
      << "the validators are not installed in " << packages << ": run scripts/deps.sh";

  json cases = json::array();
  // Each case names the document it is judged by, so one text can be added for several documents.
  auto add = [&](const std::string& label, const char* doc, const json& value) {
    cases.push_back({{"label", label}, {"document", doc}, {"value", value}});
  };
  // Good files: the readers take each, and so must both documents that
  // describe it.
  std::vector<std::pair<std::string, std::string>> branches, repos;
  for (const auto& e : fs::directory_iterator(top / "importer" / "tests" / "fixtures"))
    if (fs::exists(e.path() / "main.yaml")) branches.emplace_back(e.path().filename().string(), read_file(e.path() / "main.yaml"));
  // Without a lower limit, a moved or empty fixture directory would let the test pass on almost
  // nothing.
  ASSERT_GE(branches.size(), 10u);
  // `"on"` and `"off"` are quoted because some YAML readers take the bare words as booleans.
  branches.emplace_back("every key", R"(to: main
approve: true
on_green: merge
promote: "off"
deadline: 90m
guarded: [".ci/**"]
env: {GOFLAGS: -mod=mod}
setup: [make deps]
supersede: finish
debounce: 30
build_cache: {layers: false, slots: true}
complete_red: true
fix_lane: {labels: [hotfix]}
alone: {labels: [db], paths: ["migrations/**"]}
screen: false
compile_probe: true
checks:
  build:
    run: make
    setup: false
    inputs: ["src/**"]
    scope: all
    baseline: target
    needs: []
    backend: local
    always: true
    debounce: 2m
    priority: high
    timing: true
    early: false
    image: null
  test:
    run: make test
    needs: [build]
    setup: [make fixtures]
"on":
  move: [build, test]
  push: [build]
  schedule:
    - checks: [test]
      cron: "0 3 * * *"
  landed:
    - build
    - release: {name: hx, targets: [x86_64-linux], artifact: out/hx, key: K, check: build}
)");
  // Written as `{}` because the schema wants a mapping. A blank text reads for the parser, but as
  // JSON it would be null.
  repos.emplace_back("empty", "{}\n");
  repos.emplace_back("every key", R"(publish_train_refs: true
agents:
  bot: {kind: external, login: ci-bot}
ladder:
  red: [fix, {name: deep, prompt: "look again", agent: bot, budget: 2.5, timeout: 45m}, owner]
  conflict: ~
merge_policy: {"*.lock": ours, "docs/*": union}
merge_drivers:
  json: {run: "jq-merge %O %A %B", timeout: 5m}
regenerate:
  - files: ["gen/*.pb.go"]
    run: make proto
)");
  // Every text is added twice, for its own document and for the combined one, which must choose
  // the right form by itself.
  for (const auto& [label, text] : branches) {
    auto read = parse_branch_file(text);
    EXPECT_TRUE(read) << label << ": " << read.error().to_string();
    add("branch " + label, "branch", yaml_to_json(text));
    add("ci branch " + label, "ci", yaml_to_json(text));
  }
  for (const auto& [label, text] : repos) {
    auto read = parse_repo_file(text);
    EXPECT_TRUE(read) << label << ": " << read.error().to_string();
    add("repo " + label, "repo", yaml_to_json(text));
    add("ci repo " + label, "ci", yaml_to_json(text));
  }
  // These go to the validator only, not to the C++ parsers. `checks: {}` beside `agents` counts as
  // a branch file because of `checks`, so the fault is the missing `to`. Null and a list satisfy
  // the condition too, as `required` says nothing of values that are not mappings, and then fail
  // for not being an object.
  const Broken broken[] = {
      {"no to", "branch", "checks: {a: {run: make}}\n", "", "must have required property 'to'"},
      {"unknown check key", "branch", "to: main\nchecks: {a: {Run: make}}\n", "/checks/a",
       "must NOT have additional properties"},
      {"bad word", "branch", "to: main\nchecks: {a: {run: make, supersede: Cancel}}\n", "/checks/a/supersede",
       "must be equal to constant"},
      {"bad debounce", "branch", "to: main\nchecks: {a: {run: make, debounce: soon}}\n", "/checks/a/debounce",
       "must match pattern"},
      {"event of a number", "branch", "to: main\nchecks: {a: {run: make}}\n\"on\": {move: 5}\n", "/on/move",
       "must be string"},
      {"driver without run", "repo", "merge_drivers: {j: {timeout: 5m}}\n", "/merge_drivers/j",
       "must have required property 'run'"},
      {"agent kind", "repo", "agents: {bot: {kind: internal}}\n", "/agents/bot/kind", "must be equal to constant"},
      {"rung of a number", "repo", "ladder: {red: [5]}\n", "/ladder/red/0", "must be string"},
      {"regenerate without files", "repo", "regenerate: [{run: make}]\n", "/regenerate/0",
       "must have required property 'files'"},
      {"repo file with checks", "ci", "checks: {}\nagents: {}\n", "", "must have required property 'to'"},
      {"empty file", "ci", "~\n", "", "must be object"},
      {"a list", "ci", "[to]\n", "", "must be object"},
  };
  for (const Broken& b : broken) add(b.label, b.document, yaml_to_json(b.yaml));

  // The process id keeps test runs that overlap out of each other's directory.
  const fs::path work = fs::temp_directory_path() / fmt::format("schema-check-{}", ::getpid());
  fs::create_directories(work);
  const json input = {{"documents",
                       {{"branch", branch_schema_document()}, {"repo", repo_schema_document()}, {"ci", ci_schema_document()}}},
                      {"cases", cases}};
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Node opens the file.
  std::ofstream(work / "cases.json", std::ios::trunc) << input.dump();
  auto ran = bound::run_bounded_no_input(
      bound::Command("node", {(top / "scripts" / "api_checks" / "schema_check.mjs").string(), packages.string(),
                              (work / "cases.json").string()}),
      120s);
  // Removed before the checks that can end the test, so a failure leaves no directory behind.
  fs::remove_all(work);
  ASSERT_TRUE(ran) << ran.error().to_string();
  // With exceptions turned off, output that is not JSON gives a discarded value, and the next line
  // can show what the script printed.
  const json verdict = json::parse(ran->out, nullptr, false);
  ASSERT_FALSE(verdict.is_discarded()) << ran->out << ran->err;
  EXPECT_EQ(verdict["problems"], json::array()) << verdict["problems"].dump(2);
  // The one thing strict mode remarks on: the combined document's "if"
  // holds bare "required" conditions, meant to say nothing of a value that
  // is not a mapping.
  EXPECT_FALSE(verdict["notes"].empty());
  for (const json& note : verdict["notes"])
    EXPECT_NE(note.get<std::string>().find("ci.json#/if/anyOf/"), std::string::npos) << note;
  // Results carry over to cases by index alone, so the counts must agree before any is looked at.
  ASSERT_EQ(verdict["results"].size(), cases.size());
  // The broken cases were added last. With 10 fixtures there are 11 branch texts and 2 repo texts,
  // each added twice, so the good cases are 0 to 25 and the first broken one is 26.
  const size_t good = cases.size() - std::size(broken);
  for (size_t i = 0; i < good; ++i)
    EXPECT_TRUE(verdict["results"][i]["valid"]) << verdict["results"][i].dump(2);
  for (size_t i = 0; i < std::size(broken); ++i) {
    const json& r = verdict["results"][good + i];
    const Broken& b = broken[i];
    EXPECT_FALSE(r["valid"]) << b.label;
    // The validator may list several errors for one value. It is enough that one of them has both
    // the wanted path and the wanted message; the two may not come from different errors.
    bool named = false;
    for (const json& e : r["errors"])
      named = named || (e["path"] == b.path && e["message"].get<std::string>().find(b.message) != std::string::npos);
    EXPECT_TRUE(named) << b.label << ": " << r["errors"].dump(2);
  }
}

}  // namespace schema_documents_test
