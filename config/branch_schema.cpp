/*
 * Builds the JSON Schema definitions for a branch file as nlohmann::json values. Small helpers
 * make a type fragment, others add a description or a default to it, and record and word_list
 * finish it as a closed object or a list of allowed words. The definitions point to one another by
 * name through `$ref` instead of nesting, so a name has to be spelled the same in the reference
 * and in the table at the end. That table holds the functions, and a definition is built each time
 * its function is called. The schema only describes and checks a file's shape: defaults and
 * descriptions in it change nothing in how a file is read.
 */
#include "config/branch_schema.hpp"

#include <nlohmann/json.hpp>

#include "config/branch_file.hpp"
#include "config/check_setup.hpp"

namespace halvorix::config {

// schema_ref("Check") gives {"$ref": "#/$defs/Check"}. The double braces matter: nlohmann turns a
// list made only of pairs that start with a string into an object, and other lists into an array.
nlohmann::json schema_ref(std::string_view name) { return {{"$ref", "#/$defs/" + std::string(name)}}; }

// Takes the shape by value, so the caller's copy is left alone. A description already there is
// replaced. The shape should be an object: a string key turns a null into an object, but throws on
// an array or a plain value. On a `$ref` the text stands beside the reference, which the schema
// drafts that use `$defs` allow.
nlohmann::json schema_described(nlohmann::json shape, const char* description) {
  shape["description"] = description;
  return shape;
}

namespace detail_branch_schema {

using nlohmann::json;

// Short forms of the two public helpers, for the definitions below that bring this namespace in.
json ref(std::string_view name) { return schema_ref(name); }
json described(json shape, const char* description) { return schema_described(std::move(shape), description); }

// `default` is only a note to editors and readers of the schema; validation does not fill it in.
// The value has to agree with what the file's reader uses when the key is absent. It is set apart
// from the description, so the two helpers can wrap a shape in either order.
json with_default(json shape, json value) {
  shape["default"] = std::move(value);
  return shape;
}

json text() { return {{"type", "string"}}; }
json flag() { return {{"type", "boolean"}}; }
json texts() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }
// Gives a type list such as ["string", "null"], so an explicit null passes as well as a value.
json or_null(const char* type) { return {{"type", json::array({type, "null"})}}; }
// A reference has no `type` to widen, so null is offered as a second alternative under `anyOf`.
json ref_or_null(std::string_view name) {
  return {{"anyOf", json::array({ref(name), {{"type", "null"}}})}};
}

// Closes the object: a key not listed in `properties` fails validation, so a misspelt key is
// caught, and a new key of the file is refused until it is added here.
json record(const char* description, json properties, std::vector<std::string> required) {
  json r = {{"type", "object"},
            {"additionalProperties", false},
            {"description", description},
            {"properties", std::move(properties)}};
  // With nothing required the keyword is left out altogether, and an empty object is then valid.
  if (!required.empty()) r["required"] = std::move(required);
  return r;
}

// One allowed word and its explanation; the text is copied into the JSON when the list is built.
struct Member {
  const char* word;
  const char* description;
};

// Uses `const` alternatives instead of one `enum` so that each word can carry its own description.
// `oneOf` wants exactly one match, so the words must differ: a word listed twice would match twice
// and be refused.
json word_list(const char* description, std::initializer_list<Member> members) {
  // Starts as an explicit array, so that an empty list would give [] and not null.
  json alternatives = json::array();
  for (const auto& m : members)
    alternatives.push_back({{"const", m.word}, {"description", m.description}, {"type", "string"}});
  return {{"description", description}, {"oneOf", std::move(alternatives)}};
}

}  // namespace detail_branch_schema

// A value is either a number or a string, so at most one alternative can match. The pattern needs
// its anchors because schema patterns otherwise match anywhere in the text: `45`, `20s` and `2m`
// pass, while `1h30m`, `1.5m`, `-5` and an empty string fail.
nlohmann::json debounce_schema() {
  return {{"oneOf", nlohmann::json::array({{{"minimum", 0}, {"type", "integer"}},
                                           {{"pattern", "^[0-9]+[smh]?$"}, {"type", "string"}}})}};
}

nlohmann::json branch_file_schema() {
  using namespace detail_branch_schema;
  // nlohmann's default object keeps its keys sorted, so the order of the assignments below does
  // not show in the result.
  json p = json::object();
  p["to"] = described(text(), "The branch this one moves into.");
  p["approve"] = with_default(
      described(flag(), "The move waits for an owner's approval on the pull request before it merges."), false);
  // The default has to be one of the words in on_green_schema. Nothing checks this at compile
  // time, and the same goes for the other word defaults, such as `off` for Promote.
  p["on_green"] = with_default(described(ref("OnGreen"), "What happens on green."), "merge");
  p["promote"] = with_default(
      described(ref("Promote"), "`auto`: whenever this branch is ahead of `to`, a change request into it is kept open."),
      "off");
  // text() sets no pattern, so the schema takes any string here, while debounce_schema limits the
  // form.
  p["deadline"] = with_default(
      described(text(), "The longest a move may take, as `90s`, `45m` or `2h` (backend choice and the run's deadline)."),
      "60m");
  p["guarded"] = described(texts(),
                           "Paths (globs) a change may change only with a person's approval of its head, beside the\n"
                           "built-in ones (`.ci/`, goldens) and every check's `rules`.");
  // Any variable name is allowed, but each value must be a string: `PORT: "8080"` passes and
  // `PORT: 8080` does not. json::object() makes the default {}, where an empty json would be null.
  p["env"] = with_default(described({{"type", "object"}, {"additionalProperties", {{"type", "string"}}}},
                                    "Environment every check gets."),
                          json::object());
  p["setup"] = described(texts(),
                         "Commands run before each check's `run`, in order, in the same shell (what they export or\n"
                         "`cd` to holds for `run`); the first that fails fails the check. A check says\n"
                         "`setup: false` to run none, or lists its own instead. Part of each check's input key: a\n"
                         "change to it runs again the checks that run it. `${cache}` in them is the job's cache\n"
                         "directory.");
  // The keys are free names, and each value is held to the Check definition. The key itself is
  // required, yet an empty map passes.
  p["checks"] = described({{"type", "object"}, {"additionalProperties", ref("Check")}},
                          "The checks, by name: each defined once, whatever events run it.");
  p["on"] = described(ref_or_null("On"), "Which checks each event runs. Absent: every check runs on a move.");
  p["supersede"] = described(ref_or_null("Supersede"),
                             "What happens to a running check once a newer state (a new head, a moved target, another\n"
                             "branch file) no longer needs its key: `cancel` (default), `finish`, or `queue`.");
  p["debounce"] = described(debounce_schema(),
                            "How long a new head stands before a check that is not cheap starts on it (default none: it\n"
                            "starts at once, and a newer head cancels it). `0`, `20s`, `2m`.");
  p["build_cache"] = described(ref("BuildCacheOpts"),
                               "The build cache (on by default for every tree a build-cache adapter knows; RELIABILITY\n"
                               "§18): opt-outs.");
  // Three states: true, false, and null or absent. No default is given because what absence means
  // depends on the backend.
  p["complete_red"] = described(
      or_null("boolean"),
      "Run every check past a red one unless it consumes that check's `outputs`, so a move's\n"
      "first judgement reports every red (ARCHITECTURE §4.5): `true` or `false`; absent, on\n"
      "elastic (fresh-runner) backends only, where the extra minutes buy a complete round.");
  p["fix_lane"] = described(
      ref("FixLane"),
      "The fix lane (QUEUE F9): labels that declare a change a fix for the pipeline. One that\n"
      "carries one is judged alone on the tip and lands ahead of the train, but only while there\n"
      "is evidence to fix: its target is red, or its flow is stalled. Read from the repo's config,\n"
      "never from the change, and scheduling only: it judges nothing differently.");
  p["alone"] = described(ref("Alone"),
                         "Which of this branch's changes land alone, never batched in the merge train with others:\n"
                         "`{ labels: [...], paths: [...] }` (the `alone` label always does).");
  p["screen"] = described(
      flag(),
      "Screened boarding (#1368): a change rides the merge train only once every check of its\n"
      "own judgement (the move itself, judged alone onto the target) is green, so its own red goes\n"
      "back at once and a batch holds only changes green alone: it lands whole on green, and a red\n"
      "is narrowed only at the changes that reach it. Off by default (only the early checks must\n"
      "be green first: `early: true`, or learned). Read from the repo's config, never from the\n"
      "change.");
  p["compile_probe"] = described(
      flag(),
      "A Rust repo with no fast compile check of its own gets an implicit `cargo check` probe run\n"
      "before its slow checks, so a compile error comes back in about a minute. `false`: never.");
  // Only `to` and `checks` must be present; each other key may be left out.
  return record("The rules for moving one branch into its target.", std::move(p), {"to", "checks"});
}

nlohmann::json check_schema() {
  using namespace detail_branch_schema;
  json p = json::object();
  p["run"] = described(text(), "The command, run by `sh -c` in the judged tree.");
  // Uses setup_schema where the file's own `setup` uses texts(), because a check may also say
  // `false`.
  p["setup"] = described(setup_schema(),
                         "This check's own setup: `false` runs none of the file's `setup`; a list of commands runs\n"
                         "instead of it. Absent: the file's.");
  // json::array() is spelled out so that the default is []; a bare {} would become null.
  p["inputs"] = with_default(described(texts(),
                                       "What the result depends on beyond the tree it runs in. These only add to the "
                                       "key, which\nalways covers the whole tree; they never narrow it."),
                             json::array());
  p["scope"] = with_default(described(ref("Scope"), "Narrow `--workspace` to the crates the change reaches."), "all");
  p["baseline"] =
      with_default(described(ref("Baseline"), "Green when no worse than the same check on the target."), "none");
  p["rules"] = with_default(
      described(texts(),
                "The files that are rules, not code (ceilings, ledgers). They are the target's: a change's\n"
                "code is judged under the target's rules, a change that edits one is guarded (a person\n"
                "approves the new rules), and once approved a row its own rules arm is its own red."),
      json::array());
  p["needs"] = with_default(
      described(texts(), "Checks that must be green first: a red one skips this check, with the reason."),
      json::array());
  p["after"] = described(texts(), "Checks that run first, whatever their result (ordering only).");
  // nullptr becomes a JSON null, which the `string` or `null` type accepts, so the default is
  // itself a valid value.
  p["backend"] = with_default(described(or_null("string"), "Pin to one backend."), nullptr);
  p["always"] = described(
      flag(),
      "Runs even when another check has already doomed the move (to collect its full results,\n"
      "e.g. every failing test): fail-fast stops every other check once the verdict is red.");
  // Points to the same definition as the file's `supersede`, so a word added there is accepted at
  // both levels.
  p["supersede"] = described(ref_or_null("Supersede"), "This check's own `supersede` (else the file's).");
  p["debounce"] = described(debounce_schema(),
                            "This check's own debounce (else: none when its measured run is cheap, under 30 s; else the\n"
                            "file's). `0`: it starts on a new head at once.");
  p["commands"] = described(
      texts(),
      "Commands this check runs beyond the first word of `run` (always checked): each must\n"
      "resolve on the backend before the check runs, or the move waits with the reason.");
  p["requires"] = described(
      texts(),
      "Capabilities the machine it runs on must have (`docker`, `docker-compose`, `python3-venv`,\n"
      "`node22`, any command): names, never install steps. Backends are probed for them; the move\n"
      "runs only on one that has them all, else it waits with the reason. Not checks: the checks\n"
      "it comes after are `needs:`.");
  p["history"] = described(
      ref("History"),
      "The history its checkout holds (#892): `merge-base` (the default), the commits judged back\n"
      "to their merge-base with the target and cut there; or `all`, the whole history of the\n"
      "target and the change. Every backend gives the same; `requires: [git-history]` is `all`.");
  p["outputs"] = described(
      texts(),
      "Files or dirs (paths in the tree) this check makes for the checks that need it: stored with\n"
      "its result, content-addressed, so a reused result still provides them. A `measure` of the\n"
      "check keeps them too, green or red, for the tenant to fetch (`artifact`).");
  p["image"] = described(or_null("string"), "A container image it runs in (it then requires `docker`).");
  p["priority"] = with_default(
      described(ref("Priority"), "How urgent: a high-priority move's checks weigh more on a shared machine's CPU."),
      "normal");
  p["environment"] = described(
      ref("Environment"),
      "What its result depends on beyond the tree: by default the environment it ran in (the\n"
      "backend's measured OS, architecture and toolchain, and the env it is given), so a result\n"
      "is never reused in another. `independent`: a check whose result cannot depend on them\n"
      "(a docs lint, a format check) is reused wherever it ran.");
  p["timing"] = described(
      flag(),
      "Its result depends on how fast the machine is (a load test, a benchmark): it starts only on\n"
      "a quiet host, and a red is judged against the target measured in the same job on the same\n"
      "machine: the move's only where a figure is worse than the target's by more than\n"
      "[`TIMING_TOLERANCE`].");
  // Null is allowed here, unlike for `timing`, because saying nothing differs from saying false:
  // only when no check of the file says `early` is the set learned.
  p["early"] = described(
      or_null("boolean"),
      "Judged on the change alone before it may board a merge-train batch: a check that fails on\n"
      "the change's own content, fast (a formatter, a compile or lint pass). A change whose early\n"
      "checks are not green on its own head never rides, so their reds never reach a batch. Once\n"
      "any check of the file says `early`, those saying `true` are the set; with none saying it,\n"
      "the set is learned (checks short against the whole judgement that fail often).");
  // The smallest valid check has just a command, as in `{ run: "make test" }`.
  return record("One check: a command and what keys its result.", std::move(p), {"run"});
}

nlohmann::json fix_lane_schema() {
  using namespace detail_branch_schema;
  // The single pair inside the outer braces makes an object with one key, `labels`. It is
  // optional, so `fix_lane: {}` is valid and declares no labels.
  json p = {{"labels", with_default(described(texts(), "Labels that declare it."), json::array())}};
  return record("What declares a change a fix for the pipeline (`fix_lane: { labels: [ci-fix] }`).", std::move(p), {});
}

nlohmann::json build_cache_opts_schema() {
  using namespace detail_branch_schema;
  // Both switches default to true and neither is required, so a file names only the one it turns
  // off: `build_cache: { slots: false }` says nothing about `layers`.
  json p = {
      {"layers",
       with_default(described(flag(), "Layers: a work dir with no build restores one, and a green move saves one."),
                    true)},
      {"slots", with_default(described(flag(),
                                       "An output dir of its own for each distinct build environment, so checks that "
                                       "differ never\nrebuild each other's units."),
                             true)}};
  return record("The build cache's opt-outs. Both are on unless a branch file turns them off.", std::move(p), {});
}

// Shared by the file's `supersede` and a check's own. Both places also take null, which
// ref_or_null adds there and not here.
nlohmann::json supersede_schema() {
  return detail_branch_schema::word_list(
      "What happens to a running check whose key a newer state no longer needs (RELIABILITY §12).",
      {{"cancel", "Killed at once (its group, here or on the host), booked as waste `superseded`."},
       {"finish", "Runs to its end and its result is stored; the old judgement starts nothing more."},
       {"queue", "The old judgement runs to its end; the new state waits for it."}});
}

nlohmann::json promote_schema() {
  return detail_branch_schema::word_list(
      "Whether a branch is promoted into its target on its own.",
      {{"off", "Only changes people (or agents) open."},
       {"auto", "A change request into `to` stays open while the branch is ahead of it."}});
}

// `merge` is also the default written in branch_file_schema, so renaming it means changing both.
nlohmann::json on_green_schema() {
  return detail_branch_schema::word_list(
      "What a green move does.",
      {{"merge", "Fast-forward the target onto the judged commit."}, {"none", "Report only."}});
}

nlohmann::json environment_schema() {
  return detail_branch_schema::word_list(
      "Where a check's result may be reused.",
      {{"matched", "Only in the environment it ran in."}, {"independent", "In any environment."}});
}

// The order of the words has no effect on validation. `normal` is the default written in
// check_schema, and highest_check_priority ranks the matching enum by its numbers, not by this
// list.
nlohmann::json priority_schema() {
  return detail_branch_schema::word_list("A check's priority.", {{"low", "Yields to normal and high."},
                                                                  {"normal", "The default."},
                                                                  {"high", "Weighs more on a shared machine's CPU."}});
}

// check_schema names `all` as the default, the word that leaves the command as written.
nlohmann::json scope_schema() {
  return detail_branch_schema::word_list(
      "How much of a workspace a check covers.",
      {{"all", "The command as written."},
       {"affected", "What the change reaches, where a scoper reads the tree; elsewhere the command as written."}});
}

nlohmann::json history_schema() {
  return detail_branch_schema::word_list(
      "The history a check's checkout holds (#892).",
      {{"merge-base", "The commits judged back to their merge-base with the target, cut there."},
       {"all", "The whole history of the target and the change."}});
}

// `none` is the default in check_schema, so a check is compared with the target only when it says
// `target`.
nlohmann::json baseline_schema() {
  return detail_branch_schema::word_list(
      "What a red check is compared with.",
      {{"none", "Red is red."}, {"target", "Red on the target too: the check is standing red, not this move's."}});
}

// The table is built on the first call, which the language makes thread-safe, and lives until the
// program ends, so the returned reference may be kept. The first string of each row is the name
// that ref() is given, as in ref("Check"); a renamed row needs its references renamed too. The
// rows hold functions, so building the table builds no schema.
const std::vector<SchemaDefinition>& branch_schema_definitions() {
  static const std::vector<SchemaDefinition> defs{
      {"BranchFile", "halvorix_config::BranchFile", branch_file_schema},
      {"Check", "halvorix_config::Check", check_schema},
      {"FixLane", "halvorix_config::FixLane", fix_lane_schema},
      {"BuildCacheOpts", "halvorix_config::BuildCacheOpts", build_cache_opts_schema},
      {"Supersede", "halvorix_config::Supersede", supersede_schema},
      {"Promote", "halvorix_config::Promote", promote_schema},
      {"OnGreen", "halvorix_config::OnGreen", on_green_schema},
      {"Environment", "halvorix_config::Environment", environment_schema},
      {"Priority", "halvorix_config::Priority", priority_schema},
      {"Scope", "halvorix_config::Scope", scope_schema},
      {"History", "halvorix_config::History", history_schema},
      {"Baseline", "halvorix_config::Baseline", baseline_schema},
  };
  return defs;
}

}  // namespace halvorix::config
