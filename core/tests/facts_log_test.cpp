/*
 * Exercises the day files of the facts log: appending puts a fact's line in the file of its UTC
 * day, and reading a day gives its facts along with the lines that could not be read. A day may
 * have a plain file, a compacted one or both, and they are read in that order without sorting or
 * folding. To show damage such as cut lines, bad bytes or a broken gzip file, the tests write the
 * files directly and not through append_fact.
 */
#include "core/facts_log.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/gzip.hpp"
#include "core/tests/dir_store.hpp"

namespace halvorix::core::facts_log_test {

using test_support::TempDir;
using test_support::tenant_store;

constexpr uint64_t kMidnight = 1704153600;  // 2024-01-02T00:00:00Z

// Read in binary so that line ends come back as written. A file that does not exist gives an empty
// string, so comparing two results does not prove that either file exists.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the order of the facts, since the tests below check the order in which the files were
// read.
std::vector<std::string> ids(const std::vector<Fact>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.id);
  return out;
}

Fact fact_at(std::string id, uint64_t at) {
  Fact f = new_fact("check_end", at);
  f.id = std::move(id);
  return f;
}

// One second before kMidnight is 23:59:59 on 1 January and kMidnight itself is already the 2nd. A
// whole day earlier still, the third fact falls on 31 December, so the year changes as well.
TEST(FactsLog, AcrossMidnightEachFactGoesToItsDay) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  ASSERT_TRUE(append_fact(store, fact_at("late", kMidnight - 1)));
  ASSERT_TRUE(append_fact(store, fact_at("early", kMidnight)));
  ASSERT_TRUE(append_fact(store, fact_at("late2", kMidnight - 86400 - 1)));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "t/acme/facts/2024-01-01.ndjson"));

  auto d1 = read_facts_day(store, "2024-01-01");
  auto d2 = read_facts_day(store, "2024-01-02");
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(ids(d1->facts), std::vector<std::string>{"late"});
  EXPECT_EQ(ids(d2->facts), std::vector<std::string>{"early"});
  EXPECT_EQ(d1->facts[0], fact_at("late", kMidnight - 1));
  // The days come back sorted, although the oldest one was written last.
  EXPECT_EQ(list_fact_days(store).value(),
            (std::vector<std::string>{"2023-12-31", "2024-01-01", "2024-01-02"}));
  auto none = read_facts_day(store, "2020-01-01");
  // A day without files is an empty day and not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->facts.empty());
}

// The first fact happened at 23:59:50 on the 1st and became known at 00:00:10 on the 2nd, so it
// stands in both days. The other happened on the 2nd with a known_at on the 1st; the known time is
// never before the event, so it gets no second copy.
TEST(FactsLog, KnownDayGetsASecondCopyOnlyWhenLater) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  Fact late = fact_at("known-later", kMidnight - 10);
  late.known_at = kMidnight + 10;
  Fact early = fact_at("known-earlier", kMidnight + 20);
  early.known_at = kMidnight - 100;
  ASSERT_TRUE(append_fact(store, late));
  ASSERT_TRUE(append_fact(store, early));
  EXPECT_EQ(ids(read_facts_day(store, "2024-01-01")->facts),
            std::vector<std::string>{"known-later"});
  // Both lines are in the order of the appends; the copy does not move to the place its own time
  // would give it.
  EXPECT_EQ(ids(read_facts_day(store, "2024-01-02")->facts),
            (std::vector<std::string>{"known-later", "known-earlier"}));
}

TEST(FactsLog, SeveralFactsAtOnceWriteTheSameFilesAsOneByOne) {
  TempDir one_dir, batch_dir;
  auto one = tenant_store(one_dir.path());
  auto batch = tenant_store(batch_dir.path());
  Fact late = fact_at("known-later", kMidnight - 10);
  late.known_at = kMidnight + 10;
  // The fact with two days stands in the middle of the batch, so its copy has to come before b in
  // the file of the 2nd. A batch that wrote the copies after everything else would give that file
  // another order.
  const std::vector<Fact> facts = {fact_at("a", kMidnight - 5), late, fact_at("b", kMidnight + 1),
                                   fact_at("c", kMidnight - 1)};
  for (const Fact& f : facts) ASSERT_TRUE(append_fact(one, f));
  ASSERT_TRUE(append_facts(batch, facts));
  for (std::string_view day : {"2024-01-01", "2024-01-02"}) {
    const auto rel = std::filesystem::path("t") / "acme" / "facts" / (std::string(day) + ".ndjson");
    EXPECT_EQ(file_text(batch_dir.path() / rel), file_text(one_dir.path() / rel)) << day;
    // Two missing files would compare equal above, so this makes sure that something was written.
    EXPECT_FALSE(file_text(batch_dir.path() / rel).empty()) << day;
  }
}

TEST(FactsLog, PlainFileFirstThenCompactedBadLinesOnceBlankLinesSilently) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  std::string a = write_fact_line(fact_at("a", kMidnight));
  std::string b = write_fact_line(fact_at("b", kMidnight + 1));
  std::string c = write_fact_line(fact_at("c", kMidnight + 2));
  // Covers a line ending in CR LF, an empty line, one of spaces and a tab, and one holding just an
  // em space in UTF-8. None of the blank ones may turn up among the unreadable lines.
  ASSERT_TRUE(seam::store_write(store, "facts/2024-01-02.ndjson",
                                b + "\r\n\n   \t\n\xe2\x80\x83\nnot json\n" + c + "\nnot json\n"));
  ASSERT_TRUE(seam::store_write(store, "facts/2024-01-02.ndjson.gz",
                                gzip_bytes(a + "\nnot json\nalso bad\n")));
  auto day = read_facts_day(store, "2024-01-02");
  ASSERT_TRUE(day) << day.error().to_string();
  // Fact a is the earliest but comes last, because the compacted file is read after the plain one
  // and the reader does not sort.
  EXPECT_EQ(ids(day->facts), (std::vector<std::string>{"b", "c", "a"}));
  // "not json" stands three times across the two files and is reported once, at the place where it
  // was first met.
  EXPECT_EQ(day->unreadable, (std::vector<std::string>{"not json", "also bad"}));

  // The caller may hand the plain file in itself.
  auto given = parse_facts_day(store, "2024-01-02", std::string_view(c));
  ASSERT_TRUE(given);
  // The text handed in takes the place of the plain file, so b, which is only on disk, is absent.
  // The compacted file is still read from the store.
  EXPECT_EQ(ids(given->facts), (std::vector<std::string>{"c", "a"}));
}

TEST(FactsLog, TornLastLineCostsOnlyThatLine) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  ASSERT_TRUE(append_fact(store, fact_at("one", kMidnight)));
  ASSERT_TRUE(append_fact(store, fact_at("two", kMidnight + 1)));
  // A crash in the middle of the third write leaves half a line behind.
  auto path = dir.path() / "t/acme/facts/2024-01-02.ndjson";
  // The first 20 characters hold no closing brace and no line end, as after a write that stopped
  // midway.
  std::string torn = write_fact_line(fact_at("three", kMidnight + 2)).substr(0, 20);
  { std::ofstream(path, std::ios::app | std::ios::binary) << torn; }

  auto day = read_facts_day(store, "2024-01-02");
  ASSERT_TRUE(day);
  // The cut line is reported but does not fail the day, and the whole lines before it still read.
  EXPECT_EQ(ids(day->facts), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(day->unreadable, std::vector<std::string>{torn});

  // The next append starts a line of its own after the cut one.
  ASSERT_TRUE(append_fact(store, fact_at("four", kMidnight + 3)));
  // The append puts in the line end that the cut line lacks. Without it the fourth fact would be
  // glued to the torn text and no longer stand on a line of its own.
  EXPECT_EQ(file_text(path), write_fact_line(fact_at("one", kMidnight)) + "\n" +
                                 write_fact_line(fact_at("two", kMidnight + 1)) + "\n" + torn + "\n" +
                                 write_fact_line(fact_at("four", kMidnight + 3)) + "\n");
  day = read_facts_day(store, "2024-01-02");
  ASSERT_TRUE(day);
  EXPECT_EQ(ids(day->facts), (std::vector<std::string>{"one", "two", "four"}));
  EXPECT_EQ(day->unreadable, std::vector<std::string>{torn});
}

// Files written before appends began a line of their own may hold a cut
// line with a whole fact glued to it: the fact at the end still reads, and
// the search for it stays linear in the line.
TEST(FactsLog, AGluedLineGivesBackTheFactAtItsEnd) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  Fact tricky = fact_at("tricky", kMidnight + 5);
  // Data chosen to mislead a search for where the fact begins or ends: a string with escaped
  // quotes around what looks like the start of a fact and with a backslash at its end, nested
  // objects that have an id of their own, and a string of bare braces.
  tricky.data = nlohmann::json{{"note", "a \"{\\\"id\\\":\" } ] \\"},
                               {"inner", {{"id", "x"}, {"at", 1}, {"kind", "k"}}},
                               {"list", {nlohmann::json::object({{"id", "y"}}), "}{"}}};
  const std::string whole = write_fact_line(tricky);
  struct Case {
    std::string cut;  // what the cut write left before the glued fact
    bool reads;       // whether the glued fact comes back
  };
  // The cuts run from a single brace to a fact that lacks only its last one. After a cut inside a
  // string, the quotes of the glued fact seem to open and close the wrong way round, so reading
  // from the left cannot find the start.
  const Case cases[] = {
      {whole.substr(0, 1), true},
      {whole.substr(0, 7), true},
      {whole.substr(0, whole.find("a \\\"") + 3), true},  // cut inside a string
      {whole.substr(0, whole.find("\"inner\"") + 9), true},   // cut before an object that starts with "id"
      {whole.substr(0, whole.size() - 1), true},
      {"}", true},
      {"\\", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(seam::store_write(store, "facts/2024-01-02.ndjson", c.cut + whole + "\n"));
    auto day = read_facts_day(store, "2024-01-02");
    ASSERT_TRUE(day);
    // Must stop the test on a mismatch, since the next line takes the first fact.
    ASSERT_EQ(day->facts.size(), c.reads ? 1u : 0u) << c.cut;
    EXPECT_EQ(day->facts[0], tricky) << c.cut;
    // Only the cut part is reported, without the fact that was saved from behind it.
    EXPECT_EQ(day->unreadable, std::vector<std::string>{c.cut});
  }

  // A line of many starts and no end: one unreadable line, read at once.
  std::string starts;
  // Each repeat looks like the start of a fact and opens an object and an array that never close.
  // 16000 repeats of 13 characters are 208000 characters; reading on to the end from each start
  // would take about 1.7 billion steps, and following the nesting by recursion would go 32000
  // levels deep.
  for (int i = 0; i < 16000; ++i) starts += "{\"id\":\"\",\"\":[";
  ASSERT_TRUE(seam::store_write(store, "facts/2024-01-02.ndjson", starts));
  const auto began = std::chrono::steady_clock::now();
  auto day = read_facts_day(store, "2024-01-02");
  // The bound is wide on purpose of the measure: it tells linear from quadratic work and says
  // nothing about small changes in speed.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_TRUE(day);
  EXPECT_TRUE(day->facts.empty());
  EXPECT_EQ(day->unreadable, std::vector<std::string>{starts});
}

TEST(FactsLog, BrokenCompactedFileAndInvalidUtf8) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  std::string a = write_fact_line(fact_at("a", kMidnight));
  // Invalid bytes in the plain file are replaced, not fatal.
  ASSERT_TRUE(seam::store_write(store, "facts/2024-01-02.ndjson", a + "\n\xff\xfe\n"));
  auto day = read_facts_day(store, "2024-01-02");
  ASSERT_TRUE(day);
  EXPECT_EQ(ids(day->facts), std::vector<std::string>{"a"});
  // Each of the two bad bytes becomes one U+FFFD, which is three bytes in UTF-8, so the reported
  // line is valid text even though the file is not.
  EXPECT_EQ(day->unreadable, std::vector<std::string>{"\xef\xbf\xbd\xef\xbf\xbd"});

  ASSERT_TRUE(seam::store_write(store, "facts/2024-01-02.ndjson.gz", "not gzip"));
  // The compacted file is held to a stricter rule than the plain one: if it cannot be unpacked, or
  // holds invalid UTF-8 as in the next case, the whole day fails, although the plain file alone
  // would read.
  EXPECT_FALSE(read_facts_day(store, "2024-01-02"));
  ASSERT_TRUE(seam::store_write(store, "facts/2024-01-02.ndjson.gz", gzip_bytes(a + "\n\xff\n")));
  EXPECT_FALSE(read_facts_day(store, "2024-01-02"));
}

TEST(FactsLog, ListsDaysOfBothFormsOnce) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  // The contents are just "x", so the days can only come from the file names. A day with both
  // forms is listed once, and notes.txt is not a day.
  for (const char* key : {"facts/2024-01-02.ndjson", "facts/2024-01-02.ndjson.gz",
                          "facts/2024-01-01.ndjson", "facts/notes.txt"})
    ASSERT_TRUE(seam::store_write(store, key, "x"));
  EXPECT_EQ(list_fact_days(store).value(), (std::vector<std::string>{"2024-01-01", "2024-01-02"}));
  // A second tenant on the same root sees none of these days, and having no folder at all is not
  // an error for it.
  EXPECT_TRUE(list_fact_days(tenant_store(dir.path(), "empty")).value().empty());
}

TEST(FactsLog, ConcurrentAppendsKeepWholeLines) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The times run from midnight to 249 seconds after it, so the four threads all write to the
      // file of the same day.
      for (int i = 0; i < 250; ++i) {
        // The padding makes each line longer than 200 bytes, so writes that mixed with each other
        // would leave unreadable lines.
        Fact f = fact_with_data(new_fact("tests", kMidnight + i),
                                nlohmann::json{{"thread", t}, {"pad", std::string(200, 'x')}});
        ASSERT_TRUE(append_fact(store, f));
      }
    });
  // The threads use the store and the folder by reference, so they must end before the day is read
  // and before either is destroyed.
  for (auto& th : threads) th.join();
  auto day = read_facts_day(store, "2024-01-02");
  ASSERT_TRUE(day);
  // Four threads with 250 facts each; a lost line would lower the count, and a mixed one would
  // show up as unreadable.
  EXPECT_EQ(day->facts.size(), 1000u);
  EXPECT_TRUE(day->unreadable.empty());
}

// A fact of a stable id that its writer makes again (after a kill, or when
// what it wrote after the fact failed) stands once in each of its days; a
// line of it cut short by a kill does not count.
TEST(FactsLog, AFactWrittenOnceStandsOnceInEachOfItsDays) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  // Ten seconds before midnight and known ten seconds after it, so each call has two days to check
  // and to write.
  Fact late = fact_at("touch:acme/app:abc:def", kMidnight - 10);
  late.known_at = kMidnight + 10;
  const auto plain = dir.path() / "t/acme/facts/2024-01-01.ndjson";
  ASSERT_TRUE(append_fact(store, fact_at("other", kMidnight - 20)));
  { std::ofstream(plain, std::ios::app | std::ios::binary) << write_fact_line(late).substr(0, 30) << "\n"; }
  // The cut line put in the file above is 30 characters long, which takes in the whole id and its
  // closing quote. A search of the file for the id would find it there and skip the write, so only
  // a line that reads as a fact may count as already written.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_fact_once(store, late));
  EXPECT_EQ(ids(read_facts_day(store, "2024-01-01")->facts),
            (std::vector<std::string>{"other", "touch:acme/app:abc:def"}));
  // The second day is checked for itself: it had no cut line and must also end up with one copy.
  EXPECT_EQ(ids(read_facts_day(store, "2024-01-02")->facts), std::vector<std::string>{"touch:acme/app:abc:def"});
  // A fact that holds the id only as a prefix of its own is another fact.
  ASSERT_TRUE(append_fact_once(store, fact_at("touch:acme/app:abc", kMidnight - 5)));
  // The other fact, the one written three times and the one with the shorter id; the cut line is
  // not among the facts.
  EXPECT_EQ(read_facts_day(store, "2024-01-01")->facts.size(), 3u);
}

// The answer goes by whole characters and not by bytes: the em space, which counts as blank in a
// day file, and the zero width space share their first two bytes in UTF-8 and differ only in the
// third.
TEST(FactsLog, BlankText) {
  EXPECT_TRUE(is_blank_text(""));
  EXPECT_TRUE(is_blank_text(" \t\r\x0b\x0c"));
  EXPECT_TRUE(is_blank_text("\xc2\xa0\xe3\x80\x80"));  // no-break and ideographic spaces
  EXPECT_FALSE(is_blank_text(" x "));
  EXPECT_FALSE(is_blank_text("\xe2\x80\x8b"));  // zero width space is not white space
}

}  // namespace halvorix::core::facts_log_test
