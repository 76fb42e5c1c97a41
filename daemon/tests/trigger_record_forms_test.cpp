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

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"
#include "config/backend_parts.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/trigger_records.hpp"
#include "core/usage_words.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/landed/landing.hpp"

namespace halvorix::daemon::trigger_record_forms_test {
namespace {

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
  std::function<void(const std::string&)> check;
};

// Yaml false: a record kept only as JSON (the registry's files), whose
// parts have JSON forms of their own.
template <class T, bool Yaml = true>
GoldenRow golden_row(std::string name, std::string golden) {
  auto check = [](const std::string& text) {
    auto read = base::from_json<T>(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(base::to_json(*read), text);
    if constexpr (Yaml) {
      const std::string yaml = base::to_yaml(*read);
      auto back = base::from_yaml<T>(yaml);
      ASSERT_TRUE(back) << back.error().to_string() << "\n" << yaml;
      EXPECT_TRUE(*back == *read) << yaml;
    }
    for (size_t n = 0; n < text.size(); ++n)
      EXPECT_FALSE(base::from_json<T>(text.substr(0, n))) << "read a cut of " << n << " bytes";
  };
  return {std::move(name), std::move(golden), check};
}

TEST(TriggerRecordForms, GoldenTextsRoundTripThroughJsonAndYaml) {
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
    SCOPED_TRACE(row.name);
    row.check(row.golden);
  }
}

// The daemon's own writers of the event records write what the readers read.
TEST(TriggerRecordForms, EventWritersKeepFieldOrderAndSortTheSet) {
  Seen seen;
  seen.repo = "r";
  seen.froms = {"main", "dev", "main"};
  seen.tips = {{"main", "m"}};
  EXPECT_EQ(write_seen(seen), R"({"repo":"r","looked":0,"tips":{"main":"m"},"tags":{},"tags_known":null,)"
                              R"("upstream":{},"froms":["dev","main"],"landed":{}})");
  EventRun run;
  run.repo = "r";
  run.why = std::string("bad \x01 byte \xff", 12);  // not UTF-8: written as it is, never a throw
  const std::string text = write_event_run(run);
  EXPECT_EQ(text, "{\"repo\":\"r\",\"file\":\"\",\"to\":\"\",\"event\":\"\",\"sha\":\"\",\"state\":\"\",\"blocks\":false,"
                  "\"checks\":[],\"reds\":[],\"why\":\"bad \\u0001 byte \xff\",\"backend\":\"\",\"at\":0,\"secs\":0}");
  const std::string fires = write_fires({Fire{"f", "c", "t", "push", "", "s"}});
  EXPECT_EQ(fires, R"([{"file":"f","cfg":"c","to":"t","kind":"push","arg":"","sha":"s"}])");
}

// The list and map writers: orders, integer keys, absent parts, and the
// pretty form's lines.
TEST(TriggerRecordForms, ListAndMapWritersOrderAndIndent) {
  EXPECT_EQ(base::to_json(std::set<std::string>{"b", "a", "B"}), R"(["B","a","b"])");
  EXPECT_EQ(base::to_json(std::map<uint64_t, std::string>{{10, "x"}, {2, "y"}}), R"({"2":"y","10":"x"})");
  using Tuple = std::tuple<std::string, std::optional<std::string>, uint32_t>;
  EXPECT_EQ(base::to_json(std::vector<Tuple>{{"a", std::nullopt, 3}}), R"([["a",null,3]])");
  EXPECT_EQ(write_fires({}), "[]");
  EXPECT_EQ(base::to_json_pretty(std::vector<config::Limits>{{4, 0, true}}),
            "[\n  {\n    \"concurrency\": 4,\n    \"creations_per_hour\": 0,\n    \"clock_hour\": true\n  }\n]");
  EXPECT_EQ(base::to_json_pretty(std::map<std::string, std::map<std::string, std::string>>{{"a", {}}}),
            "{\n  \"a\": {}\n}");
}

// The value form keeps its keys in byte order, so an answer written from it
// lists them so.
TEST(TriggerRecordForms, EventRunValueListsKeysInByteOrder) {
  EventRun run;
  run.checks = {{"a", "green"}};
  run.at = 5;
  const nlohmann::json value = event_run_value(run);
  EXPECT_EQ(value.dump(), R"({"at":5,"backend":"","blocks":false,"checks":[["a","green"]],"event":"","file":"",)"
                          R"("reds":[],"repo":"","secs":0,"sha":"","state":"","to":"","why":""})");
}

TEST(TriggerRecordForms, FieldLookupsMatchExactKeys) {
  struct Case {
    std::string_view key;
    std::optional<size_t> run, seen;
  };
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
  auto seen = read_seen_record(R"({"looked":1,"tips":{},"tags":{},"upstream":{},"landed":{},"extra":[1,{}]})");
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(seen->repo, "");
  EXPECT_TRUE(seen->froms.empty());
  EXPECT_FALSE(seen->tags_known.has_value());
  auto fires = read_fires_record(R"([{"file":"f","cfg":"c","to":"t","kind":"push","sha":"s"}])");
  ASSERT_TRUE(fires) << fires.error().to_string();
  EXPECT_EQ(fires->at(0).arg, "");

  const std::string full_run =
      R"("repo":"r","file":"f","to":"t","event":"e","sha":"s","state":"x","blocks":false,"checks":[],"reds":[],)"
      R"("why":"","backend":"","at":0)";
  struct Case {
    std::string_view name;
    std::function<Status()> read;
    std::string message;
  };
  auto run = [](std::string text) { return [text] { return status_of(read_event_run_record(text)); }; };
  auto seen_of = [](std::string text) { return [text] { return status_of(read_seen_record(text)); }; };
  auto fire = [](std::string text) { return [text] { return status_of(read_fires_record(text)); }; };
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
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos) << c.name << ": " << got.error().to_string();
  }
}

// Records the daemon holds first as JSON values: landings and backlog work,
// with their defaults and refusals; and the words of a stop reason.
TEST(TriggerRecordForms, ValueReadersOfLandingsAndWork) {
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
  EXPECT_EQ(got->kind, core::WorkKind::rebase);
  EXPECT_EQ(got->whose, core::Whose::yours);
  EXPECT_EQ(got->to, "");

  struct Case {
    std::string_view name;
    nlohmann::json value;
    std::string message;
    bool is_work;
  };
  auto with = [](nlohmann::json v, std::string_view key, nlohmann::json value) {
    if (value.is_discarded()) v.erase(std::string(key));
    else v[std::string(key)] = std::move(value);
    return v;
  };
  const nlohmann::json gone(nlohmann::json::value_t::discarded);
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

  auto stop = base::from_json<core::Stop>(R"("killed")");
  ASSERT_FALSE(stop);
  EXPECT_NE(stop.error().to_string().find(
                "unknown variant `killed`, expected one of `completed`, `superseded`, `killed_hung`, "
                "`killed_limit`, `infra`"),
            std::string::npos)
      << stop.error().to_string();
}

}  // namespace
}  // namespace halvorix::daemon::trigger_record_forms_test
