// The op layer's pure parts: the table, answers and errors, argument readers,
// list readers and the small helpers of the ops.

#include <gtest/gtest.h>
#include <map>

#include <nlohmann/json.hpp>

#include "core/error_records.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/list_args.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_reach.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/host_answers.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/tokens.hpp"
#include "hub/hub.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;

// ---- the table ------------------------------------------------------------------------

TEST(OpTable, RowsClassesAndLookup) {
  // The three class counts below add up to the total, 143 + 74 + 10 = 227. A new row therefore
  // needs the total and the count of its class raised together, and `live_tenant` too if it is a
  // tenant row marked live.
  const auto rows = op_table();
  ASSERT_EQ(rows.size(), 227u);
  size_t tenant = 0, host = 0, hub = 0, live_tenant = 0;
  for (const auto& r : rows) {
    switch (op_class(r)) {
      // The comma runs both updates under this one case. `r.live` adds 0 or 1, so `live_tenant`
      // counts tenant rows alone and ignores the flag on host and hub rows.
      case OpClass::tenant: ++tenant, live_tenant += r.live; break;
      case OpClass::host: ++host; break;
      case OpClass::hub: ++hub; break;
    }
    // Comparing addresses asks for more than an equal name: the lookup has to return a pointer to
    // this very row of the table, not to a copy or to another row of the same name.
    EXPECT_EQ(lookup_op(r.name), &r) << r.name;  // names are unique
  }
  EXPECT_EQ(tenant, 143u);
  EXPECT_EQ(host, 74u);
  EXPECT_EQ(hub, 10u);
  EXPECT_EQ(live_tenant, 28u);
  EXPECT_EQ(rows.front().name, "health");
  EXPECT_EQ(rows.back().name, "set_tenant_hooks");
  EXPECT_EQ(lookup_op("seams")->scope, TokenScope::read);

  // Names match exactly. A capital letter, a trailing space, a mere prefix of `health` and the
  // empty text are each refused, with no trimming or case folding.
  for (std::string_view bad : {"Health", "health ", "heal", ""}) {
    auto e = find_op(bad);
    ASSERT_FALSE(e) << bad;
    json body;
    // `op_error_json` returns the HTTP status and fills `body` on the way, so the call has to come
    // before the checks that read `body`.
    EXPECT_EQ(op_error_json(e.error(), body), 404);
    EXPECT_EQ(body["code"], "unknown_op");
    EXPECT_EQ(body["error"], fmt::format("no operation `{}`", bad));
    EXPECT_EQ(body["hint"], "`halvorix call` lists the operations");
  }
}

// A row says whether this build answers its op; the arms must agree, or a
// listed op would answer "listed but not wired" (and an arm behind a row
// marked otherwise would never run).
TEST(OpTable, EveryWiredRowHasItsArmAndTheOthersAnswer501) {
  // The hub's ops are answered by the hub's own table of operations.
  const std::filesystem::path hub_home = halvorix::testing::make_temp_dir("hx-op-hub");
  // The hub's operations can be asked about only by running them, which takes an opened hub. It
  // gets a temporary directory of its own, removed after the loop.
  auto hub_state = hub::open_hub(std::make_shared<store::DiskStore>(hub_home));
  size_t unwired = 0;
  for (const auto& r : op_table()) {
    if (!op_wired(r)) {
      ++unwired;
      // The refusal is held in a variable because its `error()` is read next. The ASSERT guards
      // that read, since a successful result has no error to give.
      auto refused = check_op_wired(r);
      ASSERT_FALSE(refused) << r.name;
      json body;
      EXPECT_EQ(op_error_json(refused.error(), body), 501) << r.name;
      EXPECT_EQ(body["code"], "not_available");
      EXPECT_EQ(body["error"], fmt::format("`{}` is not available in this build", r.name));
      continue;
    }
    switch (op_class(r)) {
      case OpClass::tenant: EXPECT_NE(find_tenant_arm(r.name), nullptr) << r.name << " is marked wired"; break;
      case OpClass::host: EXPECT_TRUE(host_op_wired(r.name)) << r.name << " is marked wired"; break;
      case OpClass::hub: {
        // The call passes no arguments, so an operation may well refuse it. Any answer and any
        // other error still prove that the operation exists; just the exact text `no hub operation
        // ...` counts as a missing arm. A change to that wording in the hub has to be repeated
        // here, or this check can no longer tell the two apart.
        auto answer = hub::run_hub_op(*hub_state, "ada", r.name, json::object(), 1000);
        EXPECT_TRUE(answer || answer.error().to_string() != fmt::format("no hub operation `{}`", r.name))
            << r.name << " is marked wired";
        break;
      }
    }
  }
  std::filesystem::remove_all(hub_home);
  // With every row answering, a row marked otherwise still gets the 501.
  if (unwired == 0) {
    // A copy of the row is changed, so the shared table stays as it is. The copy keeps the name of
    // a wired op and is still refused, which shows that both functions go by the row's `wired`
    // field and not by its name.
    OpSpec row = op_table().front();
    row.wired = Wired::no;
    EXPECT_FALSE(op_wired(row));
    auto refused = check_op_wired(row);
    ASSERT_FALSE(refused);
    json body;
    EXPECT_EQ(op_error_json(refused.error(), body), 501);
    EXPECT_EQ(body["code"], "not_available");
  }
}

TEST(OpTable, ArgumentSchemas) {
  // The schema requires `repo` alone, although `from` is declared required for `move` (checked at
  // the end of this test). A caller may name the move by `change` instead, and
  // `resolve_change_args_in` then fills in `from`.
  auto move = op_params_schema(*lookup_op("move"));
  EXPECT_EQ(move["type"], "object");
  EXPECT_EQ(move["required"], json::array({"repo"}));
  EXPECT_EQ(move["properties"]["change"]["anyOf"], json::parse(R"([{"type":"integer"},{"type":"string"}])"));

  auto prioritize = op_params_schema(*lookup_op("prioritize"));
  EXPECT_EQ(prioritize["properties"]["change"]["anyOf"], json::parse(R"([{"type":"integer"},{"type":"string"}])"));

  auto watch = op_params_schema(*lookup_op("watch"));
  // `type` may be one word or a list of words; `type_list` reads such a value.
  EXPECT_EQ(watch["properties"]["type"]["anyOf"], json::parse(R"([{"type":"string"},{"type":"array"}])"));

  // An op without parameters still gets a whole schema, with `properties` and `required` present
  // but empty, so a reader of schemas needs no special case for it.
  EXPECT_EQ(op_params_schema(*lookup_op("repos")),
            json::parse(R"({"type":"object","properties":{},"required":[]})"));
  EXPECT_EQ(describe_op_params(*lookup_op("repos")), "no arguments");
  EXPECT_EQ(describe_op_params(*lookup_op("repo_remove")), "repo (string, required)");

  // The parameters the call path relies on.
  for (std::string_view op : {"watch", "my_work", "work", "done", "claim", "report", "ask"})
    EXPECT_TRUE(op_declares(*lookup_op(op), "agent")) << op;
  EXPECT_FALSE(op_declares(*lookup_op("moves"), "agent"));
  for (std::string_view op : {"move", "log", "rejudge", "approve", "recheck"})
    EXPECT_TRUE(op_param(*lookup_op(op), "from")->required) << op;
}

// ---- answers and errors ------------------------------------------------------------------

TEST(OpAnswers, ErrorsAnswerTheirStatusAndBody) {
  // One `body` serves all the cases. The comparisons with a whole object also show that each call
  // replaces the earlier content instead of merging into it.
  json body;
  auto gone = op_api_error(core::ApiErrorKind::Gone, "expired", "the claim expired");
  EXPECT_EQ(op_error_json(gone, body), 410);
  EXPECT_EQ(body, json::parse(R"({"error":"the claim expired","code":"expired"})"));

  // Each context goes in front of the text so far, so the last one added reads first: `outer:
  // inner: the cause`. An error with no API record of its own answers 400 with `invalid_argument`.
  Error plain("the cause");
  plain.context("inner");
  plain.context("outer");
  EXPECT_EQ(op_error_json(plain, body), 400);
  EXPECT_EQ(body, json::parse(R"({"error":"outer: inner: the cause","code":"invalid_argument"})"));

  EXPECT_EQ(op_error_json(op_denied("no"), body), 403);
  EXPECT_EQ(body, json::parse(R"({"error":"no","code":"permission_denied"})"));
  EXPECT_EQ(op_error_json(op_ambiguous("two"), body), 409);
  EXPECT_EQ(body["code"], "ambiguous");

  // An API error keeps its record under added context.
  auto nf = repo_not_registered_error("o/r");
  nf.context("while looking");
  EXPECT_EQ(op_error_json(nf, body), 404);
  EXPECT_EQ(body["error"], "o/r is not registered");
  EXPECT_EQ(body["hint"], "or your token can't see it: `halvorix call repos` lists what it reaches");

  // An `ApiFailure` carries a complete status and body, and both pass through as they are: 418
  // stays 418, and no `code` is added to a body that had none.
  auto relayed = core::error_from(core::ApiFailure{418, json{{"error", "teapot"}}});
  EXPECT_EQ(op_error_json(relayed, body), 418);
  EXPECT_EQ(body, (json{{"error", "teapot"}}));

  // Adding a hint leaves the rest of the record alone, so the error still answers 404.
  auto hinted = op_error_with_hint(op_not_found("not_found", "gone"), "look elsewhere");
  EXPECT_EQ(op_error_json(hinted, body), 404);
  EXPECT_EQ(body["hint"], "look elsewhere");

  // The wait comes from `details.eta_secs` if it is usable. A missing or negative figure falls
  // back to 20 seconds.
  EXPECT_EQ(op_retry_after_secs(json::parse(R"({"details":{"eta_secs":45}})")), 45u);
  EXPECT_EQ(op_retry_after_secs(json::parse(R"({"error":"x"})")), 20u);
  EXPECT_EQ(op_retry_after_secs(json::parse(R"({"details":{"eta_secs":-3}})")), 20u);
  EXPECT_EQ(op_error_json(log_gone_error("ci"), body), 404);
  EXPECT_EQ(body["error"], "the log of ci is no longer kept");

  // A plain message from a template: formatted with arguments, as it stands
  // without (braces kept).
  EXPECT_EQ(op_error_json(format_err_msg_api("`{}` is not here", "x"), body), 400);
  EXPECT_EQ(body, json::parse(R"({"error":"`x` is not here","code":"invalid_argument"})"));
  // fmt rejects a template that mixes `{}` with `{0}`. Getting this text back whole shows that a
  // message given without arguments is not parsed as a template.
  EXPECT_EQ(format_err_msg_api("a {} b {0}").to_string(), "a {} b {0}");
}

TEST(OpAnswers, ChangeReferences) {
  json a = json::parse(R"([
    {"repo":"o/r","change":741},
    {"repo":"o/r","change":-1},
    {"repo":"o/r","change":"741"},
    {"repo":"o/r","change":1,"ref":"mine"},
    {"a":{"b":{"c":{"repo":"o/r","change":2}}}},
    {"a":{"b":{"c":{"d":{"repo":"o/r","change":3}}}}}
  ])");
  // The walk edits the answer in place. An object gets `ref` when it has a `repo` and a whole,
  // non-negative `change`; -1 and the text "741" don't count, and a `ref` already there is kept.
  add_change_refs(a);
  EXPECT_EQ(a[0]["ref"], "o/r#741");
  EXPECT_FALSE(a[1].contains("ref"));
  EXPECT_FALSE(a[2].contains("ref"));
  EXPECT_EQ(a[3]["ref"], "mine");
  // The walk has a depth limit. Counting the outer array as level 0, the object under `c` is at
  // level 4 and gets its `ref`, while the one under `d` in the next element is at level 5 and is
  // left alone.
  EXPECT_EQ(a[4]["a"]["b"]["c"]["ref"], "o/r#2");
  EXPECT_FALSE(a[5]["a"]["b"]["c"]["d"].contains("ref"));
}

TEST(OpAnswers, ReadableTimes) {
  json a = json::parse(R"({
    "at": 1700000000, "seen": 999999999, "time": 1700000000.5, "until": 1700000000, "until_iso": "kept",
    "created_at": 4102444799, "deadline_at": 1700000000, "last_seen_at": 4102444800,
    "atx": 1700000000, "time_ms": 1700000000, "deadline": 1700000000, "_at": 1700000000,
    "inner": [{"expires": 1700000000}]
  })");
  // Both the key and the value decide. Keys such as `at`, `until` and `expires` count, as does an
  // ending in `_at`; `atx`, `time_ms` and `deadline` hold the same plausible number and get
  // nothing. The result goes into a new key with `_iso` added, next to the number, which stays.
  add_iso_times(a);
  EXPECT_EQ(a["at_iso"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE(a.contains("seen_iso"));
  EXPECT_FALSE(a.contains("time_iso"));
  // An `_iso` key that the answer already has is not overwritten.
  EXPECT_EQ(a["until_iso"], "kept");
  // This pair marks the upper bound: 4102444799, the last second of 2099, is converted, and
  // 4102444800 in `last_seen_at` is no longer taken for a time in seconds.
  EXPECT_EQ(a["created_at_iso"], "2099-12-31T23:59:59Z");
  EXPECT_TRUE(a.contains("deadline_at_iso"));
  EXPECT_FALSE(a.contains("last_seen_at_iso"));
  EXPECT_FALSE(a.contains("atx_iso"));
  EXPECT_FALSE(a.contains("time_ms_iso"));
  EXPECT_FALSE(a.contains("deadline_iso"));
  EXPECT_TRUE(a.contains("_at_iso"));
  EXPECT_EQ(a["inner"][0]["expires_iso"], "2023-11-14T22:13:20Z");

  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
  // This is one second past the last time a four-digit year can show, and it gives the epoch's
  // text instead of a five-digit year. Times before the epoch are still written properly, as -1
  // shows.
  EXPECT_EQ(format_utc_timestamp(253402300800), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_timestamp(-1), "1969-12-31T23:59:59Z");
  // The year 2000 is divisible by 400 and so has a 29 February, unlike most century years.
  EXPECT_EQ(format_utc_timestamp(951782400), "2000-02-29T00:00:00Z");
}

// ---- argument readers and checks -------------------------------------------------------------

TEST(OpArgs, Readers) {
  const json a = json::parse(R"({"n":" 42 ","blank":"  ","x":"4x","t":true,"big":1e308,"neg":-2.5,
    "yes":"yes","Yes":"Yes","one":1,"list":" a , ,b,, c ","arr":["a"],"s":"","kind":"fix","nul":null})");
  // The reader has three outcomes: a number, nothing, or an error. Text is trimmed and read as a
  // number; an absent key, null and blank text all mean nothing was given; anything else is
  // refused by name.
  EXPECT_EQ(arg_number(a, "n").value(), 42.0);
  EXPECT_EQ(arg_number(a, "blank").value(), std::nullopt);
  EXPECT_EQ(arg_number(a, "absent").value(), std::nullopt);
  EXPECT_EQ(arg_number(a, "nul").value(), std::nullopt);
  EXPECT_EQ(arg_number(a, "neg").value(), -2.5);
  // The whole text has to be a number. The leading 4 of "4x" is not taken by itself, and a boolean
  // is not read as 1.
  EXPECT_EQ(arg_number(a, "x").error().to_string(), "`x` is a number");
  EXPECT_EQ(arg_number(a, "t").error().to_string(), "`t` is a number");
  // 1e400 is larger than a double can hold. It is refused, so no infinity reaches the caller.
  EXPECT_EQ(arg_number(json{{"inf", "1e400"}}, "inf").error().to_string(), "`inf` is a number");
  // A flag is on for the JSON value true and for the exact text `yes`. `Yes` and the number 1 read
  // as off, without an error.
  EXPECT_TRUE(arg_flag(a, "yes"));
  EXPECT_FALSE(arg_flag(a, "Yes"));
  EXPECT_FALSE(arg_flag(a, "one"));
  EXPECT_TRUE(arg_flag(a, "t"));
  // Items are split at commas and trimmed, and empty ones are dropped. This reader takes text; a
  // JSON array gives an empty list.
  EXPECT_EQ(arg_list(a, "list"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(arg_list(a, "arr").empty());
  // Empty text counts as not given, which is why the required reader refuses the same key just
  // below.
  EXPECT_EQ(arg_str(a, "s"), std::nullopt);
  EXPECT_EQ(arg_required_str(a, "s").error().to_string(), "`s` is required");
  EXPECT_EQ(arg_kind(a), "fix");
  // Arguments that are not an object give a null pointer, so a caller can look up a name without
  // checking the type first.
  EXPECT_EQ(arg_value(json::array(), "n"), nullptr);
}

// Counts and figures that later become whole numbers are refused past what
// a 64-bit count holds, never converted out of range.
TEST(OpArgs, CountsAndFiguresStayInRange) {
  const json a = json::parse(R"({"ok":" 12.9 ","neg":-4,"edge":9007199254740992,
    "huge":"1e300","cash":"1000000000000","more":1000000000000.5})");
  // A count drops its fraction instead of rounding, so 12.9 gives 12. A negative figure becomes 0
  // and is not an error.
  EXPECT_EQ(arg_count(a, "ok").value(), 12u);
  EXPECT_EQ(arg_count(a, "neg").value(), 0u);
  EXPECT_EQ(arg_count(a, "absent").value(), std::nullopt);
  // The limit itself is allowed. It is 2^53, the point up to which a double holds every whole
  // number exactly, so the conversion to an integer loses nothing.
  EXPECT_EQ(arg_count(a, "edge").value(), 9007199254740992u);
  EXPECT_EQ(arg_count(a, "huge").error().to_string(), "`huge` is a number of at most 9007199254740992, not 1e+300");
  // The text `inf` fails as not being a number, before any comparison with the limit.
  EXPECT_EQ(arg_count(json{{"inf", "inf"}}, "inf").error().to_string(), "`inf` is a number");
  // The bound is inclusive: 1e12 passes, and half a unit more is refused, with the fraction shown
  // in the message.
  EXPECT_EQ(arg_number_at_most(a, "cash", kArgDollarsMax).value(), 1e12);
  EXPECT_EQ(arg_number_at_most(a, "more", kArgDollarsMax).error().to_string(),
            "`more` is a number of at most 1000000000000, not 1000000000000.5");
  // There is an upper bound but no lower one. A negative figure passes through, where `arg_count`
  // would turn it into 0.
  EXPECT_EQ(arg_number_at_most(a, "neg", kArgDollarsMax).value(), -4.0);
}

TEST(OpArgs, CheckedAgainstDeclaredParameters) {
  const auto& moves = *lookup_op("moves");
  // All unknown names are reported at once. `bar` comes before `foo` although it was given second,
  // because nlohmann's `json` keeps object keys sorted.
  auto unknown = check_op_args(moves, json{{"foo", 1}, {"bar", 2}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            fmt::format("`moves` takes no `bar`, `foo`; it takes: {}", describe_op_params(moves)));
  EXPECT_TRUE(check_op_args(moves, json{{"tenant", "acme"}}));
  EXPECT_FALSE(check_op_args(moves, json{{"agent", "bot"}}));
  const auto& move = *lookup_op("move");
  // `from` is missing here but the check passes, because `change` can stand in for it until the
  // arguments are resolved.
  EXPECT_TRUE(check_op_args(move, json{{"repo", "o/r"}, {"change", 7}}));
  // A required text that is empty counts as missing, even though the key is there.
  auto missing = check_op_args(move, json{{"repo", ""}, {"from", "b"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("`repo` is required ("));
  // Whether an empty text satisfies a parameter depends on the op: `set_limits` accepts an empty
  // `text`, `tasks_set` refuses it.
  EXPECT_TRUE(check_op_args(*lookup_op("set_limits"), json{{"text", ""}}));
  EXPECT_FALSE(check_op_args(*lookup_op("tasks_set"), json{{"text", ""}}));
}

TEST(OpArgs, ChangeReferencesAndResolution) {
  // Surrounding spaces are ignored, and the number may stand alone, after `#` or after a repo. A
  // plus sign is accepted, a minus sign is not.
  EXPECT_EQ(parse_change_ref(" o/r#741 ").value().repo, "o/r");
  EXPECT_EQ(parse_change_ref("#741").value().change, 741u);
  EXPECT_EQ(parse_change_ref("+12").value().change, 12u);
  EXPECT_EQ(parse_change_ref("o/r#").error().to_string(),
            "`o/r#` is not a change: write `owner/name#741`, `#741` or `741`");
  EXPECT_EQ(parse_change_ref("-3").error().to_string(),
            "`-3` is not a change: write `owner/name#741`, `#741` or `741`");
  // A number that reads well after a repo without a slash gets its own message, which points at
  // the repo part.
  EXPECT_EQ(parse_change_ref("or#3").error().to_string(), "`or#3` is not a change: the repo is `owner/name`");

  auto mv = [](std::string repo, std::string from, std::optional<uint64_t> change) {
    MoveView m;
    m.repo = std::move(repo);
    m.from = std::move(from);
    m.to = "main";
    m.change = change;
    return m;
  };
  // The moves are chosen to collide. Change 741 is in both repos and branch `fix` is in both
  // repos, so neither names one move by itself; `lone` is on one branch only and has no change
  // number.
  const std::vector<MoveView> moves{mv("o/a", "fix", 741), mv("o/b", "fix", 9), mv("o/b", "other", 741),
                                    mv("o/a", "lone", std::nullopt)};
  const auto& move = *lookup_op("move");

  // Resolving puts the arguments into one form: the text "#741" becomes the number 741, and `from`
  // is filled in from the move found. The numeric spelling has to give the same result.
  auto by_text = resolve_change_args_in(moves, move, json{{"repo", "o/a"}, {"change", "#741"}}).value();
  EXPECT_EQ(by_text, json::parse(R"({"repo":"o/a","from":"fix","change":741})"));
  EXPECT_EQ(resolve_change_args_in(moves, move, json{{"repo", "o/a"}, {"change", 741}}).value(), by_text);

  // When `repo` and the repo inside `change` disagree, neither wins and the call is refused.
  auto clash = resolve_change_args_in(moves, move, json{{"repo", "o/a"}, {"change", "o/b#741"}});
  EXPECT_EQ(clash.error().to_string(), "`change` is in o/b, but `repo` is o/a");

  json body;
  // A bare number is enough while it is in one repo. Here it matches o/a and o/b, so the answer is
  // a 409 with a hint that shows how to add the repo.
  auto two = resolve_change_args_in(moves, move, json{{"change", 741}});
  EXPECT_EQ(op_error_json(two.error(), body), 409);
  EXPECT_EQ(body["error"], "change #741 is in more than one repo");
  EXPECT_EQ(body["hint"], "give the repo: `halvorix call move --repo <owner/name> --change 741`");

  auto none = resolve_change_args_in(moves, move, json{{"repo", "o/a"}, {"change", 5}});
  EXPECT_EQ(op_error_json(none.error(), body), 404);
  EXPECT_EQ(body["error"], "no change #5 in o/a");
  EXPECT_EQ(body["hint"], "no change #5 in o/a, or your token can't see it: `halvorix call moves --repo o/a` lists "
                          "them; what your token reaches: `halvorix call repos`");

  // The same unmatched change 5 that gives `move` a 404 goes through for `explain`, with its
  // arguments unchanged.
  auto explain = resolve_change_args_in(moves, *lookup_op("explain"), json{{"change", 5}, {"cause", "x"}});
  EXPECT_EQ(explain.value(), json::parse(R"({"change":5,"cause":"x"})"));

  // The message lists every match with its target branch and the exact `--change` value that would
  // pick it.
  auto branch_two = resolve_change_args_in(moves, move, json{{"branch", "fix"}});
  EXPECT_EQ(op_error_json(branch_two.error(), body), 409);
  EXPECT_EQ(body["error"],
            "branch fix is on 2 changes, name one: o/a#741 into main (--change o/a#741); o/b#9 into main "
            "(--change o/b#9)");
  // `branch` is replaced by the `repo` and `from` that it led to. No `change` key is added, as
  // this move has no number.
  EXPECT_EQ(resolve_change_args_in(moves, move, (json{{"branch", "lone"}})).value(),
            json::parse(R"({"repo":"o/a","from":"lone"})"));
  EXPECT_EQ(resolve_change_args_in(moves, move, (json{{"branch", "nope"}})).error().to_string(),
            "no change is on branch nope (`moves` lists them)");
  // An op that declares neither `from` nor `change` gets its arguments as they are.
  const json untouched{{"branch", "fix"}, {"change", "junk"}};
  EXPECT_EQ(resolve_change_args_in(moves, *lookup_op("repos"), untouched).value(), untouched);
}

TEST(OpArgs, BranchNamesAndCommits) {
  for (std::string_view ok : {"main", "feature/x-1", "a.b_c"}) EXPECT_TRUE(check_branch_name(ok)) << ok;
  // Each of these breaks one rule: empty, a leading `-`, `.` or `/`, a trailing `/`, a double dot,
  // a space, and `~`.
  for (std::string_view bad : {"", "-x", ".x", "/x", "x/", "a..b", "a b", "a~1"}) {
    auto r = check_branch_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), fmt::format("`{}` is not a branch name", bad));
  }
  // Two ids match when one is the beginning of the other and the shorter has at least seven
  // characters. Six characters that agree are refused, and so is a difference within the seven.
  EXPECT_TRUE(same_commit("abcdef1", "abcdef1234"));
  EXPECT_FALSE(same_commit("abcdef", "abcdef1234"));
  EXPECT_FALSE(same_commit("abcdef1", "abcdef2234"));

  // The attempt a report completes: it pushed that commit and no host took it yet.
  struct Case {
    // The rows below fill these fields by position: the commit pushed, the host that took the
    // attempt, the commit reported, and whether the two belong together.
    std::optional<std::string> pushed, host;
    std::string id;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{"abcdef1234", std::nullopt, "abcdef1", true},
                                         {"abcdef1", std::nullopt, "abcdef1234", true},
                                         {"abcdef1234", "bot", "abcdef1", false},
                                         {std::nullopt, std::nullopt, "abcdef1", false},
                                         {"abcdef1234", std::nullopt, "abcdef", false},
                                         {"abcdef1234", std::nullopt, "abcdef2", false}}) {
    core::Attempt a{1, "p", c.pushed, "s", c.host};
    // The function returns the attempt it was given or null, so comparing with `&a` covers both
    // outcomes. Either id may be the shortened one, as the first two rows show.
    EXPECT_EQ(match_record_sha(&a, c.id) == &a, c.matches) << c.pushed.value_or("-") << " " << c.id;
  }
  EXPECT_EQ(match_record_sha(nullptr, "abcdef1"), nullptr);
}

// ---- list readers ---------------------------------------------------------------------------

TEST(ListArgs, TextsArraysAndRefusals) {
  // Logins are separated by commas, spaces or both, and runs of separators leave no empty names.
  // Text of separators alone is an empty list, not an error.
  EXPECT_EQ(logins_list("login1, login2  login3,,"), (std::vector<std::string>{"login1", "login2", "login3"}));
  EXPECT_TRUE(logins_list(",").empty());
  // Numbers become text and branch names are trimmed, so later code handles one type.
  EXPECT_EQ(change_list(json::parse(R"(["12", 13, " feature/x "])")).value(),
            (std::vector<std::string>{"12", "13", "feature/x"}));
  EXPECT_EQ(change_list(json(true)).error().to_string(), "`changes` names at least one change (numbers or branches)");
  // One wrong element refuses the whole list; the valid `pr` is not kept.
  EXPECT_EQ(type_list(json::parse(R"(["pr", 1])")).error().to_string(), "`type` is `pr`, `issue` or a list of them");
  // An argument with a space in it stays one argument, since the elements of an array are not
  // split again.
  EXPECT_EQ(args_list(json::parse(R"(["my_test --exact"])")).value(), (std::vector<std::string>{"my_test --exact"}));
  // Steps are trimmed, but an empty one keeps its place, unlike the empty items of the text lists.
  EXPECT_EQ(steps_list(json::parse(R"([" test ", ""])")).value(), (std::vector<std::string>{"test", ""}));
  // A plain text is not split into words for `argv`; the caller has to give the list.
  EXPECT_EQ(argv_list(json("a b")).error().to_string(), "`argv` is a list of strings");
  auto scopes = scope_list("read, operate,read").value();
  // A repeated scope counts once. An empty text is refused further down, so a list of scopes names
  // at least one.
  EXPECT_EQ(scopes, (TokenScopes{TokenScope::read, TokenScope::operate}));
  EXPECT_EQ(scope_list("read,write").error().to_string(), "no scope `write` (read, operate, manage, agent, admin)");
  EXPECT_FALSE(scope_list(""));
  // The first list minus the second, compared without regard to case. The result is in lower case
  // and sorted, so `o/x` comes first although it was given last.
  EXPECT_EQ(reach_hidden_repos({"team/api", "Team/Web", "o/x"}, {"Team/Api"}),
            (std::vector<std::string>{"o/x", "team/web"}));
}

// ---- reach of limited tokens: the pure parts ---------------------------------------------------

TEST(Reach, VisibleReposOfAnAnswer) {
  std::vector<Repo> repos(3);
  repos[0].repo = "o/Seen";
  repos[0].project = "pr_a";
  repos[1].repo = "o/hidden";
  repos[1].project = "pr_b";
  repos[2].repo = "o/also";
  repos[2].project = "pr_a";
  // The repos whose project is in the given set are visible and the others are hidden: two repos
  // share `pr_a`, and `o/hidden` is left out.
  const auto reach = build_reach_set(repos, {"pr_a"});
  // The names keep their own spelling but are ordered without regard to case. By plain byte order
  // the capital S would put `o/Seen` first.
  EXPECT_EQ(reach_list_text(reach), "o/also, o/Seen");
  EXPECT_TRUE(reach_has_repo(reach, "O/SEEN"));
  EXPECT_EQ(reach_list_text(build_reach_set(repos, {"pr_z"})), "no repo");

  json answer = json::parse(R"({"items":[
      {"repo":"O/Hidden","x":1},
      {"repo":"o/seen","note":"kept"},
      {"msg":"blocked by (o__hidden) today"},
      {"msg":"o__hiddenish is fine"}],
    "by_repo":{"o/hidden":1,"o/seen":2}})");
  // The answer is edited in place. An object goes if its `repo` is hidden, in any case, or if a
  // text in it mentions the hidden repo, also in the `o__hidden` spelling. The mention has to be a
  // whole word, so `o__hiddenish` stays. Keys that name a hidden repo are removed as well.
  limit_to_visible_repos(answer, reach.hidden);
  EXPECT_EQ(answer, json::parse(R"({"items":[{"repo":"o/seen","note":"kept"},{"msg":"o__hiddenish is fine"}],
    "by_repo":{"o/seen":2}})"));

  store::Scope in_reach;
  in_reach.repos = {"o/seen"};
  EXPECT_FALSE(secret_beyond_reach(reach, in_reach));
  // A scope that names no repo counts as beyond a limited reach, not as within it.
  EXPECT_TRUE(secret_beyond_reach(reach, store::Scope{}));
}

// ---- helpers --------------------------------------------------------------------------------

TEST(OpHelpers, NamesStatesLoginsAndTexts) {
  // The reserved prefix includes the dash and is matched by case, so the bare name `halvorix` and
  // the capital spelling both pass.
  EXPECT_FALSE(check_reserved_prefix("halvorix-a"));
  EXPECT_TRUE(check_reserved_prefix("halvorix"));
  EXPECT_TRUE(check_reserved_prefix("HALVORIX-a"));
  json body;
  EXPECT_EQ(op_error_json(check_reserved_prefix("halvorix-a").error(), body), 400);
  EXPECT_EQ(body["error"], "`halvorix-a`: names starting `halvorix-` are Halvorix compute's; choose another");
  // `drain` is accepted as another word for `draining`, though the error text lists just the three
  // state names. Case matters, as `Active` shows.
  EXPECT_EQ(parse_host_state("drain").value(), HostState::draining);
  EXPECT_EQ(parse_host_state("Active").error().to_string(), "`state` is active, paused or draining, not `Active`");
  EXPECT_EQ(read_logins_arg(json{{"logins", " a , ,b "}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_logins_arg(json{{"logins", "a b,c  d"}}), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(read_logins_arg(json{{"logins", json::array({"a"})}}).empty());
  // An empty status still gives all four lines, with placeholders for what is not known.
  EXPECT_EQ(update_status_lines(json::object()),
            (std::vector<std::string>{"Mode: ", "Running: v?", "Latest: v?", "Last check: never"}));
  // The stamped records from a bound on: older ones passed over, each later
  // one given as its view in map order.
  const std::map<std::string, uint64_t> seen{{"a", 5}, {"b", 20}, {"c", 9}, {"d", 30}};
  // Each call moves this iterator past the entry it returns, so the next call goes on from there.
  // With a bound of 10 the calls skip a (5), return b (20), skip c (9), return d (30) and then
  // return nothing, which ends the loop with the iterator at the end.
  auto it = seen.begin();
  std::vector<std::string> views;
  auto stamp = [](const auto& e) { return e.second; };
  auto view = [](const auto& e) { return fmt::format("{}@{}", e.first, e.second); };
  while (auto v = newest_entry_since(it, seen.end(), 10, stamp, view)) views.push_back(*v);
  EXPECT_EQ(views, (std::vector<std::string>{"b@20", "d@30"}));
  EXPECT_EQ(it, seen.end());
  EXPECT_EQ(replace_char_with("a/b/c", '/', "__"), "a__b__c");
  EXPECT_EQ(pretty_json_line(json{{"a", 1}}), "{\n  \"a\": 1\n}\n");
  // The name does not depend on the repo's letter case, so either spelling finds the same token.
  EXPECT_EQ(repo_forge_token_name("Owner/Name"), repo_forge_token_name("owner/name"));
  EXPECT_TRUE(repo_forge_token_name("o/r").starts_with("HALVORIX_FORGE_TOKEN_"));
  // The prefix is 21 characters long and a part of 16 characters follows it.
  EXPECT_EQ(repo_forge_token_name("o/r").size(), 21u + 16u);
}

TEST(HostAnswers, Texts) {
  // A result without any fields reads as a refusal, not as a success.
  EXPECT_EQ(update_result_text(json::object()), "The update to a new release was refused: no reason given");
  // The repo is shown in preference to the URL, and a pin is added in brackets. The URL appears
  // when no repo is given.
  EXPECT_EQ(channel_text(json{{"repo", "o/halvorix"}, {"url", "https://x"}, {"pin", "1.2.3"}}),
            "o/halvorix (pinned to 1.2.3)");
  EXPECT_EQ(channel_text(json{{"url", "https://dl.example"}}), "https://dl.example");
  EXPECT_EQ(ui_reach_text(UiReach::local, 7171), "this machine alone, port 7171");
  // A failed result turns into empty text, so the error message is dropped here.
  EXPECT_EQ(text_or_empty(Result<std::string>(fail("missing"))), "");
  EXPECT_EQ(said_answer({"a"}), json::parse(R"({"said":["a"]})"));
  json body;
  Error cause("bad");
  cause.context("reading x");
  // The whole chain of contexts becomes the message of the 400 answer. An error that already has
  // an API record shows its own message instead.
  EXPECT_EQ(op_error_json(argument_error(cause), body), 400);
  EXPECT_EQ(body["error"], "reading x: bad");
  EXPECT_EQ(body["code"], "invalid_argument");
}

}  // namespace
}  // namespace halvorix::daemon
