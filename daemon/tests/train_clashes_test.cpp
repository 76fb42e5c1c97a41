/*
 * Pushes branches that edit the same lines into a git repository, queues them for main and checks
 * which of them are told that they clash with changes ahead. The search tests the entries marked
 * as conflicted against those before them in the order, stores a rebase work item for a real clash
 * and then hands it to a callback. The stored item remembers the head it was made for, which keeps
 * a repeated search from telling the author twice. The last test connects that callback to the
 * event feed.
 */
#include "daemon/service/train/clashes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/events/feed.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/train/raise_work.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "daemon/tests/train_git_fixture.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon::train_git_test {

class ClashesTest : public TrainGitTest {
 protected:
  // Pushes the files to a branch and queues it behind the entries added so far. The place in the
  // vector is the index the tests use, which is one less than the change number they give it.
  void add(const std::string& from, uint64_t number, const std::map<std::string, std::optional<std::string>>& files) {
    TrainEntry e;
    e.from = from;
    e.to = "main";
    e.head = push(from, files);
    e.change.number = number;
    e.change.head = from;
    entries.push_back(e);
  }
  // Searches with the entries in the order they were added, so entry i has entries 0 to i-1 ahead
  // of it. The callback notes each raised item in a list, apart from the returned indices.
  std::vector<size_t> find(const std::set<size_t>& conflicted) {
    std::vector<size_t> order;
    for (size_t i = 0; i < entries.size(); ++i) order.push_back(i);
    return find_clashes(*service, repo, mirror(), "main", entries, order, conflicted,
                        [this](const Work& w, uint64_t n) { raised.emplace_back(w.from, n); }, 1000);
  }
  // Gives no value both when the read fails and when the branch has no open work.
  std::optional<Work> work_of(const std::string& from) {
    auto w = read_open_work(ts(), repo.repo, from);
    return w && *w ? std::optional<Work>(**w) : std::nullopt;
  }

  std::vector<TrainEntry> entries;
  std::vector<std::pair<std::string, uint64_t>> raised;
};

TEST_F(ClashesTest, AChangeClashingWithTwoAheadIsToldOnceAboutBoth) {
  add("a", 1, {{"src/app.c", std::string("int a = 2;\n")}});
  add("b", 2, {{"src/app.c", std::string("int a = 3;\n")}});
  add("c", 3, {{"src/app.c", std::string("int a = 4;\n")}});
  add("log1", 4, {{"CHANGELOG.md", std::string("# Log\n\n- one\n- old\n")}});
  add("log2", 5, {{"CHANGELOG.md", std::string("# Log\n\n- two\n- old\n")}});
  // Indices 1, 2 and 4 are b, c and log2. All three are tested, but only b and c are returned,
  // because log2's merge with log1 settles itself.
  EXPECT_EQ(find({1, 2, 4}), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(raised, (std::vector<std::pair<std::string, uint64_t>>{{"b", 2}, {"c", 3}}));
  auto c = work_of("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, core::WorkKind::rebase);
  EXPECT_EQ(c->head, entries[2].head);
  ASSERT_EQ(c->items.size(), 1u);
  const core::WorkItem& item = c->items[0];
  EXPECT_EQ(item.check, "conflict");
  // Both changes ahead are named in one item, but the advice and the command use the first, #1, as
  // the one to rebase onto.
  EXPECT_EQ(item.excerpt,
            "It clashes with #1 #2 ahead of it in the merge queue for main in src/app.c (no rule settles it): rebase "
            "onto #1 now; it then lands with or after them.\n");
  EXPECT_EQ(item.repro, "git fetch origin && git merge " + entries[0].head +
                            "   # #1 #2, ahead of it in the merge queue for main");
  EXPECT_EQ(item.changed, std::vector<std::string>{"src/app.c"});
  ASSERT_EQ(item.causes.size(), 2u);
  EXPECT_EQ(item.causes[1].change, 2u);
  EXPECT_EQ(item.causes[1].commit, entries[1].head);
  // With a single change ahead the text ends in "after it", where c's says "with or after them".
  EXPECT_NE(work_of("b")->items[0].excerpt.find("after it.\n"), std::string::npos);
  // The changelog's clash is settled by its driver: nothing is said.
  EXPECT_FALSE(work_of("log2"));

  // Again at the same heads: told already, nothing raised.
  raised.clear();
  // The same indices come back although nothing is raised: the result says who clashes, the
  // callback who is newly told.
  EXPECT_EQ(find({1, 2, 4}), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(raised.empty());
  // A new head of c is told again.
  entries[2].head = push("c", {{"src/app.c", std::string("int a = 5;\n")}});
  EXPECT_EQ(find({1, 2, 4}), (std::vector<size_t>{1, 2}));
  // Only c is raised, since b's head has not moved and its stored item still applies.
  EXPECT_EQ(raised, (std::vector<std::pair<std::string, uint64_t>>{{"c", 3}}));
}

TEST_F(ClashesTest, OnlyConflictedEntriesAreTested) {
  add("a", 1, {{"src/app.c", std::string("int a = 2;\n")}});
  add("b", 2, {{"src/app.c", std::string("int a = 3;\n")}});
  // The run count is taken before the searches, so an equal count afterwards shows that no merge
  // was tried. The two changes do edit the same line, so a search that ignored the conflicted set
  // would find a clash.
  const size_t runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();
  EXPECT_TRUE(find({}).empty());
  EXPECT_TRUE(find({0}).empty());  // the first entry has nothing ahead of it
  EXPECT_EQ(zazo::recent_zazo_runs(service->plans.zazo_store).size(), runs);
  EXPECT_TRUE(raised.empty());
}

TEST_F(ClashesTest, AFailedWriteTellsNobody) {
  add("a", 1, {{"src/app.c", std::string("int a = 2;\n")}});
  add("b", 2, {{"src/app.c", std::string("int a = 3;\n")}});
  // Set after the branches are queued, so that the refusal hits the search's own write. The item
  // must be stored before anyone is told; otherwise an author would hear of work that is not on
  // record.
  store->refuse_writes = true;
  EXPECT_TRUE(find({1}).empty());
  EXPECT_TRUE(raised.empty());
}

TEST_F(ClashesTest, TheRaisedClashCarriesItsWorkOnTheFeed) {
  ASSERT_TRUE(save_repo(service->tenant_store(), repo, std::nullopt));  // its ladders are the registered repo's
  add("a", 1, {{"src/app.c", std::string("int a = 2;\n")}});
  add("b", 2, {{"src/app.c", std::string("int a = 3;\n")}});
  std::vector<size_t> order{0, 1};
  find_clashes(*service, repo, mirror(), "main", entries, order, {1},
               [&](const Work& w, uint64_t n) { publish_work_item(*service, repo, w, std::nullopt, n); }, 1000);
  events::FeedRead read;
  read.since = 0;
  read.wait = 0;
  auto answer = events::read_feed_since(*service, read);
  ASSERT_EQ(answer.events.size(), 1u);
  const auto& e = answer.events[0];
  EXPECT_EQ(e.kind, "work_item");
  EXPECT_EQ(e.change, 2u);
  EXPECT_EQ(e.from, "b");
  // The step count comes from the ladders of the repo registered at the start of the test.
  EXPECT_EQ(e.detail, "conflict in src/app.c: escalation step 1 of 2 (`rebase`), back to its author");
  EXPECT_EQ(e.data.value("kind", ""), "rebase");
  EXPECT_EQ(e.data.value("to", ""), "main");
  // The key is checked first because operator[] on a const json must not be given a missing key.
  // The value() calls need no such check, as they fall back to an empty string.
  ASSERT_TRUE(e.data.contains("items") && e.data["items"].size() == 1u);
  EXPECT_EQ(e.data["items"][0].value("check", ""), "conflict");
  EXPECT_NE(e.data.value("text", "").find("It clashes with #1"), std::string::npos);
}

}  // namespace halvorix::daemon::train_git_test
