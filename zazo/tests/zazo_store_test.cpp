// The zazo store against real repositories: each answer is computed once,
// kept in memory and in the repo's journal, and read back by a fresh store;
// failures leave no trace; the journal is compacted to what was used.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "testing/git_repo.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::zazo_store_test {

using halvorix::testing::GitRepo;
using namespace halvorix::zazo;

// A store in memory (keys relative to the seam's root).
class MemoryStore final : public seam::Store {
 public:
  // Each override holds this lock for its whole body. The tests also touch `values` directly,
  // between calls to the store.
  std::mutex mu;
  std::map<std::string, std::string> values;
  // Refuses whole writes only. `append` ignores it, so a test can make a compaction's rewrite fail
  // while single lines still reach the journal.
  bool refuse_writes = false;
  // Appends are not counted, which lets a test tell a rewritten journal from one that only gained
  // lines.
  size_t writes = 0;  // whole writes that went through

  Result<std::optional<seam::Bytes>> read(std::string_view key) override {
    std::lock_guard lock(mu);
    auto it = values.find(std::string(key));
    // A missing key is a successful read of nothing, not an error.
    if (it == values.end()) return std::optional<seam::Bytes>{};
    return std::optional<seam::Bytes>(it->second);
  }
  Status write(std::string_view key, std::string_view bytes) override {
    std::lock_guard lock(mu);
    // Checked before anything changes, so a refused write leaves both the old value and the count
    // as they were.
    if (refuse_writes) return fail("the disk is full");
    ++writes;
    values[std::string(key)] = std::string(bytes);
    return ok();
  }
  Status append(std::string_view key, std::string_view line) override {
    std::lock_guard lock(mu);
    // The newline is added here, so callers pass a line without one. Indexing the map creates the
    // value on the first append.
    values[std::string(key)] += std::string(line) + "\n";
    return ok();
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : values)
      if (k.starts_with(prefix)) out.push_back(k);
    return out;
  }
  Status remove(std::string_view key) override {
    std::lock_guard lock(mu);
    values.erase(std::string(key));
    return ok();
  }
  Result<bool> exists(std::string_view key) override {
    std::lock_guard lock(mu);
    return values.contains(std::string(key));
  }
};

struct ZazoStoreTest : ::testing::Test {
  // Must stay above `ts`, which is initialised from it: members are built in the order they are
  // declared.
  std::shared_ptr<MemoryStore> mem = std::make_shared<MemoryStore>();
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), mem};
  PlansRepo repo{"acme/app", "acme__app"};
  // The full key as the memory store sees it. The tenant's store puts "t/acme/" before the key
  // that zazo_journal_key gives, and error texts show the key without that prefix.
  const std::string journal_key = "t/acme/zazo/acme__app.jsonl";
  GitRepo git = GitRepo::init();
  Identity who{"Halvorix", "ci@example.test"};
  std::string base, target, change, clash;

  // Both branches are made before `target` is committed, so all three later commits fork from
  // `base`. Target and clash change a.txt while change touches only b.txt. Merging change into
  // target is therefore clean, merging clash into target conflicts in a.txt, and merging change
  // into base is a fast-forward.
  void SetUp() override {
    base = git.commit_files({{"a.txt", std::string("a\n")}, {"b.txt", std::string("b\n")}}, "base");
    git.branch("feature");
    git.branch("clash");
    target = git.commit_files({{"a.txt", std::string("A\n")}}, "target");
    git.checkout("feature");
    change = git.commit_files({{"b.txt", std::string("B\n")}}, "change");
    git.checkout("clash");
    clash = git.commit_files({{"a.txt", std::string("mine\n")}}, "clash");
    // Leaves main checked out at `target`, so a later commit made on main has `target` as its
    // parent.
    git.checkout("main");
  }

  // Returns a copy taken under the lock. Indexing creates an empty value when the key is absent,
  // so a test that checks that no journal exists must do so before calling this.
  std::string journal() {
    std::lock_guard lock(mem->mu);
    return mem->values[journal_key];
  }
  // Counts newlines, and each appended record ends with one, so this is the number of records.
  size_t journal_lines() {
    const std::string j = journal();
    return static_cast<size_t>(std::count(j.begin(), j.end(), '\n'));
  }
};

TEST_F(ZazoStoreTest, AnAnswerIsComputedOnceAndReadBackByTheNextStore) {
  ZazoStore first;
  auto merged = cached_merge(first, ts, repo, git.dir(), target, change, who);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  ASSERT_TRUE(std::holds_alternative<JoinedMerged>(*merged));
  EXPECT_TRUE(cached_is_ancestor(first, ts, repo, git.dir(), base, target));
  // A real "no" from git is an answer too: it is remembered and journaled like a "yes".
  EXPECT_FALSE(cached_is_ancestor(first, ts, repo, git.dir(), target, base));
  auto listed = cached_git_output(first, ts, repo, git.dir(), {"ls-tree", target, "a.txt"});
  ASSERT_TRUE(listed.has_value());
  // Asked again: from memory, no new run, no new line.
  EXPECT_EQ(*cached_merge(first, ts, repo, git.dir(), target, change, who), *merged);
  EXPECT_TRUE(cached_is_ancestor(first, ts, repo, git.dir(), base, target));
  // Four different questions in the order they were first asked; the repeats above add nothing. A
  // merge is listed with the joined commit first and the one it goes onto second.
  EXPECT_EQ(recent_zazo_runs(first),
            (std::vector<std::string>{fmt::format("merge {} onto {}", change, target),
                                      fmt::format("ancestor {} of {}", base, target),
                                      fmt::format("ancestor {} of {}", target, base),
                                      fmt::format("ls-tree {} a.txt", target)}));
  EXPECT_EQ(journal_lines(), 4u);

  // A store of the next daemon answers from the journal without git.
  ZazoStore next;
  // The new store shares only the memory store and the repository with the first, so an equal
  // answer has to come from the journal.
  EXPECT_EQ(*cached_merge(next, ts, repo, git.dir(), target, change, who), *merged);
  EXPECT_FALSE(cached_is_ancestor(next, ts, repo, git.dir(), target, base));
  EXPECT_EQ(cached_git_output(next, ts, repo, git.dir(), {"ls-tree", target, "a.txt"}), listed);
  EXPECT_EQ(lookup_merge(next, ts, repo, git.dir(), target, change, who), *merged);
  // Checked before the new questions below, which do need git.
  EXPECT_TRUE(recent_zazo_runs(next).empty());

  // Outcomes of every kind.
  EXPECT_EQ(*cached_merge(next, ts, repo, git.dir(), base, change, who), Joined(JoinedFf{change}));
  // clash and target both rewrite a.txt from the same base, so that path is the whole conflict
  // list.
  EXPECT_EQ(*cached_merge(next, ts, repo, git.dir(), target, clash, who), Joined(JoinedConflict{{"a.txt"}}));
  // The identity is part of what a merge is remembered under. Another one misses even for a
  // conflict, which makes no commit.
  EXPECT_EQ(lookup_merge(next, ts, repo, git.dir(), target, clash, Identity{"Other", "o@example.test"}), std::nullopt);
}

TEST_F(ZazoStoreTest, AMergedCommitTheMirrorLostIsComputedAgain) {
  // A well-formed commit id that the repository does not hold.
  const std::string gone(40, 'e');
  // The journal is filled before the store is first asked, since that is when the store reads it.
  mem->values[journal_key] =
      fmt::format("{}\n", write_fact_event(MergeEvent{target, change, identity_text(who), JoinedMerged{gone}})) +
      fmt::format("{}\n", write_fact_event(MergeEvent{target, clash, identity_text(who), JoinedConflict{{"x"}}}));
  ZazoStore store;
  // A remembered merge is given out only while its commit is still in the repository.
  EXPECT_EQ(lookup_merge(store, ts, repo, git.dir(), target, change, who), std::nullopt);
  // A conflict names no commit, so it is taken as journaled. The path "x" is not one git would
  // report here, which shows that the answer came from the journal.
  EXPECT_EQ(lookup_merge(store, ts, repo, git.dir(), target, clash, who), Joined(JoinedConflict{{"x"}}));
  auto again = cached_merge(store, ts, repo, git.dir(), target, change, who);
  ASSERT_TRUE(again.has_value());
  // The new answer replaces the lost one with a commit that was really made.
  EXPECT_NE(std::get<JoinedMerged>(*again).at, gone);
}

TEST_F(ZazoStoreTest, FailuresLeaveNoTrace) {
  ZazoStore store;
  const std::string unknown(40, 'd');
  // The result is a plain bool, so a git failure looks like "not an ancestor" to the caller. The
  // difference is that a real "no" is journaled and this one must not be, or a commit fetched
  // later would keep its wrong answer.
  EXPECT_FALSE(cached_is_ancestor(store, ts, repo, git.dir(), unknown, target));  // git exits 128
  EXPECT_FALSE(cached_is_ancestor(store, ts, repo, git.dir(), unknown, target));
  EXPECT_EQ(cached_git_output(store, ts, repo, git.dir(), {"cat-file", "blob", unknown}), std::nullopt);
  EXPECT_FALSE(cached_merge(store, ts, repo, git.dir(), target, unknown, who).has_value());
  // Only runs that gave an answer are listed, so five failed asks leave the list empty.
  EXPECT_TRUE(recent_zazo_runs(store).empty());
  EXPECT_EQ(journal(), "");
}

TEST_F(ZazoStoreTest, RecordsWriteOnlyWhatChanged) {
  ZazoStore store;
  const Planned p{change, target, {base}, OutcomeClean{}, {"b.txt"}, {}, {}, {}};
  record_zazo(store, ts, repo, git.dir(), "feature", p);
  // Recording an equal plan again writes nothing; the same holds for the output below. Two lines
  // result from four calls.
  record_zazo(store, ts, repo, git.dir(), "feature", p);
  // An output's key is a list of words and need not be a git command, so callers can keep answers
  // they worked out themselves.
  record_output(store, ts, repo, git.dir(), {"carries", "a", "b", "c"}, "true");
  record_output(store, ts, repo, git.dir(), {"carries", "a", "b", "c"}, "true");
  EXPECT_EQ(journal_lines(), 2u);
  Planned moved = p;
  // One changed field makes it a new record. It is appended and the old line stays in the journal,
  // so a reader must let the later line win.
  moved.onto = change;
  record_zazo(store, ts, repo, git.dir(), "feature", moved);
  EXPECT_EQ(journal_lines(), 3u);

  ZazoStore next;
  EXPECT_EQ(lookup_zazo(next, ts, repo, git.dir(), "feature"), moved);  // the later line wins
  EXPECT_EQ(lookup_output(next, ts, repo, git.dir(), {"carries", "a", "b", "c"}), "true");
  EXPECT_EQ(lookup_zazo(next, ts, repo, git.dir(), "other"), std::nullopt);
}

TEST_F(ZazoStoreTest, CarriesAndBases) {
  ZazoStore store;
  // The key's second word differs in each of the three asks, so none can be answered from
  // another's result. The answer is kept as the text "true" or "false".
  EXPECT_EQ(cached_carries(store, ts, repo, git.dir(), {"carries", "1"}, target, clash), "false");  // a conflict
  // --no-ff forces a merge commit on top of target, so holder has both target and change as
  // parents.
  git.git({"checkout", "-q", "-b", "holder", target});
  git.git({"merge", "-q", "--no-ff", "-m", "take feature", change});
  const std::string holder = git.rev();
  EXPECT_EQ(cached_carries(store, ts, repo, git.dir(), {"carries", "2"}, holder, change), "true");
  // This merge would be clean, but target does not yet have the change to b.txt, so the answer is
  // still "false".
  EXPECT_EQ(cached_carries(store, ts, repo, git.dir(), {"carries", "3"}, target, change), "false");
  // The total for the three asks above. It rises if an ask starts to need more git runs or stops
  // being remembered.
  EXPECT_EQ(store.zazo_git_runs.load(), 6u);

  // feature forks at base; holder took target once; an orphan has no base.
  git.git({"checkout", "-q", "--orphan", "lone"});
  const std::string orphan = git.commit_files({{"z", std::string("z\n")}}, "orphan");
  // Back on main, whose tip is target, so `newer` is one commit after target.
  git.git({"checkout", "-q", "main"});
  const std::string newer = git.commit_files({{"n", std::string("n\n")}}, "newer");
  auto bases = cached_bases(store, ts, repo, git.dir(), {"bases", newer, "k"}, newer, {change, holder, orphan});
  ASSERT_TRUE(bases.has_value());
  // One line per head in the order asked: the head, a blank, then its bases. change meets newer at
  // base and holder meets it at target. The orphan's line ends right after the blank, and there is
  // no final newline.
  EXPECT_EQ(*bases, fmt::format("{} {}\n{} {}\n{} ", change, base, holder, target, orphan));
  // Read back: an orphan keeps its line with no bases; blank lines and
  // doubled blanks give nothing.
  const std::vector<HeadBases> rows = read_bases_answer(*bases + "\n\nx  a b\n");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].head, change);
  EXPECT_EQ(rows[0].bases, std::vector<std::string>{base});
  EXPECT_EQ(rows[1].bases, std::vector<std::string>{target});
  EXPECT_EQ(rows[2].head, orphan);
  EXPECT_TRUE(rows[2].bases.empty());
  EXPECT_EQ(rows[3].head, "x");
  EXPECT_EQ(rows[3].bases, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ZazoStoreTest, CompactionKeepsWhatWasUsedSinceTheLastOne) {
  ZazoStore store;
  EXPECT_TRUE(compact_zazo_journal(store, ts, repo, false).has_value());  // no record: untouched
  // Looks at the map itself, because journal() would create the key.
  EXPECT_FALSE(mem->values.contains(journal_key));

  ASSERT_TRUE(cached_merge(store, ts, repo, git.dir(), target, change, who).has_value());
  (void)cached_is_ancestor(store, ts, repo, git.dir(), base, target);
  record_zazo(store, ts, repo, git.dir(), "feature", Planned{change, target, {}, OutcomeClean{}, {}, {}, {}, {}});
  record_view(store, ts, repo, "feature", RawJson{R"({"repo":"acme/app","from":"feature"})"});
  // Both views belong to "feature". Each is journaled as it comes, and the compaction keeps only
  // the last.
  record_view(store, ts, repo, "feature", RawJson{R"({"repo":"acme/app","from":"feature","state":"queued"})"});
  ASSERT_TRUE(compact_zazo_journal(store, ts, repo, false).has_value());
  // The merge, the ancestry answer, the plan and one view.
  EXPECT_EQ(journal_lines(), 4u);  // one view line, the later one
  EXPECT_NE(journal().find("\"state\":\"queued\""), std::string::npos);

  // Only the merge is asked before the next compaction, which drops views.
  ASSERT_TRUE(cached_merge(store, ts, repo, git.dir(), target, change, who).has_value());
  ASSERT_TRUE(compact_zazo_journal(store, ts, repo, true).has_value());
  EXPECT_EQ(journal_lines(), 1u);
  EXPECT_TRUE(journal().starts_with("{\"k\":\"merge\""));
  // What a compaction drops is gone from memory as well as from the journal.
  EXPECT_EQ(lookup_zazo(store, ts, repo, git.dir(), "feature"), std::nullopt);

  // A failed rewrite names the journal; memory keeps its smaller contents.
  mem->refuse_writes = true;
  // The merge has not been asked for since the last compaction, so there is something to drop and
  // the journal has to be rewritten; otherwise the refused write would not be met.
  auto failed = compact_zazo_journal(store, ts, repo, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "rewriting zazo/acme__app.jsonl: the disk is full");
}

TEST_F(ZazoStoreTest, ACompactionLeavesTheJournalWhenNothingWasKeptOrDroppedSinceTheLastOne) {
  // The store counts its writes: a write is a change of an answer (kept or
  // dropped), never a lookup's mark of what it used, nor a view.
  bound::WriteEpoch epoch;
  // The store takes no epoch as an argument, so it has to be constructed while this object is
  // alive for its writes to be counted. Resetting it before the store exists would leave the count
  // still.
  auto building = std::make_unique<bound::WriteEpoch::Building>(epoch);
  ZazoStore store;
  building.reset();
  // ASSERT_TRUE inside a lambda returns from the lambda only; a failure is reported but the round
  // goes on.
  const auto merge = [&] { ASSERT_TRUE(cached_merge(store, ts, repo, git.dir(), target, change, who).has_value()); };
  const auto ancestor = [&] { (void)cached_is_ancestor(store, ts, repo, git.dir(), base, target); };
  const auto other_ancestor = [&] { (void)cached_is_ancestor(store, ts, repo, git.dir(), target, base); };
  merge();
  ancestor();
  // Sets the starting point for the rounds: two answers in the journal and no marks of use.
  ASSERT_TRUE(compact_zazo_journal(store, ts, repo, false).has_value());
  // One round asks, then compacts. `rewritten` is about the whole journal, `lines` is its length
  // afterwards, and `answers_written` says whether the epoch's count rose at any point in the
  // round.
  struct Round {
    const char* what;
    std::function<void()> asks;
    bool drop_views;
    bool rewritten;
    size_t lines;
    bool answers_written;
  };
  // The rounds share one store and each starts from what the last one left, so they cannot be
  // reordered or removed freely. The line counts run 2, 2, 3, 3, 3, 2, 3, 3, 2, 2, 3, 2: a new
  // answer or view adds one, and an answer not asked for or a dropped view takes one away.
  const std::vector<Round> rounds{
      {"the same asked again", [&] { merge(); ancestor(); }, false, false, 2, false},
      {"views dropped when none is held", [&] { merge(); ancestor(); }, true, false, 2, false},
      {"a new answer", [&] { merge(); ancestor(); other_ancestor(); }, false, true, 3, true},
      {"all asked again", [&] { merge(); ancestor(); other_ancestor(); }, false, false, 3, false},
      {"all looked up, none computed",
       [&] {
         // A lookup that finds its answer marks it as used, and so does recording an answer that
         // is already held. Neither counts as a write, so all three answers stay and the journal
         // is not touched.
         EXPECT_TRUE(lookup_merge(store, ts, repo, git.dir(), target, change, who).has_value());
         record_ancestry(store, ts, repo, git.dir(), {AncestryAnswer{base, target, true}});
         other_ancestor();
       },
       false, false, 3, false},
      {"one answer not asked", [&] { merge(); ancestor(); }, false, true, 2, true},
      {"a view recorded",
       [&] {
         merge();
         ancestor();
         // The view makes the compaction rewrite the journal, but it is not an answer, so the
         // epoch's count stays where it was.
         record_view(store, ts, repo, "feature", RawJson{R"({"repo":"acme/app","from":"feature"})"});
       },
       false, true, 3, false},
      {"the view held, nothing new", [&] { merge(); ancestor(); }, false, false, 3, false},
      {"the view dropped for the moves file", [&] { merge(); ancestor(); }, true, true, 2, false},
      {"an answer recorded as it stands",
       [&] {
         merge();
         ancestor();
         record_ancestry(store, ts, repo, git.dir(), {AncestryAnswer{base, target, true}});
       },
       false, false, 2, false},
      {"an answer recorded anew",
       [&] {
         merge();
         ancestor();
         // The first answer is already held and only gets its mark; the second is new. The journal
         // goes from two lines to three.
         record_ancestry(store, ts, repo, git.dir(), {AncestryAnswer{base, target, true}, AncestryAnswer{target, base, false}});
       },
       false, true, 3, true},
      {"the recorded answer not asked", [&] { merge(); ancestor(); }, false, true, 2, true},
  };
  for (const Round& r : rounds) {
    // Both counts are taken before the asks, so answers kept while asking are measured together
    // with those the compaction drops. Lines appended by the asks do not raise `writes`.
    const size_t writes = mem->writes;
    const uint64_t count = epoch.count();
    r.asks();
    ASSERT_TRUE(compact_zazo_journal(store, ts, repo, r.drop_views).has_value()) << r.what;
    EXPECT_EQ(mem->writes > writes, r.rewritten) << r.what;
    EXPECT_EQ(journal_lines(), r.lines) << r.what;
    EXPECT_EQ(epoch.count() > count, r.answers_written) << r.what;
  }

  // A rewrite that failed left the dropped answer in the journal: the next
  // compaction writes it again, though nothing was kept or dropped since.
  mem->refuse_writes = true;
  // Only the merge is asked for, so the compaction drops the ancestry answer from memory and then
  // fails to write. The journal keeps both lines.
  merge();
  ASSERT_FALSE(compact_zazo_journal(store, ts, repo, false).has_value());
  EXPECT_EQ(journal_lines(), 2u);
  mem->refuse_writes = false;
  merge();
  // Memory has not changed since the failed attempt, so comparing it with the last compaction
  // alone would skip the write. The failure has to be remembered for the dropped line to leave the
  // journal.
  ASSERT_TRUE(compact_zazo_journal(store, ts, repo, false).has_value());
  EXPECT_EQ(journal_lines(), 1u);
  ZazoStore next;
  EXPECT_TRUE(lookup_merge(next, ts, repo, git.dir(), target, change, who).has_value());
}

TEST_F(ZazoStoreTest, CompactionKeepsTheOutputsUsedSinceTheLastOneByEveryWayOfAsking) {
  // Each way of asking for a remembered output marks it used, and a
  // compaction clears the marks: what the next one keeps is what was asked
  // for after this one.
  using Ask = std::function<void(ZazoStore&, const OutputKey&)>;
  // Each name serves twice, as the label of the way of asking and as the second word of the
  // output's key.
  const std::map<std::string, Ask> asks = {
      {"read_outputs",
       [&](ZazoStore& s, const OutputKey& key) {
         // Starts null so that the assertion below fails if the second callback is never called or
         // is given no output.
         const std::string* seen = nullptr;
         read_outputs(
             s, ts, repo, git.dir(), 1,
             [&](size_t, std::vector<std::string_view>& words) { words.assign(key.begin(), key.end()); },
             [&](size_t, const std::string* output) { seen = output; });
         ASSERT_NE(seen, nullptr);
         EXPECT_EQ(*seen, "out " + key[1]);
       }},
      {"lookup_output", [&](ZazoStore& s, const OutputKey& key) { EXPECT_EQ(lookup_output(s, ts, repo, git.dir(), key), "out " + key[1]); }},
      {"record_output", [&](ZazoStore& s, const OutputKey& key) { record_output(s, ts, repo, git.dir(), key, "out " + key[1]); }},
      {"cached_git_output", [&](ZazoStore& s, const OutputKey& key) { EXPECT_EQ(cached_git_output(s, ts, repo, git.dir(), key), "out " + key[1]); }},
  };
  // These words are no git command, so cached_git_output can only answer them from what was
  // recorded.
  const auto key_of = [](const std::string& way) { return OutputKey{"asked", way}; };
  // The quotes matter: they match the word in the key but not the recorded output, where the same
  // word follows "out ".
  const auto kept = [&](const std::string& way) { return journal().find("\"" + way + "\"") != std::string::npos; };
  ZazoStore store;
  for (const auto& [way, ask] : asks) record_output(store, ts, repo, git.dir(), key_of(way), "out " + way);
  record_output(store, ts, repo, git.dir(), key_of("never"), "out never");
  ASSERT_TRUE(compact_zazo_journal(store, ts, repo, false).has_value());
  // Recorded since the last compaction: all kept.
  for (const auto& [way, ask] : asks) EXPECT_TRUE(kept(way)) << way;
  EXPECT_TRUE(kept("never"));

  // One way at a time: the output asked for stays, the others go.
  for (const auto& [way, ask] : asks) {
    ZazoStore next;  // reads the journal back
    // Needed in every round because the last one ended with an emptied journal. Recording counts
    // as use, so these outputs all survive the compaction that follows, which then clears their
    // marks.
    for (const auto& entry : asks) record_output(next, ts, repo, git.dir(), key_of(entry.first), "out " + entry.first);
    ASSERT_TRUE(compact_zazo_journal(next, ts, repo, false).has_value());
    ask(next, key_of(way));
    ASSERT_TRUE(compact_zazo_journal(next, ts, repo, false).has_value());
    // Just one output was asked for between the two compactions, so it alone is left.
    for (const auto& entry : asks) EXPECT_EQ(kept(entry.first), entry.first == way) << way << " asked, " << entry.first;
    EXPECT_FALSE(kept("never")) << way;
    // Nothing asked since: nothing kept.
    ASSERT_TRUE(compact_zazo_journal(next, ts, repo, false).has_value());
    EXPECT_FALSE(kept(way)) << way;
  }
}

TEST_F(ZazoStoreTest, AViewTheMovesFileWasSavedWithIsNotJournaledAgainUntilItChanges) {
  ZazoStore store;
  const RawJson queued{R"({"repo":"acme/app","from":"feature","state":"queued"})"};
  const RawJson judging{R"({"repo":"acme/app","from":"feature","state":"judging"})"};
  record_view(store, ts, repo, "feature", queued);
  // Passing true drops the views from the journal, and the store then remembers them as saved
  // elsewhere.
  ASSERT_TRUE(compact_zazo_journal(store, ts, repo, true).has_value());  // the moves file holds it
  EXPECT_EQ(journal(), "");
  // Equal to the saved view, so there is nothing to write.
  record_view(store, ts, repo, "feature", queued);
  EXPECT_EQ(journal(), "");
  // A new view is journaled, and so is the saved one coming back after it.
  record_view(store, ts, repo, "feature", judging);
  EXPECT_EQ(journal_lines(), 1u);
  // Although this view was saved before, the journal's last line now says "judging". Without a new
  // line a replay would end on that older state.
  record_view(store, ts, repo, "feature", queued);
  EXPECT_EQ(journal_lines(), 2u);
  // A save that failed keeps the journal's views: they are still owed.
  ASSERT_TRUE(compact_zazo_journal(store, ts, repo, false).has_value());
  EXPECT_EQ(collect_journal_views(ts)["acme/app"]["feature"].text, queued.text);
  ASSERT_TRUE(compact_zazo_journal(store, ts, repo, true).has_value());
  // The compaction before this one passed true, so "queued" counts as saved again.
  record_view(store, ts, repo, "feature", queued);
  EXPECT_EQ(journal(), "");
  // Another daemon's store knows nothing saved: it journals the view.
  ZazoStore next;
  // What was saved is known to one store's memory only, so a fresh store has to write the view.
  record_view(next, ts, repo, "feature", queued);
  EXPECT_EQ(journal_lines(), 1u);
}

TEST_F(ZazoStoreTest, ARecordMadeOnlyByAViewRewritesTheJournalWithoutAnswers) {
  ZazoStore first;
  (void)cached_is_ancestor(first, ts, repo, git.dir(), base, target);
  ZazoStore second;
  record_view(second, ts, repo, "feature", RawJson{R"({"repo":"acme/app","from":"feature"})"});
  // The second store has asked for no answer, only recorded a view, so the ancestry line the first
  // store wrote is not carried over.
  ASSERT_TRUE(compact_zazo_journal(second, ts, repo, false).has_value());
  EXPECT_EQ(journal(), "{\"k\":\"view\",\"v\":{\"repo\":\"acme/app\",\"from\":\"feature\"}}\n");
  auto views = collect_journal_views(ts);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views["acme/app"].contains("feature"));
}

TEST_F(ZazoStoreTest, AViewTheCallerCannotReadLeavesTheLastOneItCan) {
  ZazoStore store;
  record_view(store, ts, repo, "feature", RawJson{R"({"repo":"acme/app","from":"feature","n":1})"});
  record_view(store, ts, repo, "feature", RawJson{R"({"repo":"acme/app","from":"feature","n":"bad"})"});
  // The test is applied to each line as it is replayed, so a rejected line is skipped and the
  // earlier view stands. Without a test, as below, the later line wins.
  auto views = collect_journal_views(ts, [](const RawJson& raw) { return raw.text.find("bad") == std::string::npos; });
  EXPECT_EQ(views["acme/app"]["feature"].text, R"({"repo":"acme/app","from":"feature","n":1})");
  EXPECT_EQ(collect_journal_views(ts)["acme/app"]["feature"].text, R"({"repo":"acme/app","from":"feature","n":"bad"})");

  // The next daemon's store replays with the same test: the unreadable line
  // does not replace the good view, and the rewrite keeps the good one.
  ZazoStore next;
  // Has to be set before the store is first asked something, because that ask replays the journal
  // with this test.
  next.view_readable = [](const RawJson& raw) { return raw.text.find("bad") == std::string::npos; };
  (void)cached_is_ancestor(next, ts, repo, git.dir(), base, target);
  ASSERT_TRUE(compact_zazo_journal(next, ts, repo, false).has_value());
  EXPECT_NE(journal().find(R"({"k":"view","v":{"repo":"acme/app","from":"feature","n":1}})"), std::string::npos)
      << journal();
  EXPECT_EQ(journal().find("bad"), std::string::npos) << journal();
}

TEST_F(ZazoStoreTest, TheSweepKeepsRegisteredJournalsOnly) {
  ZazoStore store;
  (void)cached_is_ancestor(store, ts, repo, git.dir(), base, target);
  // In the key the slash becomes "__" and an underscore becomes "_5f", so a double underscore
  // inside a name cannot be mistaken for the slash. The sweep has to match such keys as well as
  // plain ones.
  const PlansRepo odd{"_odd/x__y", "_5fodd__x_5f_5fy"};
  (void)cached_is_ancestor(store, ts, odd, git.dir(), base, target);
  (void)cached_is_ancestor(store, ts, PlansRepo{"acme/gone", "acme__gone"}, git.dir(), base, target);
  forget_unregistered_plans(store, ts, {repo, odd});
  EXPECT_TRUE(mem->values.contains(journal_key));
  EXPECT_TRUE(mem->values.contains("t/acme/zazo/_5fodd__x_5f_5fy.jsonl"));
  EXPECT_FALSE(mem->values.contains("t/acme/zazo/acme__gone.jsonl"));
  // The sweep clears memory too, where records are found by the repo's name and not by its key.
  EXPECT_FALSE(store.repos.lock()->contains("acme/gone"));

  // An empty list means that nothing is registered, so every journal goes.
  forget_unregistered_plans(store, ts, {});
  EXPECT_TRUE(mem->list("t/acme/zazo/")->empty());
}

TEST(ZazoStoreRecent, AFullListDropsItsOldestHalf) {
  ZazoStore store;
  // Fills the list to its cap so that the next run has to make room.
  store.recent_zazo_runs.lock()->assign(kRecentZazoRunsCap, "x");
  GitRepo git = GitRepo::init();
  const std::string c = git.commit_files({{"a", std::string("a\n")}}, "a");
  auto mem = std::make_shared<MemoryStore>();
  const seam::TenantStore ts{*seam::parse_tenant_id("acme"), mem};
  // A commit counts as its own ancestor, so one commit is enough to get a successful run.
  EXPECT_TRUE(cached_is_ancestor(store, ts, PlansRepo{"acme/app", "acme__app"}, git.dir(), c, c));
  auto runs = recent_zazo_runs(store);
  // The newer half, 5000 entries, is kept, and the new run is added after it.
  EXPECT_EQ(runs.size(), 5001u);
  EXPECT_EQ(runs.back(), fmt::format("ancestor {} of {}", c, c));
}

TEST_F(ZazoStoreTest, ABatchJournalsItsViewsInOneAppendWhenTheLastBatchEnds) {
  const RawJson queued{R"({"repo":"acme/app","from":"feature","state":"queued"})"};
  const RawJson judging{R"({"repo":"acme/app","from":"feature","state":"judging"})"};
  const RawJson other{R"({"repo":"acme/app","from":"other","state":"queued"})"};
  {
    ZazoStore store;
    {
      // Batches nest: the end of the inner one writes nothing, because the outer one is still
      // open.
      const ViewBatch outer(store, ts, repo);
      {
        const ViewBatch inner(store, ts, repo);
        record_view(store, ts, repo, "feature", queued);
        record_view(store, ts, repo, "other", other);
      }
      // Memory has them at once; the journal once the last batch ends.
      record_view(store, ts, repo, "feature", queued);
      // Three views have been recorded by now, and the last equals what memory already holds for
      // "feature".
      EXPECT_EQ(journal(), "");
      record_view(store, ts, repo, "feature", judging);
    }
    // The lines are "queued" for feature, "queued" for other and "judging" for feature. The repeat
    // added none, and the order is kept so that "judging" wins on replay.
    EXPECT_EQ(journal_lines(), 3u);
    EXPECT_EQ(collect_journal_views(ts)["acme/app"]["feature"].text, judging.text);
    EXPECT_EQ(collect_journal_views(ts)["acme/app"]["other"].text, other.text);
    // Without a batch, a view is journaled when recorded.
    record_view(store, ts, repo, "feature", queued);
    EXPECT_EQ(journal_lines(), 4u);
  }
  {
    // A rewrite holds the views held back; one that fails leaves them to the
    // journal as it was.
    ZazoStore store;
    // This batch stays open to the end of the block, so the checks inside it see what a compaction
    // does with views that are still held back.
    const ViewBatch batch(store, ts, repo);
    record_view(store, ts, repo, "feature", judging);
    ASSERT_TRUE(compact_zazo_journal(store, ts, repo, false).has_value());
    // The rewrite includes the held view and replaces the four lines that were there.
    EXPECT_EQ(journal_lines(), 1u);
    record_view(store, ts, repo, "feature", queued);
    mem->refuse_writes = true;
    EXPECT_FALSE(compact_zazo_journal(store, ts, repo, false).has_value());
    mem->refuse_writes = false;
    // The rewrite was refused, but an append is not, so the held view is added after the line
    // already there. It must not be lost just because the compaction failed.
    EXPECT_EQ(journal_lines(), 2u);
    EXPECT_EQ(collect_journal_views(ts)["acme/app"]["feature"].text, queued.text);
  }
  // The batch has ended by now. Its view had already been journaled, so closing it adds no second
  // copy.
  EXPECT_EQ(journal_lines(), 2u);
  {
    // A batch that held nothing leaves a journal it never read as it is.
    ZazoStore store;
    { const ViewBatch batch(store, ts, repo); }
    // Even with views to be dropped, a store that has no record of this repo leaves the journal
    // alone.
    ASSERT_TRUE(compact_zazo_journal(store, ts, repo, true).has_value());
    EXPECT_EQ(journal_lines(), 2u);
  }
  {
    // A store reading the journal in first journals what a batch held back.
    mem->values.erase(journal_key);
    ZazoStore store;
    const ViewBatch batch(store, ts, repo);
    record_view(store, ts, repo, "feature", judging);
    // Recording a plan makes the store read the journal. The held view is written first, so it is
    // found there while the batch is still open.
    record_zazo(store, ts, repo, git.dir(), "feature", Planned{change, target, {}, OutcomeClean{}, {}, {}, {}, {}});
    EXPECT_EQ(collect_journal_views(ts)["acme/app"]["feature"].text, judging.text);
  }
}


// Merges remembered together are the ones `cached_merge` makes and keeps,
// journaled once each, and read back by the next store.
TEST_F(ZazoStoreTest, MergesRememberedTogetherAreTheOnesMadeOneByOne) {
  ZazoStore together;
  // The first and last entries ask for the same merge, so four entries give three results: a clean
  // merge, a conflict and a fast-forward.
  remember_merges(together, ts, repo, git.dir(),
                  {{target, change, false}, {target, clash, false}, {base, change, true}, {target, change, false}}, who);
  EXPECT_EQ(journal_lines(), 3u);
  EXPECT_EQ(recent_zazo_runs(together).size(), 3u);
  // Asked again, nothing new is made or written.
  remember_merges(together, ts, repo, git.dir(), {{target, change, false}, {base, change, true}}, who);
  EXPECT_EQ(journal_lines(), 3u);

  // A separate memory store under the same tenant, so `alone` cannot find the journal that
  // `together` wrote and has to make each merge itself.
  auto other = std::make_shared<MemoryStore>();
  const seam::TenantStore apart{*seam::parse_tenant_id("acme"), other};
  ZazoStore alone;
  ZazoStore next;
  for (const auto& [to, from] : {std::pair{target, change}, std::pair{target, clash}, std::pair{base, change}}) {
    auto made = cached_merge(alone, apart, repo, git.dir(), to, from, who);
    ASSERT_TRUE(made) << made.error().to_string();
    // Equality includes the id of the merge commit, so both ways must produce the very same commit
    // and not just the same kind of result.
    EXPECT_EQ(lookup_merge(together, ts, repo, git.dir(), to, from, who), *made);
    EXPECT_EQ(lookup_merge(next, ts, repo, git.dir(), to, from, who), *made);
  }
  // Every answer `next` gave came from the journal written by `together`.
  EXPECT_TRUE(recent_zazo_runs(next).empty());
}

}  // namespace halvorix::zazo_store_test
