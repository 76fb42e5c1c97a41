// The daemon's records through their JSON and YAML forms: a table of golden
// texts that read back to the same record and write out byte for byte again,
// and of broken texts each reader refuses in its own words. Every cut of a
// golden text is refused too (never read as a shorter record, never a crash).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"
#include "config/backend_parts.hpp"
#include "core/booking.hpp"
#include "core/usage_parts.hpp"
#include "core/usage_record.hpp"
#include "daemon/daemon_utils.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/run_facts.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/pass/loop_report.hpp"
#include "exec/fair_view.hpp"
#include "exec/remote/host_wire.hpp"
#include "daemon/service/booking/trigger_records.hpp"
#include "core/usage_words.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/landed/landing.hpp"

namespace halvorix::daemon::trigger_record_forms_test {
namespace {

// Checks how records turn into text or JSON values and back, and what readers do with fields that
// are absent, unknown or malformed. Golden rows hide the record type behind a function, so one
// loop can run different types; the refusal tables do the same by reducing each reader's result to
// a Status through this helper. Later tests call the writers directly and compare exact text, key
// order or single fields. Most input is either a literal or a valid record with one part changed,
// so that a failure points at that part.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return ok();
}

// What one row checks of one golden text: its record read, written again,
// sent through YAML (records kept in YAML or JSON alike), and every cut of it refused.
struct GoldenRow {
  std::string name;
  std::string golden;
  // The record type lives only inside this function, which is what lets rows of different types
  // sit in one vector. It takes the text as an argument and captures nothing.
  std::function<void(const std::string&)> check;
};

// Yaml false: a record kept only as JSON (the registry's files), whose
// parts have JSON forms of their own.
template <class T, bool Yaml = true>
GoldenRow golden_row(std::string name, std::string golden) {
  // A failed ASSERT returns from this lambda alone, so the remaining rows still run. The lambda
  // must return void for ASSERT to compile.
  auto check = [](const std::string& text) {
    auto read = base::from_json<T>(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(base::to_json(*read), text);
    // With Yaml false this block is not instantiated, so the type needs neither a YAML form nor an
    // equality operator here. The YAML text itself is not pinned; only the record read back from
    // it is compared.
    if constexpr (Yaml) {
      const std::string yaml = base::to_yaml(*read);
      auto back = base::from_yaml<T>(yaml);
      ASSERT_TRUE(back) << back.error().to_string() << "\n" << yaml;
      EXPECT_TRUE(*back == *read) << yaml;
    }
    // Runs from the empty text up to one byte short of the whole. This holds because each golden
    // text ends in the bracket or brace that closes it; a bare number would break it, since "12"
    // cut to "1" is still valid JSON.
    for (size_t n = 0; n < text.size(); ++n)
      EXPECT_FALSE(base::from_json<T>(text.substr(0, n))) << "read a cut of " << n << " bytes";
  };
  return {std::move(name), std::move(golden), check};
}

TEST(TriggerRecordForms, GoldenTextsRoundTripThroughJsonAndYaml) {
  // A golden text must match the writer exactly: compact, fields in the record's order, map keys
  // sorted. It must also follow each field's own rule for absence: the waiting landing step simply
  // has no "said", while an unknown "tags_known" is spelled out as null.
  const std::vector<GoldenRow> rows = {
      golden_row<EventRun>(
          "event run",
          R"({"repo":"acme/w","file":"nightly","to":"main","event":"schedule 0 3 * * *","sha":"abc","state":"red",)"
          R"("blocks":true,"checks":[["lint","green"],["test","red"]],"reds":["test"],"why":"a \"red\"\n",)"
          R"("backend":"local","at":1700000000,"secs":42})"),
      golden_row<EventRun>("event run, nothing checked",
                           R"({"repo":"r","file":"f","to":"t","event":"push","sha":"s","state":"running",)"
                           R"("blocks":false,"checks":[],"reds":[],"why":"","backend":"","at":0,"secs":0})"),
      golden_row<Seen>("seen",
                       R"({"repo":"acme/w","looked":12,"tips":{"dev":"d1","main":"m1"},"tags":{"v1":"t1"},)"
                       R"("tags_known":true,"upstream":{"up/x@refs/heads/main":"u1"},"froms":["dev","main"],)"
                       R"("landed":{"main":["c1","c2"]}})"),
      golden_row<Seen>("seen, empty", R"({"repo":"","looked":0,"tips":{},"tags":{},"tags_known":null,)"
                                      R"("upstream":{},"froms":[],"landed":{}})"),
      golden_row<std::vector<Fire>>(
          "fires", R"([{"file":"rel","cfg":"main","to":"main","kind":"tag","arg":"v1.2","sha":"abc"},)"
                   R"({"file":"ci","cfg":"dev","to":"dev","kind":"push","arg":"","sha":"def"}])"),
      golden_row<Landing>("landing",
                          R"({"repo":"acme/w","to":"main","tip":"abc","done":false,"waiting":true,"running":false,)"
                          R"("attempts":2,"at":10,"seen":9,"secs":3,"steps":[{"step":"deploy","state":"red",)"
                          R"("detail":"exit 1","said":"oops","secs":3},{"step":"notify","state":"waiting",)"
                          R"("detail":"","secs":0}]})"),
      golden_row<Repo, false>(
          "repo",
          R"({"repo":"acme/w","forge":{"kind":"github","api":null},"config_branch":"ci-config",)"
          R"("budget":{"dollars":0.0,"minutes":0},"paused":false,"config":"branch","shadow":false,"theirs":[],)"
          R"("targets":["main"],"agents":true,"identity":{"name":"halvorix","email":"halvorix@localhost"},)"
          R"("forks":"refuse","conflicts":{"push":true,"off_branch":true},"webhook":null,"project":"","id":"r1"})"),
      golden_row<Project, false>("project", R"({"id":"p1","name":"w","title":"","budget":{"dollars":2.5,"minutes":0},)"
                                     R"("auto":false,"made_for":"acme"})"),
      golden_row<config::Limits>("limits", R"({"concurrency":4,"creations_per_hour":0,"clock_hour":true})"),
  };
  for (const GoldenRow& row : rows) {
    // The check does not know its row's name, so the trace adds it to each failure reported from
    // inside.
    SCOPED_TRACE(row.name);
    row.check(row.golden);
  }
}

// The daemon's own writers of the event records write what the readers read.
TEST(TriggerRecordForms, EventWritersKeepFieldOrderAndSortTheSet) {
  Seen seen;
  seen.repo = "r";
  // The repeated "main" collapses in the set, so three names given out of order are written as two
  // in sorted order.
  seen.froms = {"main", "dev", "main"};
  seen.tips = {{"main", "m"}};
  EXPECT_EQ(write_seen(seen), R"({"repo":"r","looked":0,"tips":{"main":"m"},"tags":{},"tags_known":null,)"
                              R"("upstream":{},"froms":["dev","main"],"landed":{}})");
  EventRun run;
  run.repo = "r";
  run.why = std::string("bad \x01 byte \xff", 12);  // not UTF-8: written as it is, never a throw
  const std::string text = write_event_run(run);
  // An ordinary literal, not a raw one, because \xff has to be the real byte. A hex escape takes
  // in every hex digit that follows it; here the escaped quote ends it.
  EXPECT_EQ(text, "{\"repo\":\"r\",\"file\":\"\",\"to\":\"\",\"event\":\"\",\"sha\":\"\",\"state\":\"\",\"blocks\":false,"
                  "\"checks\":[],\"reds\":[],\"why\":\"bad \\u0001 byte \xff\",\"backend\":\"\",\"at\":0,\"secs\":0}");
  const std::string fires = write_fires({Fire{"f", "c", "t", "push", "", "s"}});
  EXPECT_EQ(fires, R"([{"file":"f","cfg":"c","to":"t","kind":"push","arg":"","sha":"s"}])");
}

// The list and map writers: orders, integer keys, absent parts, and the
// pretty form's lines.
TEST(TriggerRecordForms, ListAndMapWritersOrderAndIndent) {
  // Byte order puts capitals first: "B" is 0x42 and "a" is 0x61.
  EXPECT_EQ(base::to_json(std::set<std::string>{"b", "a", "B"}), R"(["B","a","b"])");
  // The keys are quoted because JSON allows only string keys, yet they keep the map's numeric
  // order: 2 comes before 10, where sorting them as text would put "10" first.
  EXPECT_EQ(base::to_json(std::map<uint64_t, std::string>{{10, "x"}, {2, "y"}}), R"({"2":"y","10":"x"})");
  using Tuple = std::tuple<std::string, std::optional<std::string>, uint32_t>;
  // A tuple is written as an array, where position gives the meaning. The absent middle part must
  // therefore be written as null; leaving it out would move the 3 into its place.
  EXPECT_EQ(base::to_json(std::vector<Tuple>{{"a", std::nullopt, 3}}), R"([["a",null,3]])");
  EXPECT_EQ(write_fires({}), "[]");
  EXPECT_EQ(base::to_json_pretty(std::vector<config::Limits>{{4, 0, true}}),
            "[\n  {\n    \"concurrency\": 4,\n    \"creations_per_hour\": 0,\n    \"clock_hour\": true\n  }\n]");
  // An empty inner map stays on one line even in the pretty form.
  EXPECT_EQ(base::to_json_pretty(std::map<std::string, std::map<std::string, std::string>>{{"a", {}}}),
            "{\n  \"a\": {}\n}");
}

// The value form keeps its keys in byte order, so an answer written from it
// lists them so.
TEST(TriggerRecordForms, EventRunValueListsKeysInByteOrder) {
  EventRun run;
  run.checks = {{"a", "green"}};
  run.at = 5;
  // nlohmann::json keeps an object's keys sorted, so "at" leads here, whereas write_event_run
  // above starts with "repo". Code that needs the record's own order must not go through this
  // value.
  const nlohmann::json value = event_run_value(run);
  EXPECT_EQ(value.dump(), R"({"at":5,"backend":"","blocks":false,"checks":[["a","green"]],"event":"","file":"",)"
                          R"("reds":[],"repo":"","secs":0,"sha":"","state":"","to":"","why":""})");
}

TEST(TriggerRecordForms, FieldLookupsMatchExactKeys) {
  struct Case {
    std::string_view key;
    // Positions count from 1 in the order the fields are written: "repo" is 1 in both records,
    // "secs" is the last of the 13 in a run and "landed" the last of the 8 in a Seen. No value
    // means the key names no field of that record.
    std::optional<size_t> run, seen;
  };
  // "Repo" and "repos" guard against a lookup that ignores case or stops at a matching prefix.
  const Case cases[] = {{"repo", 1, 1},     {"secs", 13, std::nullopt}, {"backend", 11, std::nullopt},
                        {"landed", std::nullopt, 8}, {"tags_known", std::nullopt, 5}, {"Repo", std::nullopt, std::nullopt},
                        {"", std::nullopt, std::nullopt}, {"repos", std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(event_run_field(c.key), c.run) << c.key;
    EXPECT_EQ(seen_field(c.key), c.seen) << c.key;
  }
}

// Defaults of the optional fields, and each reader's refusals.
TEST(TriggerRecordForms, ReadersTakeDefaultsAndRefuseInTheirOwnWords) {
  // Three fields are missing here, "repo", "froms" and "tags_known", and each takes its default.
  // The unknown "extra" is skipped together with the values nested in it.
  auto seen = read_seen_record(R"({"looked":1,"tips":{},"tags":{},"upstream":{},"landed":{},"extra":[1,{}]})");
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(seen->repo, "");
  EXPECT_TRUE(seen->froms.empty());
  EXPECT_FALSE(seen->tags_known.has_value());
  auto fires = read_fires_record(R"([{"file":"f","cfg":"c","to":"t","kind":"push","sha":"s"}])");
  ASSERT_TRUE(fires) << fires.error().to_string();
  EXPECT_EQ(fires->at(0).arg, "");

  // The fields of a run without the braces and without "secs". The row that uses it adds the
  // braces, so "secs" is the one thing missing and the one that can be named.
  const std::string full_run =
      R"("repo":"r","file":"f","to":"t","event":"e","sha":"s","state":"x","blocks":false,"checks":[],"reds":[],)"
      R"("why":"","backend":"","at":0)";
  struct Case {
    std::string_view name;
    std::function<Status()> read;
    std::string message;
  };
  // Each of these three wraps a text in a function with no arguments that returns a Status, so
  // readers of different records share one table. The text is captured by value because the row
  // runs later, after the argument is gone.
  auto run = [](std::string text) { return [text] { return status_of(read_event_run_record(text)); }; };
  auto seen_of = [](std::string text) { return [text] { return status_of(read_seen_record(text)); }; };
  auto fire = [](std::string text) { return [text] { return status_of(read_fires_record(text)); }; };
  // The expected words also show which error comes first. A repeated "repo" is reported as a
  // duplicate although most other fields are missing too, and "Repo" counts as unknown, so the
  // first field reported missing is "repo".
  const std::vector<Case> cases = {
      {"run without secs", run("{" + full_run + "}"), "missing field `secs`"},
      {"run with a capital key", run(R"({"Repo":"r","file":"f"})"), "missing field `repo`"},
      {"run twice a key", run(R"({"repo":"r","repo":"s"})"), "duplicate field `repo`"},
      {"run as a short array", run(R"(["r","f","t","e","s","x",false,[],[],"","",0])"),
       "invalid length 12, expected struct EventRun with 13 elements"},
      {"run of the wrong type", run(R"({"repo":5})"), "invalid type: integer `5`, expected a string"},
      {"run not an object", run(R"("run")"), "invalid type: string \"run\", expected struct EventRun"},
      {"run garbage", run("{\"repo\":\x01"), ""},
      {"seen without tips", seen_of(R"({"looked":1,"tags":{},"upstream":{},"landed":{}})"), "missing field `tips`"},
      {"seen as a short array", seen_of(R"(["r",1])"), "invalid length 2, expected struct Seen with 8 elements"},
      {"seen with a number for a tip", seen_of(R"({"looked":1,"tips":{"a":1}})"),
       "invalid type: integer `1`, expected a string"},
      {"fire without sha", fire(R"([{"file":"f","cfg":"c","to":"t","kind":"push"}])"), "missing field `sha`"},
      {"fire as a short array", fire(R"([["f","c"]])"), "invalid length 2, expected struct Fire with 6 elements"},
      {"fires not a list", fire(R"({"file":"f"})"), "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    Status got = c.read();
    ASSERT_FALSE(got) << c.name;
    // Only part of the message is compared, so a reader may put other text around these words
    // without failing the row.
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos) << c.name << ": " << got.error().to_string();
  }
}

// Records the daemon holds first as JSON values: landings and backlog work,
// with their defaults and refusals; and the words of a stop reason.
TEST(TriggerRecordForms, ValueReadersOfLandingsAndWork) {
  // Leaves out "waiting", "running" and "seen" to show their defaults, and adds an unknown "note"
  // that must be ignored. One step has "said" as null and the other lacks it; both must read as
  // nothing said.
  const nlohmann::json landing = nlohmann::json::parse(
      R"({"repo":"r","to":"t","tip":"c","done":true,"attempts":1,"at":2,"secs":3,"note":"x",)"
      R"("steps":[{"step":"s","state":"green","detail":"","said":null,"secs":1},)"
      R"({"step":"u","state":"green","detail":"","secs":1}]})");
  auto read = landing_from_value(landing);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->waiting);
  EXPECT_FALSE(read->running);
  EXPECT_EQ(read->seen, 0u);
  EXPECT_FALSE(read->steps[0].said);
  EXPECT_FALSE(read->steps[1].said);

  const nlohmann::json work = nlohmann::json::parse(
      R"({"claimable":true,"kind":"fix","item":"rebase","repo":"r","from":"f","head":"h","items":[],"at":1})");
  auto got = claimable_entry_work(work);
  ASSERT_TRUE(got);
  // The entry says "fix" under "kind" and "rebase" under "item", and "item" wins. The missing
  // "whose" reads as yours.
  EXPECT_EQ(got->kind, core::WorkKind::rebase);
  EXPECT_EQ(got->whose, core::Whose::yours);
  EXPECT_EQ(got->to, "");

  struct Case {
    std::string_view name;
    nlohmann::json value;
    std::string message;
    bool is_work;
  };
  // Takes the value by copy, so the shared landing and work stay whole and each row differs from a
  // valid record in one place. A discarded value means the key is to be removed.
  auto with = [](nlohmann::json v, std::string_view key, nlohmann::json value) {
    if (value.is_discarded()) v.erase(std::string(key));
    else v[std::string(key)] = std::move(value);
    return v;
  };
  // Successfully parsed JSON text does not contain a discarded value, so it can mark removal
  // without being mistaken for null, which is a real value that a row may want to set.
  const nlohmann::json gone(nlohmann::json::value_t::discarded);
  // 4294967296 is 2 to the 32nd, one more than a u32 can hold, so it must be refused and not wrap
  // to 0. The fraction in "secs" is likewise refused, not rounded down.
  const std::vector<Case> cases = {
      {"landing without steps", with(landing, "steps", gone), "missing field `steps`", false},
      {"landing with said 5", with(landing, "steps", nlohmann::json::parse(
                                                        R"([{"step":"s","state":"g","detail":"","said":5,"secs":1}])")),
       "invalid type: integer `5`, expected a string", false},
      {"landing attempts past 32 bits", with(landing, "attempts", 4294967296ull),
       "invalid value: integer `4294967296`, expected u32", false},
      {"landing secs with a fraction", with(landing, "secs", 1.5), "invalid type: floating point `1.5`, expected u64",
       false},
      {"landing a string", nlohmann::json("x"), "invalid type: string \"x\", expected struct Landing", false},
      {"work whose ours", with(work, "whose", "ours"), "unknown variant `ours`", true},
      {"work without head", with(work, "head", gone), "missing field `head`", true},
      {"work claimed at a float", with(work, "claimed_at", 1.5e9), "invalid type: floating point", true},
  };
  for (const Case& c : cases) {
    std::string error;
    if (c.is_work) {
      // A work row goes through two readers. This one gets the value without "item" and supplies
      // the error text to compare; the backlog's reader below gets the value as it stands and is
      // asked only whether it refuses.
      auto r = work_from_value(with(c.value, "item", gone));
      ASSERT_FALSE(r) << c.name;
      error = r.error().to_string();
      EXPECT_FALSE(claimable_entry_work(c.value)) << c.name;
    } else {
      auto r = landing_from_value(c.value);
      ASSERT_FALSE(r) << c.name;
      error = r.error().to_string();
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }

  // "killed" begins two of the real words but is neither, so a prefix is not enough. The refusal
  // has to list all five accepted words in this order.
  auto stop = base::from_json<core::Stop>(R"("killed")");
  ASSERT_FALSE(stop);
  EXPECT_NE(stop.error().to_string().find(
                "unknown variant `killed`, expected one of `completed`, `superseded`, `killed_hung`, "
                "`killed_limit`, `infra`"),
            std::string::npos)
      << stop.error().to_string();
}


// The keys of a JSON value's object, in the order it holds them.
template <class J>
std::vector<std::string> keys_of(const J& v) {
  std::vector<std::string> out;
  // The value must be an object, since key() throws on the elements of an array. The order depends
  // on the type passed in: sorted for nlohmann::json, as inserted for its ordered form.
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}
using Keys = std::vector<std::string>;
// JSON has no spelling for NaN, so it drives the cases where a float must be written as null.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// What a finished run used and what it was billed: figures not measured are
// left out, a float that is not finite is null, and the billed job keeps
// `cache_hit` even when unknown.
TEST(TriggerRecordForms, RunUsagePartsLeaveOutWhatWasNotMeasured) {
  exec::JobReading bare;
  bare.how = "proc";
  bare.wall_secs = kNan;
  bare.samples = 3;
  EXPECT_EQ(resource_reading_json(bare, std::nullopt).dump(), R"({"how":"proc","samples":3,"wall_secs":null})");
  // Unset and not finite are different cases. The bare reading has no "cpu_secs" key at all; here
  // the field is set, but to NaN, so the key appears with null. Passing 9 adds "dir_bytes", which
  // the call above left out by passing nothing.
  exec::JobReading full = bare;
  full.wall_secs = 2;
  full.cpu_secs = kNan;
  full.rss_mean = 7;
  full.vcpus = 4;
  full.throttled_secs = 0.5;
  EXPECT_EQ(resource_reading_json(full, 9).dump(),
            R"({"cpu_secs":null,"dir_bytes":9,"how":"proc","rss_avg":7,"samples":3,"throttled_secs":0.5,"vcpus":4,)"
            R"("wall_secs":2.0})");

  // Of the three absent parts at the end, only "cache_hit" is written, as null; the other two
  // leave no key. The text form keeps the record's order, while the value form below sorts the
  // same keys.
  core::Job job{"j", "m", 1, 2, 3, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(base::to_json(job), R"({"id":"j","size":"m","duration_ms":1,"start_ms":2,"list_price":3,"cache_hit":null})");
  EXPECT_EQ(base::to_json_value(job).dump(),
            R"({"cache_hit":null,"duration_ms":1,"id":"j","list_price":3,"size":"m","start_ms":2})");
  const core::Cpu cpu{2, 1.5, "cgroup", std::nullopt};
  EXPECT_EQ(base::to_json(cpu), R"({"cpus":2,"weight":1.5,"held":"cgroup"})");
  EXPECT_EQ(base::to_json_value(cpu).dump(), R"({"cpus":2,"held":"cgroup","weight":1.5})");
  // Shows both rules in one record: the NaN weight stays as null, and "used_secs" appears now that
  // it has a value.
  EXPECT_EQ(base::to_json(core::Cpu{2, kNan, "nice", 0.25}), R"({"cpus":2,"weight":null,"held":"nice","used_secs":0.25})");
  EXPECT_EQ(base::to_json(core::Lease{"l1", "/w"}), R"({"id":"l1","dir":"/w"})");
  EXPECT_EQ(base::to_json_value(core::SupersededBy{core::SupersessionCause::rejudge, std::nullopt}).dump(),
            R"({"cause":"rejudge"})");
}

// A backend's answers, a job's demand and a backend's profile as JSON
// values: each variant's own keys, omissions, non-finite floats as null and
// keys in byte order.
TEST(TriggerRecordForms, OffersDemandsAndProfilesAsValues) {
  EXPECT_EQ(exec::accept_to_json(exec::Fit{exec::Busy{"full"}}).dump(), R"({"accept":"later","why":"full"})");
  EXPECT_EQ(exec::accept_to_json(exec::Fit{exec::No{"too big"}}).dump(), R"({"accept":"never","why":"too big"})");
  // The three parts are the start latency, the run seconds and the cost, in that order, though the
  // output sorts them. The latency is NaN and so null, and the whole 30 is written as 30.0 because
  // it is a float.
  EXPECT_EQ(exec::accept_to_json(exec::Fit{exec::Fits{kNan, 30, 12}}).dump(),
            R"({"accept":"now","cost":12,"run_secs":30.0,"start_latency":null})");

  WorkRequest demand;
  demand.secs = 60;
  // A request that sets only "secs" still writes "disk", "memory", "steady" and "urgent". "idle"
  // and "need" have no key until they are set below.
  EXPECT_EQ(keys_of(work_request_json(demand)), (Keys{"disk", "memory", "secs", "steady", "urgent"}));
  demand.idle = true;
  demand.need = WorkNeed{4, 8};
  EXPECT_EQ(work_request_json(demand)["idle"], true);
  EXPECT_EQ(work_request_json(demand)["need"].dump(), R"({"memory":8,"vcpus":4})");

  exec::BackendProfile p;
  p.name = "box";
  // Prices go in as decimal amounts and come out in whole millionths: 0.002 becomes 2000 and 0.01
  // becomes 10000. The map also sorts them, so "large" precedes "small" in the output.
  p.prices = {{"small", 0.002}, {"large", 0.01}};
  p.price_per_min_micros = 10000;
  p.limits = {2, 5, true};
  p.ephemeral = true;
  p.slowness = kNan;
  const nlohmann::json v = backend_profile_json(config::Kind::ssh, p);
  EXPECT_EQ(keys_of(v), (Keys{"capacity", "disk", "kind", "memory", "name", "owner", "price_per_min", "profile", "size",
                              "slowness"}));
  EXPECT_TRUE(v["slowness"].is_null());
  EXPECT_EQ(v["profile"].dump(),
            R"({"billing":"per_minute","lifecycle":"ephemeral","limits":{"clock_hour":true,"concurrency":2,)"
            R"("creations_per_hour":5},"max_job_secs":0,"min_billed_secs":0,"prices":{"large":10000,"small":2000},)"
            R"("reference_price":0,"start_latency_secs":0.0})");
  // "price_unknown" has a key only when it is true, which is why the exact text above lacks it.
  // With no prices left, "prices" is still written, as an empty object.
  p.price_unknown = true;
  p.prices.clear();
  // Without a kind the key is left out altogether, not written as null.
  const nlohmann::json unknown = backend_profile_json(std::nullopt, p);
  EXPECT_FALSE(unknown.contains("kind"));
  EXPECT_EQ(unknown["profile"]["price_unknown"], true);
  EXPECT_EQ(unknown["profile"]["prices"].dump(), "{}");
}

// A host's report, an outbound operation and the deadlines: what is always
// there, what is left out, and the stored record's order.
TEST(TriggerRecordForms, HostAndHealthValues) {
  exec::Report r;
  r.cpus = 4;
  r.pressure = kNan;
  r.os = "linux";
  const nlohmann::json value = exec::report_json(r);
  // The order of the two tests matters: indexing a const JSON value by a key it lacks is
  // undefined, so contains() has to come first. An unknown "uid" is kept as null, but an absent
  // "why" gets no key.
  EXPECT_TRUE(value.contains("uid") && value["uid"].is_null());
  EXPECT_FALSE(value.contains("why"));
  EXPECT_TRUE(value["pressure"].is_null());
  r.why = "draining for an update";
  r.uid = 1000;
  // NaN does not equal itself, so the comparison after reading back needs an ordinary number here.
  r.pressure = 0.5;
  // The ordered form keeps the order in which the keys were written, with "cpus" first and
  // "version" last; report_json would return the same report sorted.
  EXPECT_EQ(keys_of(exec::report_ordered_json(r)), (Keys{"cpus", "memory", "memory_free", "pressure", "running", "uid",
                                                          "draining", "why", "os", "arch", "version"}));
  EXPECT_EQ(exec::read_report(exec::report_json(r)), r);
  // The host's stored record continues its own indentation.
  const std::string text = exec::report_ordered_json(r).dump(2);
  EXPECT_TRUE(text.starts_with("{\n  \"cpus\": 4,\n  \"memory\": 0,")) << text;

  // A call made outside any task keeps the "task" key with null, so a reader can rely on finding
  // it.
  EXPECT_EQ(outbound_op_value(bound::OutboundCall{"http", "https://forge/x", std::nullopt, 7}).dump(),
            R"({"kind":"http","secs":7,"task":null,"what":"https://forge/x"})");
  EXPECT_EQ(outbound_op_value(bound::OutboundCall{"tcp", "h:22", "pass acme/app", 1})["task"], "pass acme/app");

  const nlohmann::json d = deadlines_value(bound::Deadlines{});
  // The count and the ten names below together fix the exact set of keys. A new deadline fails
  // here until it is added to both.
  EXPECT_EQ(d.size(), 10u);
  for (const char* k : {"connect", "read", "total", "git", "cli", "pass", "task", "stall", "claim", "quiet"})
    EXPECT_TRUE(d[k].is_number_unsigned()) << k;
  EXPECT_EQ(d["quiet"], 600);
}

// The small records of repos, moves and runs, and the reading of `Issues`
// and of a repo's `forge`.
TEST(TriggerRecordForms, RepoPartsMoveCausesAndRunSteps) {
  // The "kind" tag sits beside the variant's own fields in one object, not around them.
  EXPECT_EQ(base::to_json(ForgeKind{GithubForge{}}), R"({"kind":"github","api":null})");
  EXPECT_EQ(base::to_json(ForgeKind{GiteaForge{"https://git.example"}}), R"({"kind":"gitea","root":"https://git.example"})");
  EXPECT_EQ(base::to_json(Retired{"ci-config", "abc", {}, 5}), R"({"branch":"ci-config","tip":"abc","targets":[],"at":5})");
  EXPECT_EQ(base::to_json_pretty(DayBudget{2.5, 0}), "{\n  \"dollars\": 2.5,\n  \"minutes\": 0\n}");
  // Empty lists follow each record's own rule: a cause drops its empty "checks", while Retired
  // above and RunStep below write theirs as [].
  EXPECT_EQ(base::to_json(Cause{"red on main", {}}), R"({"cause":"red on main"})");
  EXPECT_EQ(base::to_json_value(Cause{"lint", {"lint"}}).dump(), R"({"cause":"lint","checks":["lint"]})");
  EXPECT_EQ(base::to_json(std::vector<RunStep>{{"build", "make", {}}}), R"([{"name":"build","run":"make","needs":[]}])");
  EXPECT_EQ(base::to_json(Issues::labelled("ci")), R"({"label":"ci"})");

  struct Case {
    std::string text;
    // A value means the text must read as exactly that; no value means it must be refused with the
    // words in the error column.
    std::optional<Issues> issues;
    std::string error;
  };
  // A choice without content may be a bare word or an object holding null, so "off" and
  // {"off":null} are equal. "label" needs a string, so the bare word is refused, and "all" refuses
  // the 1. Space around the text is allowed, but a second key is not.
  const Case cases[] = {
      {R"( {"label":"bug"} )", Issues::labelled("bug"), ""},
      {R"({"off":null})", Issues::off(), ""},
      {R"("off")", Issues::off(), ""},
      {R"("all")", Issues::all(), ""},
      {R"("label")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {R"("some")", std::nullopt, "unknown variant `some`, expected one of `off`, `all`, `label`"},
      {R"({"all":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"label":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"label":"a","x":1})", std::nullopt, "expected value"},
      {R"({"label":"a")", std::nullopt, "EOF"},
      {"", std::nullopt, "EOF"},
      {"7", std::nullopt, "expected value"},
  };
  for (const Case& c : cases) {
    auto got = base::from_json<Issues>(c.text);
    if (c.issues) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.issues) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.text << ": " << got.error().to_string();
    }
  }

  Repo repo;
  repo.repo = "acme/app";
  repo.project = "pr_1";
  nlohmann::json v = base::to_json_value(repo);
  const Keys keys = keys_of(v);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // These fields have no key while they are unset, unlike "webhook" and "theirs" below, which stay
  // as null and an empty list.
  for (const char* gone : {"retired", "backends_off", "id", "forge_token", "issues"}) EXPECT_FALSE(v.contains(gone)) << gone;
  EXPECT_TRUE(v["webhook"].is_null());
  EXPECT_EQ(v["theirs"].dump(), "[]");
  // An unknown key is ignored, and it must leave no trace: the repo read back equals the one
  // written.
  v["color"] = "blue";
  auto back = base::from_json<Repo>(v.dump());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, repo);
  // Unlike the choices of Issues, a forge has no bare-word form. It must be an object whose "kind"
  // picks the variant.
  v["forge"] = "github";
  back = base::from_json<Repo>(v.dump());
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().to_string().find("invalid type: string \"github\", expected internally tagged enum ForgeKind"),
            std::string::npos)
      << back.error().to_string();
  EXPECT_EQ(encode_repos({}), "[]");
  const std::string file = encode_repos({repo});
  // The stored file is in the pretty form and keeps the record's order, "repo" and then "forge",
  // where the value form above sorts its keys. The check on its end also shows that no newline
  // follows the last bracket.
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"repo\": \"acme/app\",\n    \"forge\": {\n      \"kind\": \"github\",\n"))
      << file;
  EXPECT_TRUE(file.ends_with("\n  }\n]")) << file;
  EXPECT_NE(file.find("\"theirs\": [],"), std::string::npos) << file;
  auto reread = base::from_json<std::vector<Repo>>(file);
  ASSERT_TRUE(reread) << reread.error().to_string();
  EXPECT_EQ(reread->at(0), repo);
}

// Key lookups skip what names no field, byte for byte; word lookups refuse
// what is no word.
TEST(TriggerRecordForms, KeyAndWordLookupsOfRunsUsageAndBookings) {
  // Starting from a written default record supplies the fields the reader requires, so only the
  // keys added below can change the outcome.
  nlohmann::json record = nlohmann::json::parse(base::to_json(core::Record{}));
  record["move"] = "m1";
  // A capital letter makes this an unknown key, so the cost stays 0. "cache" with its array is
  // skipped in the same way.
  record["Cost_actual"] = 9;
  record["cache"] = nlohmann::json::array({1});
  auto read = base::from_json<core::Record>(record.dump());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->move, "m1");
  EXPECT_EQ(read->cost_actual, 0u);

  core::Booking blank;
  blank.tenant = "acme";
  nlohmann::json booking = nlohmann::json::parse(base::to_json(blank));
  // A booking stores this field as "move_", so "move" is unknown and skipped, although the record
  // read above does take "move". "cache" is skipped too, while the real key "caches" below refuses
  // the same number.
  booking["move"] = "m1";
  booking["cache"] = 1;
  auto booked = base::from_json<core::Booking>(booking.dump());
  ASSERT_TRUE(booked) << booked.error().to_string();
  EXPECT_EQ(booked->move, "");
  booking["move_"] = "m2";
  booking["caches"] = 1;
  booked = base::from_json<core::Booking>(booking.dump());
  ASSERT_FALSE(booked);
  // With the bad "caches" gone the booking reads again, so that value alone caused the refusal,
  // and a booking may lack the key.
  booking.erase("caches");
  EXPECT_EQ(base::from_json<core::Booking>(booking.dump())->move, "m2");

  nlohmann::json run = nlohmann::json::parse(base::to_json(OnDemandRun{}));
  // The odd value under "pid" must not stop the read, even though it is an object with a list
  // inside.
  run["pid"] = {{"nested", {1, 2}}};
  EXPECT_TRUE(base::from_json<OnDemandRun>(run.dump()));

  // Three types share the word "superseded", and each must map it to its own value.
  EXPECT_EQ(*base::from_json<core::RunOutcome>(R"("superseded")"), core::RunOutcome::superseded);
  EXPECT_EQ(*base::from_json<core::Waste>(R"("superseded")"), core::Waste::superseded);
  EXPECT_EQ(*base::from_json<core::Stop>(R"("superseded")"), core::Stop::superseded);
  EXPECT_EQ(*base::from_json<core::Stop>(R"({"killed_limit":null})"), core::Stop::killed_limit);
  EXPECT_FALSE(base::from_json<core::RunKind>(R"("Run")"));
  EXPECT_FALSE(base::from_json<core::SizeClass>(R"("smal")"));
}

// The backlog's entries with their work items, causes and attempts: what
// takes its default, and what leaves the whole entry out.
TEST(TriggerRecordForms, BacklogWorkItemsCausesAndAttempts) {
  const nlohmann::json cause = nlohmann::json::parse(R"({"change":null,"title":"t","commit":"c","landed_at":1,"files":[]})");
  const nlohmann::json attempt = nlohmann::json::parse(R"({"n":1,"prompt":"p","summary":"s"})");
  nlohmann::json item = nlohmann::json::parse(
      R"({"repo":"r","branch":"b","to":"main","head":"h","check":"unit","repro":"make","excerpt":"x","changed":[],)"
      R"("diff":"","attempts":[]})");
  nlohmann::json entry = nlohmann::json::parse(R"({"claimable":true,"kind":"fix","repo":"r","from":"f","head":"h","at":1})");
  entry["items"] = {item};
  auto got = claimable_entry_work(entry);
  ASSERT_TRUE(got);
  // The item has none of these three keys, and each reads as an empty list.
  EXPECT_TRUE(got->items[0].failed.empty() && got->items[0].standing.empty() && got->items[0].causes.empty());
  item["causes"] = {cause};
  item["attempts"] = {attempt};
  entry["items"] = {item};
  got = claimable_entry_work(entry);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->items[0].causes[0].change, std::nullopt);
  EXPECT_EQ(got->items[0].causes[0].intent, "");
  EXPECT_EQ(got->items[0].attempts[0].pushed, std::nullopt);
  EXPECT_EQ(got->items[0].attempts[0].host, std::nullopt);

  // Each change leaves the whole entry out, the others unaffected.
  auto with_item = [&](const char* key, nlohmann::json v) {
    // Works on copies, so each row breaks one key of the item and keeps the rest valid. A
    // discarded value removes the key.
    nlohmann::json e = entry, i = item;
    if (v.is_discarded()) i.erase(key);
    else i[key] = std::move(v);
    e["items"] = {i};
    return e;
  };
  const nlohmann::json gone(nlohmann::json::value_t::discarded);
  // The valid entry has "kind" and no "item". Here "kind" is gone and "item" is null, so nothing
  // names the work.
  nlohmann::json no_kind = entry;
  no_kind.erase("kind");
  no_kind["item"] = nullptr;
  nlohmann::json negative = attempt;
  negative["n"] = -1;
  nlohmann::json untitled = cause;
  untitled.erase("title");
  const std::vector<std::pair<std::string_view, nlohmann::json>> refused = {
      {"item null and no kind", no_kind},
      {"an item without changed", with_item("changed", gone)},
      {"an item without attempts", with_item("attempts", gone)},
      {"an attempt numbered -1", with_item("attempts", nlohmann::json::array({negative}))},
      {"a cause without a title", with_item("causes", nlohmann::json::array({untitled}))},
      {"not claimable", [&] { nlohmann::json e = entry; e["claimable"] = false; return e; }()},
  };
  // The list begins and ends with the valid entry, with the six refused ones between. Of these 8,
  // exactly 2 must come back, which shows that a bad entry is dropped without ending the pass or
  // losing what follows it.
  std::vector<nlohmann::json> entries{entry};
  for (const auto& [name, e] : refused) {
    EXPECT_FALSE(claimable_entry_work(e)) << name;
    entries.push_back(e);
  }
  entries.push_back(entry);
  EXPECT_EQ(claimable_work(entries).size(), 2u);
}

}  // namespace
}  // namespace halvorix::daemon::trigger_record_forms_test
