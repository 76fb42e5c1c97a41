// The zazo journal's records: their exact written form, and a reading that
// skips what it cannot read and keeps the rest.

#include <gtest/gtest.h>

#include "zazo/zazo_records.hpp"

namespace halvorix::zazo {
namespace {

// Exact string comparison pins the key order head, onto, bases, merge, paths, gone, broke,
// carried. An empty `bases` or `paths` is still written as [], while an empty `gone` and an unset
// `broke` or `carried` leave no key behind.
TEST(ZazoRecords, APlannedIsWrittenInItsKeyOrderAndLeavesEmptyPartsOut) {
  Planned bare{"h1", "o1", {"b1"}, OutcomeClean{}, {"src/a.rs"}, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(write_planned(bare),
            R"({"head":"h1","onto":"o1","bases":["b1"],"merge":{"how":"clean"},"paths":["src/a.rs"]})");
  auto back = read_planned(write_planned(bare));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, bare);

  // All three optional parts are set here, and a conflict outcome adds its paths under `at` inside
  // `merge`.
  Planned full{"h", "o", {}, OutcomeConflict{{"a", "b"}}, {"a"}, {"dir"}, std::string("o0"), std::string("o9")};
  EXPECT_EQ(write_planned(full),
            R"({"head":"h","onto":"o","bases":[],"merge":{"how":"conflict","at":["a","b"]},"paths":["a"],)"
            R"("gone":["dir"],"broke":"o0","carried":"o9"})");
  EXPECT_EQ(*read_planned(write_planned(full)), full);
  EXPECT_EQ(write_planned(Planned{"h", "o", {}, OutcomeFf{}, {}, {}, {}, {}}),
            R"({"head":"h","onto":"o","bases":[],"merge":{"how":"ff"},"paths":[]})");
}

TEST(ZazoRecords, EveryKindOfLineReadsBackEqual) {
  // One event of each kind, with the merge event in its three results. The checks after the loop
  // pick events by index (0, 3 and 5), so a new entry belongs at the end. The out event carries a
  // tab and a newline, which must be escaped for the record to stay on one line.
  const std::vector<FactEvent> events = {
      MergeEvent{"t", "f", "Halvorix <ci@example.org>", JoinedMerged{"m1"}},
      MergeEvent{"t", "f", "w", JoinedFf{"f"}},
      MergeEvent{"t", "f", "w", JoinedConflict{{"x.txt"}}},
      AncEvent{"a", "b", true},
      OutEvent{{"ls-tree", "c", ".ci/"}, "100644 blob x\t.ci/main.yaml\n"},
      ViewEvent{RawJson{R"({"from":"fix","repo":"acme/app"})"}},
      ZazoEvent{"fix", Planned{"h", "o", {"b"}, OutcomeClean{}, {"p"}, {}, {}, {}}},
  };
  for (const FactEvent& e : events) {
    const std::string line = write_fact_event(e);
    auto back = read_fact_event(line);
    ASSERT_TRUE(back.has_value()) << line << ": " << back.error().to_string();
    EXPECT_EQ(*back, e) << line;
  }
  EXPECT_EQ(write_fact_event(events[0]),
            R"({"k":"merge","to":"t","from":"f","who":"Halvorix <ci@example.org>","m":{"how":"merged","at":"m1"}})");
  EXPECT_EQ(write_fact_event(events[3]), R"({"k":"anc","a":"a","b":"b","yes":true})");
  // The view's raw JSON goes in as an object under `v`, not as a quoted string.
  EXPECT_EQ(write_fact_event(events[5]), R"({"k":"view","v":{"from":"fix","repo":"acme/app"}})");
}

TEST(ZazoRecords, AViewsLineIsPutAfterWhatTheBufferHoldsAsTheEventWriterWritesIt) {
  // These cover an escaped quote and newline, an empty object and a text of over 5000 bytes, since
  // the raw text must be embedded unchanged.
  const RawJson views[] = {
      RawJson{R"({"from":"fix","repo":"acme/app"})"},
      RawJson{R"({"from":"a \"quoted\" branch","why":"line\nbreak"})"},
      RawJson{"{}"},
      RawJson{std::string(R"({"why":")") + std::string(5000, 'x') + "\"}"},
  };
  // The buffer starts empty or with a finished line, whose bytes must survive the append.
  for (const std::string& before : {std::string(), std::string("{\"k\":\"anc\"}\n")}) {
    for (const RawJson& v : views) {
      std::string out = before;
      append_view_event(out, v);
      EXPECT_EQ(out, before + write_fact_event(ViewEvent{v})) << v.text;
      // Only the part past `before` is parsed. Like write_fact_event, the append adds no newline
      // of its own.
      auto back = read_fact_event(std::string_view(out).substr(before.size()));
      ASSERT_TRUE(back.has_value()) << out;
      EXPECT_EQ(*back, FactEvent{ViewEvent{v}});
    }
  }
}

TEST(ZazoRecords, AJournalSkipsUnreadableLinesAndReadsTheRest) {
  // Nine lines, of which the first, eighth and ninth can be read. The first ends in \r\n, so a
  // carriage return before the newline must not spoil it.
  const std::string journal =
      "{\"k\":\"anc\",\"a\":\"1\",\"b\":\"2\",\"yes\":false}\r\n"
      "{\"k\":\"nope\",\"a\":\"1\"}\n"                                  // unknown kind
      "{\"k\":\"anc\",\"a\":\"1\",\"yes\":true}\n"                      // missing field
      "{\"k\":\"anc\",\"a\":\"1\",\"a\":\"1\",\"b\":\"2\",\"yes\":true}\n"  // duplicate field
      "{\"k\":\"zazo\",\"from\":\"x\",\"p\":{\"head\":\"h\",\"onto\":\"o\",\"bases\":[],"
      "\"merge\":{\"how\":\"merged\"},\"paths\":[]}}\n"                  // a Joined word in an Outcome
      "{broken\n"
      "\n"
      "{\"k\":\"out\",\"args\":[\"x\"],\"out\":\"caf\xC3\"}\n"          // an invalid byte is replaced
      "{\"k\":\"anc\",\"a\":\"3\",\"b\":\"4\",\"yes\":true}";           // no newline at the end
  const std::vector<FactEvent> read = read_journal_text(journal);
  // The survivors keep their order in the journal, so the indices below follow it.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], FactEvent(AncEvent{"1", "2", false}));
  // The lone byte C3 starts a UTF-8 sequence that never finishes; it becomes U+FFFD, the three
  // bytes EF BF BD, and the line is kept.
  EXPECT_EQ(std::get<OutEvent>(read[1]).out, "caf\xEF\xBF\xBD");
  EXPECT_EQ(read[2], FactEvent(AncEvent{"3", "4", true}));
}

TEST(ZazoRecords, OutcomesCompareByKindAndConflictPaths) {
  // outcome_of drops the commit a merge produced, so a merge made as "m" equals a planned clean
  // one. Conflict paths are kept and compared.
  EXPECT_TRUE(same_outcome(outcome_of(JoinedMerged{"m"}), OutcomeClean{}));
  EXPECT_TRUE(same_outcome(outcome_of(JoinedFf{"h"}), OutcomeFf{}));
  EXPECT_TRUE(same_outcome(outcome_of(JoinedConflict{{"a"}}), OutcomeConflict{{"a"}}));
  EXPECT_FALSE(same_outcome(outcome_of(JoinedConflict{{"a"}}), OutcomeConflict{{"a", "b"}}));
  EXPECT_FALSE(same_outcome(OutcomeClean{}, OutcomeFf{}));
  EXPECT_EQ(zazo_journal_key("acme__app"), "zazo/acme__app.jsonl");
}

TEST(ZazoRecords, LinesReadByNameWhereverTheirKeysStand) {
  struct Case {
    const char* line;
    bool reads;
  };
  // A false case loses the whole line, not just the bad field. Cases 5, 6 and 9 are read again
  // below by index, so their positions matter.
  const Case cases[] = {
      {R"({"a":"1","b":"2","yes":true,"k":"anc"})", true},               // `k` last
      {R"({"k":"anc","a":"1","b":"2","yes":"true"})", false},            // `yes` not a boolean
      {R"({"k":"out","args":["x"],"out":"y","extra":1})", true},         // an unknown key is dropped
      {R"({"k":"out","args":["x"],"out":"y","out":"z"})", false},        // a key twice
      {R"({"k":"view"})", false},                                        // a view without `v`
      {R"({"k":"merge","to":"t","from":"f","who":"w","m":{"at":["p"],"how":"conflict"}})", true},
      {R"({"k":"zazo","from":"x","p":{"head":"h","onto":"o","bases":[],"merge":{"how":"clean","at":null},"paths":[],"more":0}})", true},
      {R"({"k":"zazo","from":"x","p":{"head":"h","onto":"o","bases":[],"merge":{"how":"ff","at":["a"]},"paths":[]}})", false},
      {R"({"k":"zazo","from":"x","p":{"head":"h","onto":"o","bases":[],"merge":{"how":"conflict"},"paths":[]}})", false},
      {R"({"k":"zazo","from":"x","p":{"head":"h","onto":"o","bases":[],"merge":{"at":["a","b"],"how":"conflict"},"paths":[],"broke":null}})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(read_fact_event(c.line).has_value(), c.reads) << c.line;
  auto merge = read_fact_event(cases[5].line);
  ASSERT_TRUE(merge);
  // `at` stands before `how` in this line, so the paths must be held until the kind is known.
  EXPECT_EQ(std::get<MergeEvent>(*merge).m, Joined(JoinedConflict{{"p"}}));
  auto clean = read_fact_event(cases[6].line);
  ASSERT_TRUE(clean);
  // Case 6 has a null `at` and an unknown `more`; writing it back shows that neither survives the
  // reading.
  EXPECT_EQ(write_planned(std::get<ZazoEvent>(*clean).p),
            R"({"head":"h","onto":"o","bases":[],"merge":{"how":"clean"},"paths":[]})");
  auto conflict = read_fact_event(cases[9].line);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(std::get<ZazoEvent>(*conflict).p.merge, Outcome(OutcomeConflict{{"a", "b"}}));
  // A null `broke` reads as unset, the same as a missing key.
  EXPECT_FALSE(std::get<ZazoEvent>(*conflict).p.broke);
}

}  // namespace
}  // namespace halvorix::zazo
