// The stored and answered forms of the daemon's small records, as one table:
// each record is written to its exact text, read back from it, and carried
// through its YAML form unchanged; readers given cut, garbled or mistyped
// texts refuse them with their own messages.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"
#include "config/backend_json.hpp"
#include "config/backends_file.hpp"
#include "config/tasks.hpp"
#include "core/issue_work.hpp"
#include "core/record_words.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/hooks/hooks_file.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/cloud/console_records.hpp"
#include "daemon/costs/limits.hpp"
#include "daemon/notify/channels.hpp"
#include "daemon/service/answer_records.hpp"
#include "daemon/service/work/fix_lane.hpp"

namespace halvorix::daemon::record_forms_test {

// Holds each record's exact text beside the closures that write it, read it and carry it through
// YAML, so that one loop can check records of unrelated types. The row builders hide the type
// inside the closures, `table` lists the rows, and the first two tests run over them: one for the
// round trips, one for damaged texts. The later tests leave the table and check what a reader
// accepts, or a part of its refusal message, for hand-written texts, then the hooks file, a peak
// that is not finite, and the tasks file.
struct Row {
  std::string name;
  std::string golden;
  std::function<std::string()> write;
  // The golden text read, then written again.
  std::function<Result<std::string>(std::string_view)> reread;
  // The record through its YAML form, then written as JSON; none for
  // records that have only a JSON form.
  std::function<Result<std::string>()> through_yaml;
};

// A record with a JSON form only (its tagged variants have no YAML form).
template <class T>
Row json_row(std::string name, T value, std::string golden) {
  // The closures keep their own copy of `value`, so a row outlives the locals of `table`. A failed
  // read leaves the closure through `HX_ASSIGN` as its error, which the tests then print. The null
  // last member is an empty function, and the round-trip test skips the YAML step on it.
  return Row{std::move(name), std::move(golden), [value] { return base::to_json(value); },
             [](std::string_view text) -> Result<std::string> {
               HX_ASSIGN(T back, base::from_json<T>(text));
               return base::to_json(back);
             },
             nullptr};
}

template <class T>
Row row(std::string name, T value, std::string golden) {
  // `value` is copied here rather than moved, because the YAML closure below captures it again.
  Row r = json_row(std::move(name), value, std::move(golden));
  r.through_yaml = [value]() -> Result<std::string> {
    // The YAML text itself is not compared with anything. The record read from it is written as
    // JSON, so one golden text serves both forms and a field lost in YAML shows as a difference
    // there.
    HX_ASSIGN(T back, base::from_yaml<T>(base::to_yaml(value)));
    return base::to_json(back);
  };
  return r;
}

// A backend as answers list it: written by its answer writer, read back by
// the backends file's reader of the same keys.
Row backend_row(std::string name, config::Backend value, std::string golden) {
  // The answer is built as an `nlohmann::json` object, which keeps its keys sorted. The golden
  // texts of backends are therefore in alphabetical order, unlike those of the other records, and
  // a new key has to be put in at its sorted place.
  auto answer = [](const config::Backend& b) -> Result<std::string> {
    HX_ASSIGN(nlohmann::json v, config::backend_to_json(b));
    return v.dump();
  };
  // `write` returns a plain string, so an answer writer that fails gives "?", which matches no
  // golden text and fails the row.
  return Row{std::move(name), std::move(golden), [value, answer] { return answer(value).value_or("?"); },
             [answer](std::string_view text) -> Result<std::string> {
               HX_ASSIGN(config::Backend back, base::from_json<config::Backend>(text));
               return answer(back);
             },
             [value, answer]() -> Result<std::string> {
               HX_ASSIGN(config::Backend back, base::from_yaml<config::Backend>(base::to_yaml(value)));
               return answer(back);
             }};
}

// Built anew on each call, so the tests share no rows. To cover a new record, add a row here; both
// table tests then pick it up.
std::vector<Row> table() {
  const CloudKey key{"k1", "AAAA"};
  const ConsolePin pin{"https://cloud", {key}, "acme", 1700000000};

  // The pair covers a channel's optional parts both ways: without an owner and a test they are
  // written as null, and with them as a string and a nested object.
  notify::Channel never_tested{"c1", "slack", "ops", std::nullopt, {}, {}, "#ops", 10, std::nullopt};
  notify::Channel tested{"c2", "email", "mail", "ann", {{"to", "a@x"}}, {"password"}, "a@x", 11,
                         notify::LastTest{12, true, "250 ok"}};

  alarms::AlarmGroup bare{"disk.low", "home", "3% free", {"disk.low"}, alarms::Audience::operator_,
                          std::nullopt, std::nullopt, "alarm disk.low"};
  alarms::AlarmGroup tied{"check.red", "ci", "red", {"check.red", "x"}, alarms::Audience::developer,
                          uint64_t{5}, alarms::AlarmChange{"o/r", "fix"}, "change o/r fix"};

  // `branch` is set, yet the golden text has no such key, so the reread stall lacks it. The row
  // still holds because texts are compared, not records.
  TargetStall stall;
  stall.branch = "main";
  stall.doing = "judging";
  stall.counts = {"2 judging"};
  stall.for_secs = 900;
  stall.normal_secs = 300;
  TargetStall stall_first = stall;
  stall_first.first = "o/r#4";
  stall_first.causes = {StallCause{"red check", {"unit"}, {4, 7}}};

  // The members not set here (`created`, `regen_secs`, `timed_out`, `seen`, `infra`, `retry_at`)
  // keep their defaults, and the golden text lists them all the same: this record writes its empty
  // parts.
  conflicts::ConflictEntry settlement;
  settlement.head = "h";
  settlement.onto = "o";
  settlement.to = "main";
  settlement.attempt = conflicts::Failed{"boom"};
  settlement.files = {"a"};
  settlement.settled = {{"a", "ours"}};
  settlement.why = "w";
  settlement.since = 3;
  settlement.attempt_id = 2;


  // Shows which keys an answer carries for a backend that sets almost nothing. `host`, `size` and
  // `limits` appear as null, while others, such as `capacity` and `env`, are left out entirely.
  config::Backend bare_local;
  bare_local.workdir = "/w";
  // Every key that the answer may leave out is set, with the three file
  // keys that it never writes.
  config::Backend full;
  full.kind = config::Kind::ssh;
  full.host = "box";
  full.ssh_command = {"ssh", "-p2"};
  full.run_as = "ci";
  full.unsafe_same_user = true;
  full.workdir = "/w";
  full.capacity = 2;
  full.path = {"/opt/bin"};
  full.env = {{"A", "1"}};
  full.commands = {"make"};
  full.billing = config::Billing::sunk;
  full.lifecycle = config::Lifecycle::ephemeral;
  full.start_latency_secs = 30;
  full.limits = config::Limits{4, 10, true};
  // `key_file`, `cli` and `fetch_token_file` are the three that the answer never writes. The
  // `key_file` entries in the golden text belong to `cache` and `bundles`. As the YAML step is
  // also compared through the answer, this row cannot tell whether these three survive YAML.
  full.key_file = "/k";
  full.key_secret = "BOX_KEY";
  full.cli = "/cli";
  full.api_url = "https://api";
  full.fetch_token_file = "/t";
  full.binaries = {{"tool", config::Binary{"https://b", "ab", std::nullopt}}};
  full.max_cpu_pressure = 90;
  // One member is set and the golden text still lists the whole tuning, so a changed default in
  // `config::Tuning` changes this row too. The 2 is written as 2.0 because the member is a
  // floating-point number.
  config::Tuning control;
  control.cpu_prior = 2;
  full.control = control;
  full.cache = config::Cache{"s3://c", "eu", "/ck", {"k"}, {"target"}};
  full.bundles = config::Bundles{"s3://b", "auto", "/bk"};
  full.services = {{"db", config::Service{"pg_isready", "systemctl restart pg", 5}}};
  full.tools = {{"node", config::Tool{"node-20", "https://n", "NODE", "bin"}}};
  config::Task task;
  // The second command holds a real line break inside its quotes. JSON writes it as `\n`, and the
  // YAML form has to bring it back unchanged, without folding it into a space or splitting the
  // command.
  task.run = {"make", "echo 'a\nb'"};
  task.schedule = "0 3 * * *";
  // A false `continuous` is left out of the text.
  task.continuous = false;

  // Absent parts have two forms, and each row fixes which one its record uses: `issuer`, `owner`
  // and `since` are written as null, while an escalation's `waiting` and a stall's `first` vanish.
  // Variants differ too: an untried attempt is a bare string and the other attempts are objects
  // with one key, but an install claim puts its tag, `state`, among its own fields. Key order
  // counts, since texts are compared as strings: `ClaimClaimed{5, "ann"}` is written with `by`
  // before `at`, and the fix claims given as b, a come out as a, b.
  return {
      json_row("console link, no issuer", ConsoleLink{Ceiling::read, std::nullopt}, R"({"ceiling":"read","issuer":null})"),
      json_row("console link, cloud issuer", ConsoleLink{Ceiling::operate, Issuer{pin}},
          R"({"ceiling":"operate","issuer":{"kind":"cloud","iss":"https://cloud","keys":[{"kid":"k1","x":"AAAA"}],)"
          R"("org":"acme","fetched":1700000000}})"),
      row("console claims", std::vector<ConsoleClaim>{{"h", 9, "i", {}}, {"g", 8, "i", {key}}},
          R"([{"hash":"h","expires":9,"iss":"i","keys":[]},{"hash":"g","expires":8,"iss":"i","keys":[{"kid":"k1","x":"AAAA"}]}])"),
      row("no claims", std::vector<ConsoleClaim>{}, "[]"),
      row("pin", pin, R"({"iss":"https://cloud","keys":[{"kid":"k1","x":"AAAA"}],"org":"acme","fetched":1700000000})"),
      row("no overrides", Overrides{}, R"({"limits":[]})"),
      row("an override", Overrides{{Override{"github", "acme", "rest_per_hour", 900}}},
          R"({"limits":[{"provider":"github","account":"acme","kind":"rest_per_hour","value":900}]})"),
      row("standard limit", Standard{"rest_per_hour", 5000, "hour", "requests", std::nullopt, true, ""},
          R"({"kind":"rest_per_hour","value":5000,"per":"hour","unit":"requests","observe":null,"verified":true,"note":""})"),
      row("limit row from an override",
          EffectiveLimit{"github", "acme", "rest_per_hour", 900, "hour", "requests", PriceSource::override, false, "n"},
          R"({"provider":"github","account":"acme","kind":"rest_per_hour","value":900,"per":"hour","unit":"requests",)"
          R"("source":"override","verified":false,"note":"n"})"),
      row("channel never tested", never_tested,
          R"({"id":"c1","kind":"slack","name":"ops","owner":null,"fields":{},"sealed":[],"target":"#ops","at":10,"last_test":null})"),
      row("channel tested", tested,
          R"({"id":"c2","kind":"email","name":"mail","owner":"ann","fields":{"to":"a@x"},"sealed":["password"],)"
          R"("target":"a@x","at":11,"last_test":{"at":12,"ok":true,"why":"250 ok"}})"),
      row("alarm, no change or start", bare,
          R"({"name":"disk.low","subject":"home","detail":"3% free","names":["disk.low"],"audience":"operator",)"
          R"("since":null,"change":null,"group":"alarm disk.low"})"),
      row("alarm of a change", tied,
          R"({"name":"check.red","subject":"ci","detail":"red","names":["check.red","x"],"audience":"developer",)"
          R"("since":5,"change":{"repo":"o/r","branch":"fix"},"group":"change o/r fix"})"),
      json_row("stall without a first", stall,
          R"({"for_secs":900,"normal_secs":300,"doing":"judging","counts":["2 judging"],"causes":[]})"),
      json_row("stall with causes and a first", stall_first,
          R"({"for_secs":900,"normal_secs":300,"doing":"judging","counts":["2 judging"],)"
          R"("causes":[{"cause":"red check","checks":["unit"],"prs":[4,7]}],"first":"o/r#4"})"),
      row("escalation waiting for nothing", Tip{"o/r", "main", "abc", 7, {60, 120}, std::nullopt},
          R"({"repo":"o/r","branch":"main","sha":"abc","since":7,"gaps":[60,120]})"),
      row("escalation waiting", Tip{"o/r", "main", "abc", 7, {}, uint64_t{9}},
          R"({"repo":"o/r","branch":"main","sha":"abc","since":7,"gaps":[],"waiting":9})"),
      row("issue link", core::IssueRef{"o/r", 12}, R"({"repo":"o/r","number":12})"),
      row("issue comment", forge::IssueComment{"ann", "looks \"fine\"", 4}, R"({"author":"ann","body":"looks \"fine\"","at":4})"),
      row("peak", Peak{2.5, 6}, R"({"peak":2.5,"at":6})"),
      row("commit time", CommitTime{"abc", 6}, R"({"commit":"abc","at":6})"),
      row("mark state", MarkState::green, R"("green")"),
      json_row("attempt untried", conflicts::Attempt{conflicts::Untried{}}, R"("untried")"),
      json_row("attempt failed", conflicts::Attempt{conflicts::Failed{"boom"}}, R"({"failed":{"error":"boom"}})"),
      json_row("attempt resolved", conflicts::Attempt{conflicts::Resolved{"c", {"a", "b"}}},
          R"({"resolved":{"commit":"c","files":["a","b"]}})"),
      json_row("attempt real", conflicts::Attempt{conflicts::Real{{"a"}}}, R"({"real":{"files":["a"]}})"),
      json_row("settlement without an infra failure", settlement,
          R"({"head":"h","onto":"o","to":"main","attempt":{"failed":{"error":"boom"}},"files":["a"],"created":[],)"
          R"("regen_secs":0,"settled":[["a","ours"]],"why":"w","since":3,"timed_out":false,"attempt_id":2,"seen":0,)"
          R"("infra":null,"retry_at":0})"),
      row("fix claims", std::map<std::string, Declared>{{"b", {"unit", "ann", 5}}, {"a", {"lint", "bob", 6}}},
          R"({"a":{"check":"lint","by":"bob","at":6},"b":{"check":"unit","by":"ann","at":5}})"),
      json_row("install claim, fresh", Claim{}, R"({"state":"fresh"})"),
      json_row("install claim, unclaimed", Claim{ClaimUnclaimed{"abcd-efgh-ijkl"}}, R"({"state":"unclaimed","code":"abcd-efgh-ijkl"})"),
      json_row("install claim, claimed", Claim{ClaimClaimed{5, "ann"}}, R"({"state":"claimed","by":"ann","at":5})"),
      row("setup step", StepRecord{"done", 5, ""}, R"({"state":"done","at":5,"note":""})"),
      row("job purpose", JobServes::bisect, R"("bisect")"),
      row("update mode", core::UpdateMode::notify, R"("notify")"),
      backend_row("local backend with its workdir only", bare_local,
          R"({"billing":"per_minute","cache":null,"disk_gb":0.0,"disk_pause":80,"enabled":true,"host":null,"kind":"local",)"
          R"("lifecycle":"persistent","limits":null,"max_job_secs":0,"memory_gb":0.0,"min_billed_secs":0,"prefix":[],)"
          R"("price_per_min":0.0,"prices":{},"reference_price":0.0,"size":null,"slowness":1.0,"source":null,)"
          R"("start_latency_secs":null,"tools":{},"workdir":"/w"})"),
      backend_row("backend with every part", full,
          R"({"api_url":"https://api","billing":"sunk","binaries":{"tool":{"sha256":"ab","url":"https://b"}},)"
          R"("bundles":{"key_file":"/bk","region":"auto","url":"s3://b"},)"
          R"("cache":{"key_file":"/ck","keys":["k"],"paths":["target"],"region":"eu","url":"s3://c"},"capacity":2,)"
          R"("commands":["make"],"control":{"alpha":0.3,"cpu_prior":2.0,"d_filter_secs":2.0,"floor_secs":1.0,)"
          R"("kd":0.05,"kff":0.01,"ki":0.1,"kp":0.5,"margin":3.0,"memory_pressure_prior":10.0,"min_grant_share":0.5,)"
          R"("overcommit":1.5,"pressure_deadband":2.0,"pressure_setpoint":70.0,"setpoint_secs":null,"urgent_weight":8.0},)"
          R"("disk_gb":0.0,"disk_pause":80,"enabled":true,"env":{"A":"1"},"host":"box","key_secret":"BOX_KEY",)"
          R"("kind":"ssh","lifecycle":"ephemeral","limits":{"clock_hour":true,"concurrency":4,"creations_per_hour":10},)"
          R"("max_cpu_pressure":90.0,"max_job_secs":0,"memory_gb":0.0,"min_billed_secs":0,"path":["/opt/bin"],)"
          R"("prefix":[],"price_per_min":0.0,"prices":{},"reference_price":0.0,"run_as":"ci",)"
          R"("services":{"db":{"canary":"pg_isready","canary_secs":5,"restart":"systemctl restart pg"}},"size":null,)"
          R"("slowness":1.0,"source":null,"ssh_command":["ssh","-p2"],"start_latency_secs":30.0,)"
          R"("tools":{"node":{"env":"NODE","fetch":"https://n","key":"node-20","path":"bin"}},"unsafe_same_user":true,)"
          R"("workdir":"/w"})"),
      row("task with run and a schedule", task, R"({"run":["make","echo 'a\nb'"],"schedule":"0 3 * * *"})"),
  };
}

TEST(DaemonRecordForms, EachRecordWritesItsTextAndReadsBackThroughJsonAndYaml) {
  for (const Row& r : table()) {
    EXPECT_EQ(r.write(), r.golden) << r.name;
    // Reads the golden text, not what `write` gave, so a fault in the writer cannot hide one in
    // the reader. The assertion below ends the whole test, so rows after a refused one are not
    // checked in that run.
    auto again = r.reread(r.golden);
    ASSERT_TRUE(again) << r.name << ": " << again.error().to_string();
    EXPECT_EQ(*again, r.golden) << r.name;
    if (!r.through_yaml) continue;
    auto yaml = r.through_yaml();
    ASSERT_TRUE(yaml) << r.name << ": " << yaml.error().to_string();
    EXPECT_EQ(*yaml, r.golden) << r.name;
  }
}

// Every cut of every text, and a few texts of the wrong kind, are refused
// without a crash; none reads as a record.
TEST(DaemonRecordForms, CutGarbledAndMistypedTextsAreRefused) {
  for (const Row& r : table()) {
    // Starts at the empty text and stops one character short of the whole, so every proper prefix
    // is tried.
    for (size_t n = 0; n < r.golden.size(); ++n) {
      // A cut that ends a number early can still read ("9" of "90"), but the
      // whole text never reads back from a cut.
      auto cut = r.reread(r.golden.substr(0, n));
      if (cut) {
        EXPECT_NE(*cut, r.golden) << r.name << " cut at " << n;
      }
    }
    for (std::string_view bad : {"", "garbage", "{", "[1,", "\"\\u12", "{\"a\":}", "nul"})
      EXPECT_FALSE(r.reread(bad)) << r.name << " read " << bad;
    // A reader has to use up the whole text; a valid record followed by one more character is not
    // a record.
    EXPECT_FALSE(r.reread(r.golden + "x")) << r.name;
  }
}

TEST(DaemonRecordForms, ReadersRefuseWithTheirOwnMessages) {
  struct Case {
    std::string name;
    std::function<Result<std::string>(std::string_view)> reread;
    std::string text;
    std::string message;  // empty: the text reads
  };
  // Makes a reader for the type of `sample`. The value itself is not used, only its type through
  // `decltype`, so a default-made record is enough. The record is written again merely to give all
  // readers one result type; the test looks at success or the message and not at that text.
  auto reader = [](auto sample) {
    using T = decltype(sample);
    return [](std::string_view text) -> Result<std::string> {
      HX_ASSIGN(T v, base::from_json<T>(text));
      return base::to_json(v);
    };
  };
  // Cases worth knowing before a record is changed: an override refuses an unknown key, while a
  // standard limit and a channel pass over one. A pin may lack `fetched`, but a null there is
  // refused. Records also read from arrays by position, so a pin of three values reads without
  // `fetched` and one of two is too short, and a claimed claim is `by` then `at`, never the
  // reverse. The `state` tag may come last in an object. Reordering or adding fields changes what
  // such arrays mean.
  const std::vector<Case> cases = {
      {"issuer tag with a capital", reader(ConsoleLink{}),
       R"({"ceiling":"read","issuer":{"kind":"Cloud","iss":"i","keys":[],"org":"o"}})", "unknown variant `Cloud`, expected `cloud`"},
      {"issuer tag not a string", reader(ConsoleLink{}),
       R"({"ceiling":"read","issuer":{"kind":1,"iss":"i","keys":[],"org":"o"}})", "invalid type: integer `1`"},
      {"ceiling not a word", reader(ConsoleLink{}), R"({"ceiling":"write","issuer":null})", "unknown variant `write`"},
      {"pin without fetched", reader(ConsolePin{}), R"({"iss":"i","keys":[],"org":"o"})", ""},
      {"pin key without x", reader(ConsolePin{}), R"({"iss":"i","keys":[{"kid":"k1"}],"org":"o"})", "missing field `x`"},
      {"pin fetched null", reader(ConsolePin{}), R"({"iss":"i","keys":[],"org":"o","fetched":null})", "invalid type: null"},
      {"pin as a short array", reader(ConsolePin{}), R"(["i",[]])", "invalid length 2, expected struct Pin with 4 elements"},
      {"pin as an array without fetched", reader(ConsolePin{}), R"(["i",[],"o"])", ""},
      {"override with a misspelt key", reader(Overrides{}),
       R"({"limits":[{"provider":"p","acount":"a","kind":"k","value":1}]})",
       "unknown field `acount`, expected one of `provider`, `account`, `kind`, `value`"},
      {"standard with an extra key", reader(Standard{}),
       R"({"kind":"k","value":1,"per":"hour","unit":"jobs","comment":"x"})", ""},
      {"standard without unit", reader(Standard{}), R"({"kind":"k","value":1,"per":"hour"})", "missing field `unit`"},
      {"standard with kind twice", reader(Standard{}), R"({"kind":"k","kind":"k","value":1,"per":"h","unit":"j"})",
       "duplicate field `kind`"},
      {"channel with an unknown key", reader(notify::Channel{}),
       R"({"id":"c","kind":"slack","name":"n","owner":null,"fields":{},"sealed":[],"target":"t","at":1,"last_test":null,"label":"x"})",
       ""},
      {"mark state as an object", reader(MarkState{}), R"({"red":null})", ""},
      {"mark state unknown", reader(MarkState{}), R"("blue")", "unknown variant `blue`, expected one of `pending`, `green`, `red`"},
      {"fresh claim with a stray code", reader(Claim{}), R"({"code":"x","state":"fresh"})", ""},
      {"claim with its state last", reader(Claim{}), R"({"at":5,"by":"ann","state":"claimed"})", ""},
      {"claimed claim without by", reader(Claim{}), R"({"state":"claimed","at":5})", "missing field `by`"},
      {"claimed claim as an array, by then at", reader(Claim{}), R"(["claimed","ann",5])", ""},
      {"claimed claim as an array, at then by", reader(Claim{}), R"(["claimed",5,"ann"])", "invalid type: integer `5`"},
      {"claimed claim at a negative time", reader(Claim{}), R"({"state":"claimed","at":-5,"by":"a"})", "invalid value: integer `-5`"},
      {"claimed claim at a fraction", reader(Claim{}), R"({"state":"claimed","at":1.5,"by":"a"})", "invalid type: floating point `1.5`"},
      {"job purpose with a capital", reader(JobServes{}), R"("Bisect")", "unknown variant `Bisect`"},
      {"job purpose plural", reader(JobServes{}), R"("bisects")", "unknown variant `bisects`"},
      {"update mode with a capital", reader(core::UpdateMode{}), R"("Auto")", "unknown variant `Auto`"},
      {"attempt unknown", reader(conflicts::Attempt{}), R"({"gone":{}})", "unknown variant `gone`"},
      {"claims with a trailing comma", reader(std::vector<ConsoleClaim>{}),
       R"([{"hash":"h","expires":9,"iss":"i","keys":[]},])", "trailing comma"},
      {"claims without a separator", reader(std::vector<ConsoleClaim>{}),
       R"([{"hash":"h","expires":9,"iss":"i","keys":[]} {"hash":"h","expires":9,"iss":"i","keys":[]}])", "expected `,` or `]`"},
      {"third claim without iss", reader(std::vector<ConsoleClaim>{}),
       R"([{"hash":"h","expires":9,"iss":"i","keys":[]},{"hash":"h","expires":9,"iss":"i","keys":[]},{"hash":"h","expires":9,"keys":[]}])",
       "missing field `iss` at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto read = c.reread(c.text);
    if (c.message.empty()) {
      // The streamed part runs only when the expectation fails, so `error()` is not asked of a
      // read that succeeded.
      EXPECT_TRUE(read) << c.name << ": " << read.error().to_string();
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    // A part of the message is enough, so a case may leave out the position. The case that ends in
    // "column 1" matches any column that begins with 1: the third claim there closes at column
    // 125, which would match.
    EXPECT_TRUE(read.error().to_string().contains(c.message)) << c.name << ": " << read.error().to_string();
  }
}

TEST(DaemonRecordForms, AHookEntryNamesOneSinkBesideItsOtherKeys) {
  struct Case {
    std::string name;
    std::string entry;
    std::string message;  // empty: reads
    // Which sink the entry must end up with, for a case that reads: true for the plugin, false for
    // the webhook.
    bool plugin = false;
  };
  // Each entry is pasted in after four spaces, so its further lines carry four spaces of their own
  // to stay in the same map. Where both sinks are given, the entry reads and the plugin is the one
  // kept; a key that a sink does not know is refused by name.
  const std::vector<Case> cases = {
      {"webhook with url", "events: [move.green]\n    webhook: {url: 'https://h.example/x'}", ""},
      {"plugin first, webhook after", "events: [move.green]\n    plugin: {path: /opt/p}\n    webhook: {url: 'https://h'}", "", true},
      {"plugin with timeout", "events: [move.green]\n    plugin: {path: /opt/p, timeout: 5}", "not `timeout`"},
      {"no sink", "events: [move.green]", "delivers nowhere"},
      {"webhook without url", "events: [move.green]\n    webhook: {}", "has no `url`"},
      {"webhook url a number", "events: [move.green]\n    webhook: {url: 5}", "is a text, not integer `5`"},
      {"events twice", "events: [move.green]\n    events: [move.red]\n    webhook: {url: 'https://h'}",
       "hooks.h: duplicate entry with key \"events\" at line 3 column 5"},
      {"repos twice", "events: [move.green]\n    repos: [a/b]\n    repos: []\n    webhook: {url: 'https://h'}",
       "duplicate entry with key \"repos\""},
      {"webhook with a second key", "events: [move.green]\n    webhook: {url: 'https://h', token: x}", "not `token`"},
  };
  for (const Case& c : cases) {
    auto read = hooks::parse_hooks_file("hooks:\n  h:\n    " + c.entry + "\n");
    if (c.message.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
      EXPECT_EQ(std::holds_alternative<hooks::PluginSink>(read->hooks.at("h").sink), c.plugin) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().to_string().contains(c.message)) << c.name << ": " << read.error().to_string();
  }
}

// The file's own shape: nothing under `hooks` is no hooks; any key given
// twice (`hooks`, a hook's name, a hook's own key) is refused by the YAML
// reader; a text of comments alone holds no document.
TEST(DaemonRecordForms, AHooksFileHoldsOneMapOfHooksByName) {
  // The key is there with a null value, which reads as an empty map. A hook's name with a null
  // value is refused in the loop below.
  auto none = hooks::parse_hooks_file("hooks:\n");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->hooks.empty());
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"hooks: {}\nhooks: {}\n", "duplicate entry with key \"hooks\""},
           {"hooks:\n  h: {events: [move.green], webhook: {url: 'https://a'}}\n"
            "  h: {events: [move.red], plugin: {path: /opt/p}}\n",
            "duplicate entry with key \"h\""},
           {"# none yet\n", "EOF while parsing a value"},
           {"hooks:\n  h:\n", "hook `h` is a map of `events`"}}) {
    auto read = hooks::parse_hooks_file(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().to_string().contains(message)) << read.error().to_string();
  }
  // The star is quoted because a bare `*` starts an alias in YAML. A hook that leaves out `repos`
  // reads with an empty list, not an error.
  auto every_repo = hooks::parse_hooks_file("hooks:\n  h: {events: ['*'], webhook: {url: 'https://a'}}\n");
  ASSERT_TRUE(every_repo) << every_repo.error().to_string();
  EXPECT_TRUE(every_repo->hooks.at("h").repos.empty());
}

// JSON has no infinity, so the writer puts null, and the reader turns null into NaN. The round
// trip thus keeps that the peak is not a finite number but loses which one it was. `isnan` is
// needed because NaN equals nothing, itself included.
TEST(DaemonRecordForms, APeakThatIsNotFiniteIsWrittenAsNull) {
  EXPECT_EQ(base::to_json(Peak{std::numeric_limits<double>::infinity(), 6}), R"({"peak":null,"at":6})");
  auto back = base::from_json<Peak>(R"({"peak":null,"at":6})");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(std::isnan(back->peak));
}

TEST(DaemonRecordForms, TheTasksFileLeavesOutWhatIsEmptyAndQuotesWhatWouldReadOtherwise) {
  config::Task task;
  task.run = {"make\nmore"};
  // Three strings that YAML would read as a boolean, a number and a null if written bare. They
  // come back equal only if the writer quotes them.
  task.env = {{"T", config::Env{std::string("true")}}, {"N", config::Env{std::string("123")}}, {"Z", config::Env{std::string("null")}}};
  config::ForgeBudget budget;
  budget.secret = "s";
  budget.api = "https://api.github.com";
  task.forge_budget = budget;
  config::Task other;
  other.run = {"x"};
  // The tasks are given as b, a, and the text must list a first, so the file's order does not
  // depend on the caller's.
  const std::string text = config::write_tasks_file({{"b", task}, {"a", other}});
  EXPECT_FALSE(text.contains("continuous")) << text;
  EXPECT_FALSE(text.contains("requires")) << text;
  EXPECT_FALSE(text.contains("pool")) << text;
  EXPECT_LT(text.find("  a:"), text.find("  b:")) << text;
  auto back = config::parse_tasks_file(text);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << text;
  EXPECT_EQ(back->at("b").env, task.env);
  EXPECT_EQ(back->at("b").run, task.run);
  // Comparing the JSON of the whole task also covers the members not compared above, such as the
  // forge budget.
  EXPECT_EQ(base::to_json(back->at("b")), base::to_json(task));
  EXPECT_EQ(config::write_tasks_file({}), config::write_tasks_file({}));
  // A file without tasks must still be a text that the parser takes.
  EXPECT_TRUE(config::parse_tasks_file(config::write_tasks_file({})));
}

}  // namespace halvorix::daemon::record_forms_test
