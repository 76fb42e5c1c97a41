// The small record forms that travel with usage and work: usage rows, leases,
// dismissals, holds, rechecks, agent hosts, replays, fair-share entries, and
// the words of written records.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "core/fair_share_entry.hpp"
#include "core/record_words.hpp"
#include "core/usage_record.hpp"
#include "core/usage_row.hpp"
#include "core/work_records.hpp"

namespace halvorix::core::record_forms_test {

// Returns the error text of a failed read and an empty string for a good one. A bad input that is
// read without complaint therefore fails its check, since the wanted message can't be found in "".
template <class T>
std::string read_error(std::string_view text) {
  auto r = base::from_json<T>(text);
  return r ? "" : r.error().to_string();
}

// Sets only the plain text fields. The rest keep their defaults, and the null and omitted keys
// checked in UsageRowNullsAndOmissions depend on that, so a new value set here changes what that
// test sees.
UsageRow row() {
  UsageRow r;
  r.id = "1";
  r.tenant = "acme";
  r.repo = "o/r";
  r.move = "m";
  r.check = "c";
  r.kind = "run";
  r.backend = "local";
  r.backend_owner = "tenant";
  r.size = "small";
  r.day = "2024-01-02";
  r.cost_basis = "reference";
  r.outcome = "green";
  r.engine = "e";
  return r;
}

TEST(RecordForms, UsageRowNullsAndOmissions) {
  UsageRow r = row();
  // Unset fields come out in two ways: some keys stay with a null value, others are left out
  // altogether. The two lists below keep these apart, because a reader of the JSON can tell them
  // apart too.
  nlohmann::json v = usage_row_value(r);
  EXPECT_TRUE(v.contains("seconds") && v["seconds"].is_null());
  for (const char* k : {"vcpu_seconds", "waste", "cache", "key", "picker", "speculative", "corrects", "price_ceiling"})
    EXPECT_TRUE(v.contains(k) && v[k].is_null()) << k;
  for (const char* k : {"rekeyed", "commit", "head", "tree", "superseded_by", "source"})
    EXPECT_FALSE(v.contains(k)) << k;
  // Pins the whole key set. A key added to the row, or one that moves between null and omitted,
  // changes the count even if no list above names it.
  EXPECT_EQ(v.size(), 28u);
  EXPECT_EQ(v["superseded"], false);

  r.tree = "prefix";
  r.commit = "abc";
  // Once set, superseded_by appears as an object, and its own empty `by` is written as null
  // instead of being dropped. The two levels follow different rules.
  r.superseded_by = RowSupersededBy{SupersessionCause::reform, std::nullopt};
  v = usage_row_value(r);
  EXPECT_EQ(base::json_compact(v["superseded_by"]), R"({"by":null,"cause":"reform"})");
  EXPECT_EQ(v["tree"], "prefix");
  // Reads the written row back and compares the whole struct. `rekeyed`, `head` and `source` are
  // still unset here, so the reader must also accept a row without those keys.
  EXPECT_EQ(parse_usage_row(base::json_compact(v)).value(), r);
}

TEST(RecordForms, StoredUsageRecordEdges) {
  Record r;
  r.id = "1";
  r.repo = "o/r";
  r.engine = "e";
  // The keys go in as z, a, n and must come out as a, n, z, with 1.5 and 7 keeping their number
  // forms. Sorted keys give equal agent values the same stored text.
  r.agent = nlohmann::json{{"z", "text"}, {"a", 1.5}, {"n", 7}};
  std::string text = write_usage_record(r);
  EXPECT_NE(text.find(R"("agent":{"a":1.5,"n":7,"z":"text"})"), std::string::npos) << text;
  // Compares text with text: writing, reading and writing again must change no byte.
  EXPECT_EQ(write_usage_record(usage_record_from_json(text).value()), text);
  std::string no_engine = text;
  // 13 is the length of `"engine":"e",` with its comma. The find relies on `engine` not being the
  // last key; otherwise it returns npos and erase throws.
  no_engine.erase(no_engine.find(R"("engine":"e",)"), 13);
  EXPECT_NE(read_error<Record>(no_engine).find("missing field `engine`"), std::string::npos);

  // A record's own writer keeps its field order, here `id` before `dir`, and does not sort by name
  // as the agent object above does.
  EXPECT_EQ(base::to_json(Lease{"l1", "/w/1"}), R"({"id":"l1","dir":"/w/1"})");
  EXPECT_NE(read_error<Lease>(R"({"id":"l1"})").find("missing field `dir`"), std::string::npos);
  // The outer result says that the read worked, the inner optional that there is no lease. A null
  // is thus a good read and not an error.
  EXPECT_EQ(base::from_json<std::optional<Lease>>("null").value(), std::nullopt);
}

TEST(RecordForms, WorkRecords) {
  // The empty `change` is written as null, so the key is there for every reader.
  Hold h{"o/r", "fix-1", "abc", std::nullopt, "engine bug", "#177", "ops", 5};
  EXPECT_EQ(base::to_json(h),
            R"({"repo":"o/r","from":"fix-1","head":"abc","change":null,"reason":"engine bug","fix":"#177","by":"ops","at":5})");
  // The same hold must come back from a text that lacks `change` and carries an unknown `deadline`
  // with a nested object. A missing optional field reads as empty, and unknown keys are skipped
  // whatever their value.
  EXPECT_EQ(base::from_json<Hold>(R"({"repo":"o/r","from":"fix-1","head":"abc","reason":"engine bug",)"
                                  R"("fix":"#177","by":"ops","at":5,"deadline":{"x":1}})")
                .value(),
            h);

  // Both trailing optionals, `outcome` and `settled`, are written as null while they are empty.
  Recheck rc{"o/r", "b", "h", "ann", "flaky disk", {"test"}, 9, std::nullopt, std::nullopt};
  EXPECT_EQ(base::to_json(rc),
            R"({"repo":"o/r","from":"b","head":"h","who":"ann","reason":"flaky disk","checks":["test"],"at":9,"outcome":null,"settled":null})");
  EXPECT_EQ(base::from_json<Recheck>(base::to_json(rc)).value(), rc);

  Dismissed d{"o/r", "b", "h", WorkKind::rebase, "ann", "not needed", 3};
  EXPECT_NE(base::to_json(d).find(R"("kind":"rebase")"), std::string::npos);
  EXPECT_EQ(base::from_json<Dismissed>(base::to_json(d)).value(), d);

  // The last field is empty and, unlike the optionals of Hold and Recheck, leaves no key behind. A
  // last_claim of 0 is still written.
  AgentSeen a{"bot", 1, 2, 3, "claim", 0, std::nullopt};
  EXPECT_EQ(base::to_json(a), R"({"who":"bot","first":1,"last":2,"calls":3,"last_op":"claim","last_claim":0})");
  // With no `last_claim` in the text the field reads as 0, so this shorter text equals the record
  // above.
  EXPECT_EQ(base::from_json<AgentSeen>(R"({"who":"bot","first":1,"last":2,"calls":3,"last_op":"claim"})").value(), a);

  // `theirs` is a pair and is written as a two-element array, the flag first and then the list of
  // names.
  Replay rp{12, "b", "main", "h", "base", {false, {"lint", "test"}}, 7};
  EXPECT_EQ(base::to_json(rp),
            R"({"number":12,"from":"b","to":"main","head":"h","base":"base","theirs":[false,["lint","test"]],"at":7})");
  EXPECT_EQ(base::from_json<Replay>(base::to_json(rp)).value(), rp);

  // The error is taken while the table is built, so cases for different record types can share one
  // table.
  struct Case {
    std::string error;
    std::string want;
  };
  // The first Hold lacks both `change` and `fix`, yet only `fix` is reported, as `change` may be
  // absent. Words are matched by exact case, so `Fix` is refused, and a known key given twice is
  // an error even when both values agree.
  const Case cases[] = {
      {read_error<Hold>(R"({"repo":"o/r","from":"b","head":"h","reason":"r","by":"x","at":1})"), "missing field `fix`"},
      {read_error<Dismissed>(R"({"repo":"o/r","from":"b","head":"h","kind":"fix","by":"x","reason":"r"})"),
       "missing field `at`"},
      {read_error<Dismissed>(R"({"repo":"o/r","from":"b","head":"h","kind":"Fix","by":"x","reason":"r","at":1})"),
       "unknown variant `Fix`, expected one of `fix`, `rebase`, `advice`"},
      {read_error<Recheck>(R"({"repo":"o/r","from":"b","head":"h","who":"w","reason":"r","at":1})"),
       "missing field `checks`"},
      {read_error<AgentSeen>(R"({"who":"bot","first":1,"last":2,"calls":3,"calls":3,"last_op":"x"})"),
       "duplicate field `calls`"},
      {read_error<Whose>(R"("ours")"), "unknown variant `ours`, expected one of `yours`, `us`, `grey`"},
  };
  // Looks for a part of the message only, because the full text also ends in a line and column.
  for (const auto& c : cases) EXPECT_NE(c.error.find(c.want), std::string::npos) << c.error << " / " << c.want;
}

TEST(RecordForms, FairShareEntryValue) {
  FairShareEntry e{"acme", 2, true, 5, std::nullopt, std::nullopt};
  EXPECT_EQ(base::json_compact(fair_share_entry_value(e)),
            R"({"fair_made":null,"fair_slots":null,"made":5,"running":2,"tenant":"acme","waiting":true})");
  // JSON has no infinity, so an infinite share is written as null and looks the same as an unset
  // one.
  e.fair_slots = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(fair_share_entry_value(e)["fair_slots"].is_null());
  e.fair_slots = 1.5;
  e.fair_made = 3;
  // The whole number 3 is written without a fraction, while 1.5 keeps its own.
  EXPECT_EQ(base::json_compact(fair_share_entry_value(e)),
            R"({"fair_made":3,"fair_slots":1.5,"made":5,"running":2,"tenant":"acme","waiting":true})");
}

TEST(RecordForms, WordsFromTextAndFromValues) {
  using nlohmann::json;
  // Text: the word or a one-word object with null.
  EXPECT_EQ(base::from_json<SizeClass>(R"({"gpu":null})").value(), SizeClass::gpu);
  // In the object form the value must be null; any other value is refused even if the word is
  // known.
  EXPECT_FALSE(base::from_json<SizeClass>(R"({"gpu":true})"));
  EXPECT_NE(read_error<SizeClass>(R"("XLARGE")").find(
                "unknown variant `XLARGE`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`"),
            std::string::npos);
  // Two word lists share `superseded`. The type asked for decides which one is meant.
  EXPECT_EQ(base::from_json<Stop>(R"("superseded")").value(), Stop::superseded);
  EXPECT_EQ(base::from_json<Waste>(R"("superseded")").value(), Waste::superseded);

  // Values.
  struct Case {
    // Holds the full result instead of its text, so that the loop can check both good reads and
    // messages.
    Result<OverheadKind> got;
    std::string error;  // "" reads
  };
  // These follow the rules of the text form but carry no position, since a parsed value has no
  // line or column. The key count is checked before the content: two known words that both hold
  // null are still refused, as is an empty object.
  const Case cases[] = {
      {base::word_from_value<OverheadKind>(json("idle")), ""},
      {base::word_from_value<OverheadKind>(json{{"storage", nullptr}}), ""},
      {base::word_from_value<OverheadKind>(json{{"storage", true}}),
       "invalid type: boolean `true`, expected unit variant"},
      {base::word_from_value<OverheadKind>(json{{"idle", nullptr}, {"storage", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {base::word_from_value<OverheadKind>(json::object()), "invalid value: map, expected map with a single key"},
      {base::word_from_value<OverheadKind>(json(0)), "invalid type: integer `0`, expected string or map"},
      {base::word_from_value<OverheadKind>(json(nullptr)), "invalid type: null, expected string or map"},
      {base::word_from_value<OverheadKind>(json::array()), "invalid type: sequence, expected string or map"},
      {base::word_from_value<OverheadKind>(json("Idle")),
       "unknown variant `Idle`, expected one of `idle`, `storage`, `address`, `transfer`"},
  };
  // A case that should fail but reads yields "" and so differs from its wanted message. Here the
  // whole message must match.
  for (const auto& c : cases) {
    if (c.error.empty()) EXPECT_TRUE(c.got) << c.got.error().to_string();
    else EXPECT_EQ(c.got ? "" : c.got.error().to_string(), c.error);
  }

  // First words are words, never numbers.
  EXPECT_EQ(base::to_json(TaskOutcome::ok), R"("ok")");
  EXPECT_EQ(base::to_json(TaskRunState::waiting), R"("waiting")");
  // The enumerator needs its underscore because `auto` is a C++ keyword; the written word must not
  // have it.
  EXPECT_EQ(base::to_json(UpdateMode::auto_), R"("auto")");
  EXPECT_EQ(base::to_json(TestStatus::skip), R"("skip")");
  EXPECT_EQ(base::to_json(LandedHow::contains), R"("contains")");
  EXPECT_EQ(base::json_compact(base::word_value(LandedHow::carries)), R"("carries")");
  EXPECT_EQ(base::to_json(std::optional<TaskOutcome>{}), "null");
  EXPECT_EQ(base::from_json<UpdateMode>(R"("notify")").value(), UpdateMode::notify);
}

// A host's state: its four words in their order, in both forms.
TEST(RecordWords, HostStateWords) {
  const std::pair<std::string, HostState> words[] = {{"active", HostState::active},
                                                     {"pending", HostState::pending},
                                                     {"paused", HostState::paused},
                                                     {"draining", HostState::draining}};
  for (size_t i = 0; i < std::size(words); ++i) {
    const auto& [word, state] = words[i];
    // Pins the numeric value of each state to its place in the list. A state inserted in the
    // middle shifts those after it and fails here.
    EXPECT_EQ(static_cast<size_t>(state), i);
    EXPECT_EQ(base::from_json<HostState>("\"" + word + "\"").value(), state);
    EXPECT_EQ(base::from_json<HostState>("{\"" + word + "\": null}").value(), state);
    EXPECT_EQ(base::to_json(state), "\"" + word + "\"");
  }
  // The column is the last character read: `"on"` is four characters long with its quotes, so the
  // word is judged after its closing quote.
  EXPECT_EQ(base::from_json<HostState>(R"("on")").error().to_string(),
            "unknown variant `on`, expected one of `active`, `pending`, `paused`, `draining` at line 1 column 4");
}

// A shadow status document: null or one of three words, in their order.
TEST(RecordWords, ShadowStatusWords) {
  const std::pair<std::string, ShadowStatus> words[] = {
      {"pending", ShadowStatus::pending}, {"green", ShadowStatus::green}, {"red", ShadowStatus::red}};
  for (size_t i = 0; i < std::size(words); ++i) {
    const auto& [word, status] = words[i];
    EXPECT_EQ(static_cast<size_t>(status), i);
    // An optional equals a plain status only when it holds one, so this also proves that the read
    // did not give an empty optional.
    EXPECT_EQ(base::from_json<std::optional<ShadowStatus>>("\"" + word + "\"").value(), status);
    EXPECT_EQ(base::to_json(status), "\"" + word + "\"");
  }
  EXPECT_EQ(base::from_json<std::optional<ShadowStatus>>("null").value(), std::nullopt);
  EXPECT_EQ(base::from_json<std::optional<ShadowStatus>>(R"("blocked")").error().to_string(),
            "unknown variant `blocked`, expected one of `pending`, `green`, `red` at line 1 column 9");
}

}  // namespace halvorix::core::record_forms_test
