// Every record form in the table is read from its golden JSON text and
// written back byte for byte, read from the same text as YAML, and written as
// YAML and read back; and every reader refuses a cut file, garbage, a value of
// the wrong type, a missing required key and a key given twice with its own
// message, without crashing.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_json.hpp"
#include "base/yaml_read.hpp"
#include "core/issue_work.hpp"
#include "core/per_test.hpp"
#include "core/work_records.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/touch_record.hpp"
#include "config/tasks.hpp"
#include "core/move_views.hpp"
#include "daemon/accounts.hpp"
#include "daemon/pull/host_records.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "daemon/registry.hpp"
#include "daemon/sign_in_links.hpp"
#include "daemon/tasks/task_runs.hpp"
#include "daemon/web/ui_setup.hpp"
#include "zazo/identity.hpp"
#include "seam/notice.hpp"

namespace halvorix::daemon::record_forms_table_test {
namespace {

using ::testing::HasSubstr;
using Round = std::function<Result<std::string>(std::string_view)>;

struct Form {
  std::string name;      // the record's name in reader errors
  std::string golden;    // compact JSON, keys in declared order
  std::string required;  // a key the reader requires
  size_t keys = 0;       // how many keys the record has
  Round json;            // read JSON, write compact JSON
  Round yaml;            // read YAML, write compact JSON
  Round yaml_written;    // read JSON, write YAML, read that, write compact JSON
};

template <class T>
Form form(std::string name, std::string golden, std::string required) {
  Form f{std::move(name), std::move(golden), std::move(required), base::shape_size<T>(), {}, {}, {}};
  f.json = [](std::string_view text) -> Result<std::string> {
    HX_ASSIGN(T v, base::from_json<T>(text));
    return base::to_json(v);
  };
  f.yaml = [](std::string_view text) -> Result<std::string> {
    HX_ASSIGN(T v, base::from_yaml<T>(text));
    return base::to_json(v);
  };
  f.yaml_written = [](std::string_view text) -> Result<std::string> {
    HX_ASSIGN(T v, base::from_json<T>(text));
    const std::string yaml = base::to_yaml(v);
    HX_ASSIGN(T back, base::from_yaml<T>(yaml));
    return base::to_json(back);
  };
  return f;
}

// A record kept in JSON alone: no YAML form to carry it through.
template <class T>
Form json_form(std::string name, std::string golden, std::string required) {
  Form f{std::move(name), std::move(golden), std::move(required), base::shape_size<T>(), {}, {}, {}};
  f.json = [](std::string_view text) -> Result<std::string> {
    HX_ASSIGN(T v, base::from_json<T>(text));
    return base::to_json(v);
  };
  return f;
}

const std::string kAffected =
    R"({"tenant":"acme","repo":"acme/app","from":"fix","head":"abc","change":7,"owner":null,"attempts":1,)"
    R"("keys":["k1"],"at":90})";
const std::string kSpan = R"({"path":"src/a.rs","hunks":[[1,4],[10,2]]})";
const std::string kStep = R"({"step":"push to live","state":"waiting","detail":"waits on the train","secs":0})";
const std::string kReport =
    R"({"cpus":8,"memory":16000,"memory_free":4000,"pressure":0.5,"running":1,"uid":1000,"draining":false,)"
    R"("why":"busy","os":"linux","arch":"x86_64","version":"0.4.1"})";
const std::string kBisect = R"({"from":1,"to":3,"of":4,"probes":2})";
const std::string kPrefix =
    R"({"n":2,"commit":"c2","cars":["7#h7","8#h8"],"verdict":"green","rebuild":["git fetch origin h8","git merge h8"],)"
    R"("published":"refs/halvorix/train/main/2"})";

std::vector<Form> forms() {
  return {
      form<tripwire::Incident>(
          "Incident",
          R"({"backend":"acme/box","display":"box","since":100,"sigs":["oom"],"n":3,"window":600,"affected":[)" +
              kAffected +
              R"(],"canary_after":160,"canary_fails":0,"canary_since":null,"cleared":null,"cleared_by":null,)"
              R"("settled":[]})",
          "settled"),
      form<tripwire::Affected>("Affected", kAffected, "attempts"),
      form<tripwire::Change>("Change", R"({"backend":"acme/box","at":50,"summary":["cpus 2 to 4"],"verdicts":{"acme":[3,1]}})",
                             "verdicts"),
      form<Breaker>("Breaker",
                    R"({"faults":2,"last":["ssh: refused"],"since":10,"wait":60,"next_try":70,"trial":0,"trial_pid":0,)"
                    R"("healed":0,"healed_why":""})",
                    "next_try"),
      form<Span>("Span", kSpan, "hunks"),
      form<Touch>("Touch",
                  R"({"repo":"acme/app","from":"fix","to":"main","tip":"t1","head":"h1","merge":"m1","title":"Fix it",)"
                  R"("files":[)" + kSpan + R"(],"at":5})",
                  "merge"),
      form<FlakeSeen>("Seen", R"({"at":3,"repo":"acme/app","head":"abc","flaked":true})", "flaked"),
      form<core::Test>("Test", R"({"name":"t::a","status":"fail","secs":1.5})", "status"),
      form<core::IssueRef>("IssueLink", R"({"repo":"acme/app","number":4})", "number"),
      form<core::IssueWork>(
          "IssueWork",
          R"({"repo":"acme/app","number":12,"title":"Crash","url":"https://forge/acme/app/issues/12","body":"boom",)"
          R"("author":"ann","labels":["bug"],"opened":100,"blocked_by":[{"repo":"acme/app","number":4}],"at":200,)"
          R"("claimed_by":null,"claimed_at":null})",
          "url"),
      form<MoveApproval>("Approval", R"({"repo":"acme/app","from":"fix","head":"abc","by":"ann","at":9,"rights":true})",
                         "by"),
      form<Rejection>("Rejection", R"({"repo":"acme/app","from":"fix","head":"abc","by":"ann","at":9,"note":"not yet"})",
                      "note"),
      form<core::Agreement>(
          "Agreement",
          R"({"repo":"acme/app","number":3,"from":"fix","to":"main","head":"h","ours":true,"theirs":false,)"
          R"("our_reds":[],"their_reds":["t1"],"secs":40,"backend":"local","engine":"e1","at":7,"cause":"flaky"})",
          "their_reds"),
      form<StepRun>("StepRun", kStep, "detail"),
      form<Landing>("Landing",
                    R"({"repo":"acme/app","to":"main","tip":"t","done":false,"waiting":true,"running":false,)"
                    R"("attempts":1,"at":5,"seen":4,"secs":0,"steps":[)" + kStep + "]}",
                    "steps"),
      form<seam::Notice>("Notice",
                         R"({"event":"landed","tenant":"acme","repo":null,"title":"Landed","body":"fix is in",)"
                         R"("url":null,"data":{"a":[2,{"b":null}],"z":1}})",
                         "title"),
      form<Ui>("Ui", R"({"reach":"lan","port":8443,"cert":"hostname","host":"ci.example"})", "cert"),
      form<Eta>("Eta", R"({"position":2,"of":5,"start":100,"verdict":400})", "of"),
      form<Batch>("Batch", R"({"id":"b1","position":1,"size":3,"in_flight":true})", "in_flight"),
      form<Bisect>("Bisect", kBisect, "probes"),
      form<Wait>("Wait",
                 R"({"phase":"queued","on":"train","detail":"behind 2","position":3,"of":4,"with":[7],"unit":"u1",)"
                 R"("unit_state":"judging","eta":500,"sizes":["small"],"failing":["unit"],"eta_secs":60,)"
                 R"("failed":["t1"],"standing":["t2"],"suspects":[7,8],"culprit":8,"bisect":)" + kBisect +
                     R"(,"approval":null})",
                 "detail"),
      form<core::TrainPrefix>("Prefix", kPrefix, "verdict"),
      form<core::Recipe>("Recipe", R"({"commit":"c2","to":"main","onto":"o1","cars":["7#h7"],"rebuild":["git merge h7"]})",
                         "onto"),
      json_form<Account>("Entry",
                    R"({"name":"ann","hash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA","scopes":["read","operate"],)"
                    R"("created":5,"email":"ann@example.com","verified":true,"split":false})",
                    "scopes"),
      form<Link>("Link", R"({"hash":"9f86d081","kind":"verify","name":"ann","expires":9})", "expires"),
      form<zazo::Identity>("Identity", R"({"name":"Judge","email":"judge@example.com"})", "email"),
      form<Retired>("Retired", R"({"branch":"old","tip":"t1","targets":["main","next"],"at":4})", "targets"),
      form<config::ForgeBudget>("ForgeBudget", R"({"secret":"gh","api":"https://api.github.com","pool":"p","min":5})",
                                "api"),
      form<JoinToken>("JoinToken",
                      R"({"id":"jt_1","hash":"9f86","created":1,"expires":2,"uses":3,"used":1,"labels":{"pool":"a"},)"
                      R"("tenant":"acme","cidrs":["10.0.0.0/8"],"approve":true,"revoked":5,"by":"ann"})",
                      "uses"),
      form<Joining>("Joining", R"({"token":"hvj_1","name":"box","key":"AAAA","workdir":"/w","labels":{"a":"b"},"facts":)" +
                                   kReport + "}",
                    "workdir"),
      form<Host>("Host",
                 R"({"id":"h_1","name":"box","key":"AAAA","tenant":"acme","labels":{},"reported":{"gpu":"none"},)"
                 R"("joined":3,"token":"jt_1","state":"paused","workdir":"/w","address":"10.0.0.2","facts":)" +
                     kReport + R"(,"last_seen":9,"capacity":2})",
                 "joined"),
      json_form<Run>("Run",
                     R"({"id":"r1","task":"nightly","argv":["--all"],"requires":["linux"],"priority":"high",)"
                     R"("state":"done","why":"exit 3","said":"red","outcome":"failed","code":-3,"by":"ann","asked":1,)"
                     R"("started":2,"ended":9,"backend":"here","lease":{"id":"acme/run-r1","dir":"/w/r1"},"budget":600,)"
                     R"("until":700,"deadline":700,"attempts":1,"cpu":{"cpus":2,"weight":1.5,"held":"slot"},"daemon":42,)"
                     R"("engine":"0.4.1","spec":{"run":["make"]},"minutes":1,"cost":3})",
                     "spec"),
      form<config::Source>("Source", R"({"repo":"https://forge/acme/tools.git","rev":"0123abcd"})", "rev"),
  };
}

// The golden text with its first member given twice.
std::string first_member_twice(const std::string& golden) {
  const auto v = nlohmann::ordered_json::parse(golden);
  const auto first = v.begin();
  return "{" + nlohmann::json(first.key()).dump() + ":" + first.value().dump() + "," + golden.substr(1);
}

std::string without(const std::string& golden, const std::string& key) {
  auto v = nlohmann::ordered_json::parse(golden);
  v.erase(key);
  return v.dump();
}

TEST(RecordFormsTable, GoldenTextsRoundTripThroughJsonAndYaml) {
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name);
    auto json = f.json(f.golden);
    ASSERT_TRUE(json) << json.error().to_string();
    EXPECT_EQ(*json, f.golden);
    if (f.yaml) {
      auto yaml = f.yaml(f.golden);
      ASSERT_TRUE(yaml) << yaml.error().to_string();
      EXPECT_EQ(*yaml, f.golden);
    }
    // With every key written, the array of the values in declared order
    // reads the same.
    const auto object = nlohmann::ordered_json::parse(f.golden);
    if (object.size() == f.keys) {
      nlohmann::ordered_json values = nlohmann::ordered_json::array();
      for (const auto& [k, v] : object.items()) values.push_back(v);
      auto array = f.json(values.dump());
      ASSERT_TRUE(array) << array.error().to_string();
      EXPECT_EQ(*array, f.golden);
    }
    if (f.yaml_written) {
      auto written = f.yaml_written(f.golden);
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(*written, f.golden);
    }
  }
}

TEST(RecordFormsTable, ReadersRefuseBadTextsWithTheirMessages) {
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name);
    for (size_t n = 0; n < f.golden.size(); ++n) {
      auto cut = f.json(std::string_view(f.golden).substr(0, n));
      ASSERT_FALSE(cut) << "cut at " << n;
      EXPECT_THAT(cut.error().to_string(), HasSubstr("EOF while parsing")) << "cut at " << n;
      if (f.yaml) {
        EXPECT_FALSE(f.yaml(std::string_view(f.golden).substr(0, n))) << "YAML cut at " << n;
      }
    }
    for (const std::string& garbage : std::vector<std::string>{"\x01\xff", "{]", "{\"a\" 1}", "nul", "[1,2", f.golden + "x"})
      EXPECT_FALSE(f.json(garbage)) << garbage;

    auto wrong = f.json(R"("x")");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().to_string(), HasSubstr("invalid type: string \"x\", expected struct " + f.name));
    auto number = f.json("12");
    ASSERT_FALSE(number);
    EXPECT_THAT(number.error().to_string(), HasSubstr("invalid type: integer `12`, expected struct " + f.name));

    auto missing = f.json(without(f.golden, f.required));
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().to_string(), HasSubstr("missing field `" + f.required + "`"));
    if (f.yaml) {
      auto missing_yaml = f.yaml(without(f.golden, f.required));
      ASSERT_FALSE(missing_yaml);
      EXPECT_THAT(missing_yaml.error().to_string(), HasSubstr("missing field `" + f.required + "`"));
    }

    const std::string twice = first_member_twice(f.golden);
    auto dup = f.json(twice);
    ASSERT_FALSE(dup);
    const std::string first_key = nlohmann::ordered_json::parse(f.golden).begin().key();
    EXPECT_THAT(dup.error().to_string(), HasSubstr("duplicate field `" + first_key + "`"));
  }
}

// Keys the readers may go without, and what they read as.
TEST(RecordFormsTable, OptionalKeysReadAsTheirDefaults) {
  struct Case {
    Round read;
    std::string text, written;
  };
  const std::vector<Form> all = forms();
  auto round = [&](const std::string& name) {
    for (const Form& f : all)
      if (f.name == name) return f.json;
    return Round{};
  };
  const Case cases[] = {
      // A title missing on read is empty.
      {round("Touch"), R"({"repo":"r","from":"f","to":"t","tip":"a","head":"b","merge":"c","files":[],"at":1})",
       R"({"repo":"r","from":"f","to":"t","tip":"a","head":"b","merge":"c","title":"","files":[],"at":1})"},
      // Absent and null optionals alike read as none and are written as null.
      {round("Affected"), R"({"tenant":"t","repo":"r","from":"f","head":"h","attempts":0,"keys":[],"at":0})",
       R"({"tenant":"t","repo":"r","from":"f","head":"h","change":null,"owner":null,"attempts":0,"keys":[],"at":0})"},
      // An issue without body, author and labels reads them empty.
      {round("IssueWork"), R"({"repo":"r","number":1,"title":"t","url":"u","opened":1,"at":2})",
       R"({"repo":"r","number":1,"title":"t","url":"u","body":"","author":"","labels":[],"opened":1,"at":2,)"
       R"("claimed_by":null,"claimed_at":null})"},
      // Unknown keys are skipped.
      {round("Span"), R"({"path":"p","hunks":[],"extra":{"x":[1]}})", R"({"path":"p","hunks":[]})"},
      // A test without a time has no `secs`.
      {round("Test"), R"({"name":"t","status":"pass","secs":null})", R"({"name":"t","status":"pass"})"},
      // A wait with no sizes, failing checks or seconds has 15 keys, its
      // unknown values null.
      {round("Wait"), R"({"on":"train","detail":"d"})",
       R"({"phase":"","on":"train","detail":"d","position":null,"of":null,"with":[],"unit":null,"unit_state":null,)"
       R"("eta":null,"failed":[],"standing":[],"suspects":[],"culprit":null,"bisect":null,"approval":null})"},
      // A bisection without its range reads it as 0 to 0.
      {round("Bisect"), R"({"of":4,"probes":1})", R"({"from":0,"to":0,"of":4,"probes":1})"},
      // A prefix not yet published has no `published`.
      {round("Prefix"), R"({"n":1,"commit":"c","cars":[],"verdict":"judging","rebuild":[],"published":null})",
       R"({"n":1,"commit":"c","cars":[],"verdict":"judging","rebuild":[]})"},
      // An account without an address, `verified` or `split`: no `email`, verified and not split.
      {round("Entry"), R"({"name":"a","hash":"h","scopes":[],"created":1})",
       R"({"name":"a","hash":"h","scopes":[],"created":1,"verified":true,"split":false})"},
      // A join token with no tenant, ranges or revocation leaves them out;
      // its labels and `by` are still written.
      {round("JoinToken"), R"({"id":"j","hash":"h","created":1,"expires":2,"uses":1,"used":0})",
       R"({"id":"j","hash":"h","created":1,"expires":2,"uses":1,"used":0,"labels":{},"approve":false,"by":""})"},
      // A host file without state, address, last_seen, reported or facts is
      // an active host seen at 0 that reported nothing; its report has no `why`.
      {round("Host"), R"({"id":"h","name":"n","key":"k","joined":1,"token":"t","workdir":"/w"})",
       R"({"id":"h","name":"n","key":"k","labels":{},"reported":{},"joined":1,"token":"t","state":"active",)"
       R"("workdir":"/w","address":"","facts":{"cpus":0,"memory":0,"memory_free":0,"pressure":0.0,"running":0,)"
       R"("uid":null,"draining":false,"os":"","arch":"","version":""},"last_seen":0})"},
      // A state word may come as a one-key object.
      {round("Host"), R"({"id":"h","name":"n","key":"k","joined":1,"token":"t","workdir":"/w","state":{"draining":null}})",
       R"({"id":"h","name":"n","key":"k","labels":{},"reported":{},"joined":1,"token":"t","state":"draining",)"
       R"("workdir":"/w","address":"","facts":{"cpus":0,"memory":0,"memory_free":0,"pressure":0.0,"running":0,)"
       R"("uid":null,"draining":false,"os":"","arch":"","version":""},"last_seen":0})"},
      // The UI on an IP certificate with no host has three keys; port 0 is
      // a record (only the setup op refuses it); a word may be a one-key
      // object; the array form may leave off the last three values.
      {round("Ui"), R"({"reach":{"lan":null},"port":0,"cert":"ip"})", R"({"reach":"lan","port":0,"cert":"ip"})"},
      {round("Ui"), R"(["link",8443,"files",null,"/c.pem"])",
       R"({"reach":"link","port":8443,"cert":"files","cert_file":"/c.pem"})"},
      {round("Ui"), R"(["lan",8443,"ip"])", R"({"reach":"lan","port":8443,"cert":"ip"})"},
      // The files are the op's to require, not the reader's; a key it does
      // not know is skipped.
      {round("Ui"), R"({"reach":"lan","port":8443,"cert":"files","cert_file":null,"theme":"dark"})",
       R"({"reach":"lan","port":8443,"cert":"files"})"},
      // A waiting run never started, without `why`, `requires`, `deadline`,
      // `attempts`, `minutes` or `cost`, reads them empty or 0 and writes
      // none of its unset optionals; an exit code of 0 is written.
      {round("Run"),
       R"({"id":"r","task":"t","argv":[],"priority":"normal","state":"waiting","by":"b","asked":1,"daemon":2,)"
       R"("engine":"e","spec":{"run":["x"]}})",
       R"({"id":"r","task":"t","argv":[],"requires":[],"priority":"normal","state":"waiting","why":"","by":"b",)"
       R"("asked":1,"deadline":0,"attempts":0,"daemon":2,"engine":"e","spec":{"run":["x"]},"minutes":0,"cost":0})"},
      {round("Run"),
       R"({"id":"r","task":"t","argv":[],"priority":"idle","state":"done","outcome":"ok","code":0,"by":"b","asked":1,)"
       R"("daemon":2,"engine":"e","spec":{"run":["x"]}})",
       R"({"id":"r","task":"t","argv":[],"requires":[],"priority":"idle","state":"done","why":"","outcome":"ok",)"
       R"("code":0,"by":"b","asked":1,"deadline":0,"attempts":0,"daemon":2,"engine":"e","spec":{"run":["x"]},)"
       R"("minutes":0,"cost":0})"},
      // A budget with no pool or minimum has the two keys alone.
      {round("ForgeBudget"), R"({"secret":"s","api":"a"})", R"({"secret":"s","api":"a"})"},
  };
  for (const Case& c : cases) {
    auto got = c.read(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.written);
  }
  auto state = round("Host")(R"({"id":"h","name":"n","key":"k","joined":1,"token":"t","workdir":"/w","state":"gone"})");
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error().to_string(),
              HasSubstr("unknown variant `gone`, expected one of `active`, `pending`, `paused`, `draining`"));
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"(["lan",1,"ip",null,null,null,null])", "invalid length 7, expected fewer elements in array"},
           {R"(["lan",1])", "invalid length 2, expected struct Ui with 6 elements"},
           {R"({"reach":5,"port":1,"cert":"ip"})", "invalid type: integer `5`, expected string or map"},
           {R"({"reach":"lan","port":70000,"cert":"ip"})", "invalid value: integer `70000`, expected u16"},
           {R"({"reach":"lan","port":-1,"cert":"ip"})", "invalid value: integer `-1`, expected u16"},
           {R"({"reach":"lan","port":"8443","cert":"ip"})", "invalid type: string \"8443\", expected u16"},
           {R"({"reach":"LAN","port":8443,"cert":"ip"})", "unknown variant `LAN`, expected one of `lan`, `localhost`, `link`"},
           // The first missing field is named, though `cert` is missing too.
           {R"({"port":8443})", "missing field `reach`"}}) {
    // `setup.json`'s `ui` is read from its JSON value.
    auto ui = base::from_json_value<Ui>(nlohmann::json::parse(text));
    ASSERT_FALSE(ui) << text;
    EXPECT_THAT(ui.error().to_string(), HasSubstr(message)) << text;
  }
  const std::string run_head = R"({"id":"r","task":"t","argv":[],"by":"b","asked":1,"daemon":2,"engine":"e",)"
                               R"("spec":{"run":["x"]},)";
  for (const auto& [tail, message] : std::vector<std::pair<std::string, std::string>>{
           {R"("priority":"normal","state":"finished"})",
            "unknown variant `finished`, expected one of `waiting`, `running`, `done`"},
           {R"("priority":"urgent","state":"done"})", "unknown variant `urgent`, expected one of `idle`, `normal`, `high`"},
           {R"("priority":"normal","state":"done","outcome":"lost"})",
            "unknown variant `lost`, expected one of `ok`, `failed`, `infra`, `cancelled`"}}) {
    auto run = round("Run")(run_head + tail);
    ASSERT_FALSE(run) << tail;
    EXPECT_THAT(run.error().to_string(), HasSubstr(message)) << tail;
  }
  // A word outside its set refuses the record.
  auto word = round("Ui")(R"({"reach":"wan","port":1,"cert":"ip"})");
  ASSERT_FALSE(word);
  EXPECT_THAT(word.error().to_string(), HasSubstr("unknown variant `wan`, expected one of `lan`, `localhost`, `link`"));
}

}  // namespace
}  // namespace halvorix::daemon::record_forms_table_test
