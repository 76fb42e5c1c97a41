/*
 * Runs compaction on files in a temporary folder and then looks at the files themselves.
 * compact_facts takes the days before a cutoff, folds the plain and the already compacted file of
 * a day into one fact per id, writes the gzip file and only then removes the plain one. The
 * fixture's store can slip an append in between those steps, to show that no fact is lost when a
 * writer is at work at the same time.
 */
#include "core/facts_compaction.hpp"

#include <gtest/gtest.h>

#include "core/facts_log.hpp"
#include "core/gzip.hpp"
#include "core/tests/dir_store.hpp"

namespace halvorix::core::facts_compaction_test {

namespace fs = std::filesystem;
using test_support::DirStore;
using test_support::TempDir;

constexpr uint64_t kMar8 = 1709856000;  // 2024-03-08T00:00:00Z
constexpr uint64_t kDay = 86400;

// A fixed id in place of the made-up one, so that two facts can share an id and whole lines can be
// compared.
Fact fact_at(std::string id, uint64_t at) {
  Fact f = new_fact("check_end", at);
  f.id = std::move(id);
  return f;
}

std::vector<std::string> ids(const std::vector<Fact>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.id);
  return out;
}

// A store that, once armed, appends a fact to the plain file of the day
// being compacted just as the compacted file is written: an append that
// races the compaction.
class RacingStore : public DirStore {
 public:
  using DirStore::DirStore;
  std::optional<std::string> race_line;
  Status write(std::string_view key, std::string_view bytes) override {
    if (race_line && key.ends_with(".ndjson.gz")) {
      // Dropping the three characters of ".gz" turns the compacted key into the key of the plain
      // file of the same day.
      std::string plain(key.substr(0, key.size() - 3));
      HX_TRY(DirStore::append(plain, *race_line));
      // Disarmed after one append, so that the next compaction runs undisturbed.
      race_line.reset();
    }
    return DirStore::write(key, bytes);
  }
};

// The order of the members matters: dir is built first because racing takes its path, and it is
// destroyed last, so the folder outlives the stores on it. racing and store share one object,
// which lets a test arm the race behind the store it hands to compaction.
struct Fixture {
  TempDir dir;
  std::shared_ptr<RacingStore> racing = std::make_shared<RacingStore>(dir.path());
  seam::TenantStore store{*seam::parse_tenant_id("acme"), racing};
  fs::path file(std::string_view name) const { return dir.path() / "t/acme/facts" / name; }
  std::string compacted_text(std::string_view day) const {
    auto gz = seam::store_read(store, facts_compacted_key(day));
    EXPECT_TRUE(gz && *gz);
    // EXPECT_TRUE does not end the function, so without this second check a missing file would be
    // dereferenced.
    if (!gz || !*gz) return {};
    return gunzip_bytes(**gz).value();
  }
};

TEST(FoldFacts, KeepsOnePerIdByTheRuleWhateverTheOrder) {
  Fact known_late = fact_at("k", 10);
  known_late.known_at = 500;
  Fact known_early = fact_at("k", 10);
  known_early.known_at = 50;
  Fact two_keys = fact_at("d", 7);
  two_keys.data = nlohmann::json{{"a", 1}, {"b", 2}};
  Fact one_key = fact_at("d", 7);
  one_key.data = nlohmann::json{{"a", 1}};
  Fact not_object = fact_at("d", 7);
  not_object.data = nlohmann::json::array({1, 2, 3});
  Fact line_b = fact_at("l", 9);
  line_b.repo = "b/b";
  Fact line_a = fact_at("l", 9);
  line_a.repo = "a/a";

  struct Case {
    std::vector<Fact> in;
    Fact want;
  };
  // One case for each step of the rule, each deciding where the earlier steps tie: the earlier
  // time wins, then the earlier known_at, then the data object with more keys, then the line that
  // sorts first. An array of three elements loses to an object with two keys, so its length does
  // not count.
  const std::vector<Case> cases{
      {{fact_at("x", 5), fact_at("x", 3)}, fact_at("x", 3)},
      {{known_late, known_early}, known_early},
      {{one_key, two_keys, not_object}, two_keys},
      {{line_b, line_a}, line_a},
  };
  for (const Case& c : cases) {
    // Each case is folded in both directions, because the survivor must not depend on which file
    // or line a copy came from.
    std::vector<Fact> forward = c.in, backward(c.in.rbegin(), c.in.rend());
    auto a = fold_facts(forward), b = fold_facts(backward);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], c.want) << write_fact_line(c.want);
    EXPECT_EQ(b, a);
  }
  // Sorted by time, then by id with a proper prefix first.
  auto sorted = fold_facts({fact_at("ab", 2), fact_at("z", 1), fact_at("a", 2)});
  EXPECT_EQ(ids(sorted), (std::vector<std::string>{"z", "a", "ab"}));
}

TEST(CompactFacts, DaysBeforeTheCutoffAreFoldedGzippedAndTheirPlainFilesRemoved) {
  Fixture fx;
  // Appended with the later fact first, so the compacted file is in time order only if compaction
  // sorts it.
  ASSERT_TRUE(append_fact(fx.store, fact_at("b", kMar8 + 20)));
  ASSERT_TRUE(append_fact(fx.store, fact_at("a", kMar8 + 10)));
  ASSERT_TRUE(append_fact(fx.store, fact_at("c", kMar8 + kDay)));      // 03-09
  ASSERT_TRUE(append_fact(fx.store, fact_at("d", kMar8 + 2 * kDay)));  // 03-10
  // The 8th holds a fact twice (once compacted earlier at a later time) and
  // two unreadable lines, one of them twice.
  Fact older = fact_at("a", kMar8 + 5);
  ASSERT_TRUE(seam::store_write(fx.store, facts_compacted_key("2024-03-08"),
                                gzip_bytes(write_fact_line(older) + "\nbroken two\n")));
  ASSERT_TRUE(seam::store_append(fx.store, facts_day_key("2024-03-08"), "broken one"));
  ASSERT_TRUE(seam::store_append(fx.store, facts_day_key("2024-03-08"), "broken one"));

  // The cutoff day itself is not compacted: the 8th and the 9th are folded, while the 10th keeps
  // its plain file.
  ASSERT_TRUE(compact_facts(fx.store, "2024-03-10"));

  EXPECT_FALSE(fs::exists(fx.file("2024-03-08.ndjson")));
  EXPECT_FALSE(fs::exists(fx.file("2024-03-09.ndjson")));
  EXPECT_TRUE(fs::exists(fx.file("2024-03-10.ndjson")));
  EXPECT_FALSE(fs::exists(fx.file("2024-03-10.ndjson.gz")));
  // Fact a stands at +5 from the compacted file and not at +10 from the plain one, since the
  // earlier time wins. The unreadable lines are kept, each once and after the facts, so compaction
  // does not throw away what it cannot read.
  EXPECT_EQ(fx.compacted_text("2024-03-08"), write_fact_line(older) + "\n" +
                                                 write_fact_line(fact_at("b", kMar8 + 20)) +
                                                 "\nbroken one\nbroken two\n");
  EXPECT_EQ(fx.compacted_text("2024-03-09"), write_fact_line(fact_at("c", kMar8 + kDay)) + "\n");
  // Written at the highest level: the gzip header says so.
  auto gz = seam::store_read(fx.store, facts_compacted_key("2024-03-09")).value().value();
  // Byte 8 of a gzip header holds the extra flags, where 2 marks the strongest compression.
  EXPECT_EQ(static_cast<unsigned char>(gz[8]), 2);
  // Readers see the same facts as before.
  auto day = read_facts_day(fx.store, "2024-03-08").value();
  EXPECT_EQ(ids(fold_facts(day.facts)), (std::vector<std::string>{"a", "b"}));
}

TEST(CompactFacts, ADayWithOnlyItsCompactedFileIsNotRewritten) {
  Fixture fx;
  // Not even gzip: compaction never reads it when no plain file is left.
  ASSERT_TRUE(seam::store_write(fx.store, facts_compacted_key("2024-03-01"), "kept as is"));
  ASSERT_TRUE(compact_facts(fx.store, "2024-03-10"));
  EXPECT_EQ(seam::store_read(fx.store, facts_compacted_key("2024-03-01")).value(), "kept as is");
}

TEST(CompactFacts, APlainFileThatGrowsMeanwhileStaysAndIsFoldedNextTime) {
  Fixture fx;
  ASSERT_TRUE(append_fact(fx.store, fact_at("first", kMar8 + 1)));
  // From here on, the write of the compacted file of the 8th first adds this line to its plain
  // file, after compaction has read that file.
  fx.racing->race_line = write_fact_line(fact_at("racer", kMar8 + 2));
  ASSERT_TRUE(compact_facts(fx.store, "2024-03-09"));
  // Removing the plain file now would lose the racer, which is not in the compacted file just
  // written.
  EXPECT_TRUE(fs::exists(fx.file("2024-03-08.ndjson")));
  // After the race "first" stands in both files; folding by id is what makes the repeat harmless
  // to readers.
  EXPECT_EQ(ids(fold_facts(read_facts_day(fx.store, "2024-03-08").value().facts)),
            (std::vector<std::string>{"first", "racer"}));

  // A late fact lands in a new plain file too; the next run folds it all in.
  ASSERT_TRUE(compact_facts(fx.store, "2024-03-09"));
  // Nothing raced this second run, so the plain file could go.
  EXPECT_FALSE(fs::exists(fx.file("2024-03-08.ndjson")));
  // The plain file of the 8th is gone by now, so this append makes a new one beside the compacted
  // file.
  ASSERT_TRUE(append_fact(fx.store, fact_at("late", kMar8 + 3)));
  ASSERT_TRUE(compact_facts(fx.store, "2024-03-09"));
  EXPECT_FALSE(fs::exists(fx.file("2024-03-08.ndjson")));
  EXPECT_EQ(fx.compacted_text("2024-03-08"), write_fact_line(fact_at("first", kMar8 + 1)) + "\n" +
                                                 write_fact_line(fact_at("racer", kMar8 + 2)) + "\n" +
                                                 write_fact_line(fact_at("late", kMar8 + 3)) + "\n");
}

TEST(CompactFacts, ABrokenCompactedFileEndsTheRunAndLeavesLaterDays) {
  Fixture fx;
  ASSERT_TRUE(append_fact(fx.store, fact_at("a", kMar8)));
  ASSERT_TRUE(append_fact(fx.store, fact_at("b", kMar8 + kDay)));
  ASSERT_TRUE(seam::store_write(fx.store, facts_compacted_key("2024-03-08"), "not gzip"));
  // The 8th comes first, and its compacted file cannot be unpacked. The run fails there and leaves
  // both plain files, so nothing is lost and a later run can start again.
  EXPECT_FALSE(compact_facts(fx.store, "2024-03-10"));
  EXPECT_TRUE(fs::exists(fx.file("2024-03-08.ndjson")));
  EXPECT_TRUE(fs::exists(fx.file("2024-03-09.ndjson")));
  EXPECT_FALSE(fs::exists(fx.file("2024-03-09.ndjson.gz")));
}

}  // namespace halvorix::core::facts_compaction_test
