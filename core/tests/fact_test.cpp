/*
 * Checks the one-line JSON form of a fact in both directions and the helpers that read its data. A
 * fact starts from new_fact, passes through the fact_with functions, each of which gives back the
 * fact with one more part set, and becomes a line in write_fact_line. parse_fact_line is stricter
 * than a plain JSON reader about missing, null and repeated keys.
 */
#include "core/fact.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace halvorix::core::fact_test {

TEST(Fact, FreshFactWritesOnlyItsRequiredKeys) {
  Fact f = new_fact("push", 1700000000);
  EXPECT_TRUE(f.id.starts_with("f-"));
  // The prefix "f-" and 31 more characters.
  EXPECT_EQ(f.id.size(), 33u);
  // Parts that were not set leave no key in the line: no repo, change, actor, data or known_at.
  EXPECT_EQ(write_fact_line(f),
            R"({"id":")" + f.id + R"(","at":1700000000,"kind":"push","source":"live","confidence":"exact"})");
}

TEST(Fact, FullFactKeepsKeyOrderAndRoundTrips) {
  Fact f = fact_with_provenance(
      fact_with_data(fact_with_actor(fact_with_change(fact_with_repo(new_fact("verdict", 5), "o/r"),
                                                      "abc"),
                                     "engine"),
                     nlohmann::json{{"b", 1}, {"a", "x"}}),
      "backfill", "inferred");
  // new_fact makes up an id, so a fixed one is put in to compare the whole line with a literal.
  f.id = "f-1";
  f.known_at = 9;
  std::string line = write_fact_line(f);
  // The top-level keys follow a fixed order that is not alphabetical, with known_at last. Inside
  // data the keys come out sorted: b was given first, but a is written first.
  EXPECT_EQ(line,
            R"({"id":"f-1","at":5,"kind":"verdict","repo":"o/r","change":"abc","actor":"engine",)"
            R"("source":"backfill","confidence":"inferred","data":{"a":"x","b":1},"known_at":9})");
  auto back = parse_fact_line(line);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, f);

  // An empty object is a value, not an absence.
  Fact e = fact_with_data(new_fact("k", 1), nlohmann::json::object());
  EXPECT_NE(write_fact_line(e).find(R"("data":{})"), std::string::npos);
}

TEST(Fact, LineReadingTable) {
  struct Case {
    const char* line;
    bool reads;
  };
  // Key order is free and unknown keys are ignored. The array form gives the fields by position:
  // id, at, kind, repo, change, actor, source, confidence. Null passes for data and known_at but
  // not for repo, at must be a whole number that is not negative, and a repeated key fails. After
  // the fact only white space may follow, so two facts glued together on a line do not parse here.
  const Case cases[] = {
      {R"({"id":"a","at":1,"kind":"k","source":"live","confidence":"exact"})", true},
      {R"({"confidence":"exact","source":"live","kind":"k","at":1,"id":"a"})", true},
      {R"({"id":"a","at":1,"kind":"k","source":"live","confidence":"exact","extra":{"x":[1]}})", true},
      {R"({"id":"a","at":1,"kind":"k","source":"live","confidence":"exact","data":null,"known_at":null})", true},
      {R"(["a",1,"k","","","","live","exact"])", true},
      {R"({"id":"a","at":1,"kind":"k","source":"live","confidence":"exact"}   )", true},
      {R"({"id":"a","at":1,"kind":"k","confidence":"exact"})", false},  // no source
      {R"({"id":"a","at":1,"kind":"k","source":"live"})", false},       // no confidence
      {R"({"id":"a","at":-1,"kind":"k","source":"live","confidence":"exact"})", false},
      {R"({"id":"a","at":1.5,"kind":"k","source":"live","confidence":"exact"})", false},
      {R"({"id":"a","at":1,"kind":"k","repo":null,"source":"live","confidence":"exact"})", false},
      {R"({"id":"a","id":"a","at":1,"kind":"k","source":"live","confidence":"exact"})", false},
      {R"({"id":"a","at":1,"kind":"k","source":"live","confidence":"exact"} x)", false},
      {R"({"id":"a","at":1,"kind":"k","source":"live","confidence":"exact"})"
       R"({"id":"b","at":1,"kind":"k","source":"live","confidence":"exact"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(parse_fact_line(c.line)), c.reads) << c.line;

  // Left-out texts read as empty, left-out data as null and a left-out known_at as no value, which
  // is the state new_fact starts from.
  auto sparse = parse_fact_line(R"({"id":"a","at":1,"kind":"k","source":"s","confidence":"c"})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->repo, "");
  EXPECT_TRUE(sparse->data.is_null());
  EXPECT_FALSE(sparse->known_at);
}

TEST(Fact, DataGetters) {
  auto f = parse_fact_line(
      R"({"id":"a","at":1,"kind":"k","source":"s","confidence":"c",)"
      R"("data":{"n":3,"f":3.0,"neg":-1,"e":1e2,"s":"text","big":18446744073709551615}})");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(fact_data_u64(*f, "n"), 3u);
  EXPECT_EQ(fact_data_u64(*f, "big"), UINT64_MAX);
  // Only numbers written as integers count: 3.0 and 1e2 are whole in value, but JSON reads both as
  // floating point, so they give nothing.
  EXPECT_EQ(fact_data_u64(*f, "f"), std::nullopt);
  EXPECT_EQ(fact_data_u64(*f, "neg"), std::nullopt);
  EXPECT_EQ(fact_data_u64(*f, "e"), std::nullopt);
  EXPECT_EQ(fact_data_u64(*f, "s"), std::nullopt);
  EXPECT_EQ(fact_data_u64(*f, "missing"), std::nullopt);
  EXPECT_EQ(fact_data_str(*f, "s"), "text");
  // The text getter returns an empty string for a value of another type and does not convert the
  // 3.
  EXPECT_EQ(fact_data_str(*f, "n"), "");
  // Values built in memory count the same.
  Fact m = fact_with_data(new_fact("k", 1), nlohmann::json{{"n", 7}, {"neg", -2}});
  // The library stores this 7 as a signed integer, while a 3 parsed from text is unsigned. The
  // getter has to take both kinds and still turn down negative ones.
  EXPECT_EQ(fact_data_u64(m, "n"), 7u);
  EXPECT_EQ(fact_data_u64(m, "neg"), std::nullopt);
  EXPECT_EQ(fact_data_u64(new_fact("k", 1), "n"), std::nullopt);  // data null

  Fact t = new_fact("k", 100);
  // The known time is the later of at and known_at: with at 100, a known_at of 50 leaves 100 and
  // one of 150 gives 150.
  EXPECT_EQ(fact_known_time(t), 100u);
  t.known_at = 50;
  EXPECT_EQ(fact_known_time(t), 100u);
  t.known_at = 150;
  EXPECT_EQ(fact_known_time(t), 150u);
}

}  // namespace halvorix::core::fact_test
