/*
 * Pins down the JSON form of the smaller values that make up a usage record: placements and
 * quotes, jobs, CPU grants, measured use, lives, cache use and the word lists of the enums. Most
 * tests read a short text or write a value and compare the exact result, so key order, number form
 * and which absent fields are left out are all part of what is checked. The helpers read_error and
 * rewritten carry the reading side. These texts are nested inside stored records, so a changed
 * expectation here means a changed stored form.
 */
#include "core/usage_parts.hpp"
#include "core/stamp.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::core::usage_parts_test {

// Reads `text` as T: "" when it reads, else the error's text.
template <class T>
std::string read_error(std::string_view text) {
  // The text "" stands for success, so the table below can hold good and bad inputs side by side.
  auto r = base::from_json<T>(text);
  return r ? "" : r.error().to_string();
}

// Reads the text and writes the value again, which shows both the defaults filled in and the form
// the writer settles on. If the text does not read, the test is marked failed and "" comes back,
// so the caller's comparison fails as well.
template <class T>
std::string rewritten(std::string_view text) {
  auto r = base::from_json<T>(text);
  // The streamed part is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(r) << text << "\n" << r.error().to_string();
  return r ? base::to_json(*r) : "";
}

TEST(UsageParts, PlacementAndQuotes) {
  Placement p{"b", "cheapest", {}, std::nullopt};
  EXPECT_EQ(base::to_json(p), R"({"picked":"b","because":"cheapest","quotes":{}})");
  // Added as b, a, c but written as a, b, c, since the quotes are kept by name. An empty why is
  // left out, while a booked of 0 is still written.
  p.quotes["b"] = Quote{1.5, 10, true, 0, ""};
  p.quotes["a"] = Quote{2.0, 20, false, 3, "busy"};
  p.quotes["c"] = Quote{0.1, 0, true, 0, ""};
  p.decision = "d";
  EXPECT_EQ(base::to_json(p),
            R"({"picked":"b","because":"cheapest","quotes":{"a":{"secs":2.0,"cost":20,"available":false,"booked":3,"why":"busy"},)"
            R"("b":{"secs":1.5,"cost":10,"available":true,"booked":0},"c":{"secs":0.1,"cost":0,"available":true,"booked":0}},"decision":"d"})");
  // Quotes may be missing from the text and then read as empty, but they are always written.
  EXPECT_EQ(rewritten<Placement>(R"({"picked":"b","because":"x"})"),
            R"({"picked":"b","because":"x","quotes":{}})");
  // The whole number 1 is accepted for secs and written back as 1.0; booked is filled in as 0.
  EXPECT_EQ(rewritten<Quote>(R"({"secs":1,"cost":2,"available":true})"),
            R"({"secs":1.0,"cost":2,"available":true,"booked":0})");
  // A name given twice: the later quote stands.
  EXPECT_EQ(rewritten<Placement>(R"({"picked":"b","because":"x","quotes":{"a":{"secs":1,"cost":1,"available":true},"a":{"secs":2,"cost":2,"available":false}}})"),
            R"({"picked":"b","because":"x","quotes":{"a":{"secs":2.0,"cost":2,"available":false,"booked":0}}})");
}

TEST(UsageParts, ReadErrorsTable) {
  struct Case {
    std::string error;
    std::string want;  // a part of the error; "" = reads
  };
  // A field with a default may be missing but not null, as quotes, why and booked show. Whole
  // numbers are checked against their type: 4294967295 fits u32, one more does not. Unknown keys
  // are skipped however deeply nested. An empty array reads as Used, whose members are all
  // optional, while a plain number or word is refused with the struct's name.
  const Case cases[] = {
      {read_error<Placement>(R"({"picked":"b","because":"x","quotes":null})"), "invalid type: null"},
      {read_error<Placement>(R"({"picked":"b"})"), "missing field `because`"},
      {read_error<Quote>(R"({"secs":1,"cost":2,"available":true,"why":null})"), "invalid type: null"},
      {read_error<Quote>(R"({"secs":1,"cost":2,"available":true,"booked":null})"), "invalid type: null"},
      {read_error<Quote>(R"({"secs":"1","cost":2,"available":true})"), "invalid type: string \"1\""},
      {read_error<Quote>(R"({"secs":1,"cost":1.5,"available":true})"), "expected u64"},
      {read_error<Cpu>(R"({"cpus":4294967295,"weight":1,"held":"q"})"), ""},
      {read_error<Cpu>(R"({"cpus":4294967296,"weight":1,"held":"q"})"), "expected u32"},
      {read_error<Cpu>(R"({"cpus":-1,"weight":1,"held":"q"})"), "expected u32"},
      {read_error<Life>(R"({"detail":"x"})"), "missing field `stop`"},
      {read_error<Life>(R"({"stop":"done"})"),
       "unknown variant `done`, expected one of `completed`, `superseded`, `killed_hung`, "
       "`killed_limit`, `infra`"},
      {read_error<Life>(R"({"stop":"infra","stop":"infra"})"), "duplicate field `stop`"},
      {read_error<BuildCache>(R"({"tool":"t","slot":"s","start":"hit","compile_secs":1,"deps_built":1,"restore_secs":1})"),
       "missing field `saved_secs`"},
      {read_error<Used>("[]"), ""},
      {read_error<Used>("3"), "expected struct Used"},
      {read_error<Life>(R"("x")"), "expected struct Life"},
      {read_error<SupersededBy>("true"), "expected struct SupersededBy"},
      {read_error<BuildCache>("null"), "expected struct BuildCache"},
      {read_error<DirUse>("1.5"), "expected struct DirUse"},
      {read_error<Job>(R"({"id":"j","size":"s","duration_ms":1,"start_ms":2,"list_price":3,"x":{"y":[1,2]},"z":[{}]})"), ""},
  };
  for (const auto& c : cases) {
    // An empty want needs its own check, because find("") succeeds in any text and would let an
    // error pass.
    if (c.want.empty()) EXPECT_EQ(c.error, "");
    else EXPECT_NE(c.error.find(c.want), std::string::npos) << c.error << " / " << c.want;
  }
}

TEST(UsageParts, OptionalFormsOfJobCpuUsedAndSupersession) {
  // Of the three unset members only cache_hit is written, as null; the other two are left out.
  // Reading takes a null cache_hit and a missing one as the same.
  Job j{"j", "s", 1, 2, 3, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(base::to_json(j),
            R"({"id":"j","size":"s","duration_ms":1,"start_ms":2,"list_price":3,"cache_hit":null})");
  auto back = base::from_json<Job>(base::to_json(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, j);
  EXPECT_EQ(*base::from_json<Job>(R"({"id":"j","size":"s","duration_ms":1,"start_ms":2,"list_price":3})"), j);

  EXPECT_EQ(rewritten<Cpu>(R"({"cpus":2,"weight":2,"held":"q"})"),
            R"({"cpus":2,"weight":2.0,"held":"q"})");

  Used only_zero;
  // Zero is a measurement and is written; an unset member means not measured and is left out.
  only_zero.oom_kills = 0;
  EXPECT_EQ(base::to_json(only_zero), R"({"oom_kills":0})");
  EXPECT_EQ(base::to_json(Used{}), "{}");
  EXPECT_EQ(*base::from_json<Used>("{}"), Used{});
  Used nan;
  // A value that is not a number goes out as null and comes back as unset, so this is the case
  // where a Used does not return as it went in.
  nan.cpu_avg = NAN;
  EXPECT_EQ(base::to_json(nan), R"({"cpu_avg":null})");
  EXPECT_EQ(*base::from_json<Used>(base::to_json(nan)), Used{});
  // With none of the six values there is no Used at all, not an empty one. A single 0 is enough to
  // make one.
  EXPECT_FALSE(used_from(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt));
  EXPECT_EQ(used_from(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0),
            only_zero);

  // A null by reads as absent and is dropped on writing.
  EXPECT_EQ(rewritten<SupersededBy>(R"({"cause":"push","by":null})"), R"({"cause":"push"})");
}

TEST(UsageParts, LifeBuilders) {
  // An empty detail counts as none and is left out.
  EXPECT_EQ(base::to_json(new_life(Stop::completed, "")), R"({"stop":"completed"})");
  Life full = life_with_undecided(new_life(Stop::superseded, "moot"), "named");
  full.limit = 1;
  full.queued = 2;
  full.admitted = 3;
  EXPECT_EQ(base::to_json(full),
            R"({"stop":"superseded","detail":"moot","limit":1,"queued":2,"admitted":3,"undecided":"named"})");
  // Unlike detail, an undecided set to the empty text is kept: being set is what matters, not the
  // content.
  EXPECT_EQ(base::to_json(life_with_undecided(new_life(Stop::infra, ""), "")),
            R"({"stop":"infra","undecided":""})");
  // A second call replaces the word set earlier, here "named".
  EXPECT_EQ(life_with_undecided(full, "reuse").undecided, "reuse");
}

TEST(UsageParts, DirUseRestoreSecondsByStart) {
  struct Case { CacheStart start; double measured; uint64_t want; };
  // Only a hit or a partial start restored something, so only those keep the measured time,
  // rounded to whole seconds: 2.5 gives 3 and 2.4 gives 2. Warm and miss give 0 even with 9
  // measured, and so does a time that is not a number.
  const Case cases[] = {
      {CacheStart::hit, 2.5, 3}, {CacheStart::partial, 2.4, 2}, {CacheStart::warm, 9, 0},
      {CacheStart::miss, 9, 0},  {CacheStart::hit, NAN, 0},
  };
  for (const auto& c : cases) {
    DirUse d = new_dir_use("cargo", "target", c.start, std::nullopt, c.measured);
    EXPECT_EQ(d.restore_secs, c.want) << base::to_word(c.start);
    EXPECT_EQ(d.start, base::to_word(c.start));
  }
  EXPECT_EQ(base::to_json(new_dir_use("a", "c", CacheStart::hit, "L", 1)),
            R"({"adapter":"a","class":"c","start":"hit","layer":"L","restore_secs":1})");
}

template <class E>
void words_round_trip() {
  // Walks the enum's own word table, so a word added there is covered without a change here. A
  // value left out of the table is not noticed.
  for (const auto& [value, word] : base::Words<E>::words) {
    std::string text = base::to_json(value);
    EXPECT_EQ(text, fmt::format("\"{}\"", word));
    auto back = base::from_json<E>(text);
    ASSERT_TRUE(back) << word;
    EXPECT_EQ(*back, value);
  }
}

// A new enum needs its own line in this list.
TEST(UsageWords, EveryWordRoundTripsAndListsReadOnlyTheirOwn) {
  words_round_trip<RunKind>();
  words_round_trip<RunOutcome>();
  words_round_trip<Waste>();
  words_round_trip<SizeClass>();
  words_round_trip<BackendOwner>();
  words_round_trip<Stop>();
  words_round_trip<SupersessionCause>();
  words_round_trip<CacheStart>();
  words_round_trip<TreeKind>();

  // Words match exactly, so case and spaces count. "infra" is a word of Waste and of Stop but not
  // of RunOutcome, and must be refused here.
  for (const char* bad : {R"("Red")", R"(" red")", R"("red ")", R"("infra")"}) {
    auto r = base::from_json<RunOutcome>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().to_string().find(
                  "expected one of `green`, `red`, `error`, `cancelled`, `superseded`"),
              std::string::npos)
        << r.error().to_string();
  }
  // A word may also be given as an object with the word as its only key, but the value must then
  // be null.
  EXPECT_EQ(base::from_json<RunKind>(R"({"skipped":null})").value(), RunKind::skipped);
  EXPECT_FALSE(base::from_json<RunKind>(R"({"skipped":true})"));
  EXPECT_FALSE(base::from_json<RunKind>("3"));
  // The same word can stand in several lists; the type being read decides which value it gives.
  EXPECT_EQ(base::from_json<Waste>(R"("infra")").value(), Waste::infra);
  EXPECT_EQ(base::from_json<Stop>(R"("infra")").value(), Stop::infra);
  EXPECT_EQ(base::from_json<Waste>(R"("superseded")").value(), Waste::superseded);
}

}  // namespace halvorix::core::usage_parts_test
