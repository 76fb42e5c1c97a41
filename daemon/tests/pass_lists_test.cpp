// Lists the repo pass and the job code prune, checked against tables of
// fixture records: what stays, in what order, and what each kept record
// carries.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/events/seen_moves.hpp"
#include "daemon/service/forge/forge_state.hpp"
#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/repo_step.hpp"

namespace halvorix::daemon::pass_lists_test {

OpenChange listed_change(uint64_t number, std::string branch, std::string head, uint8_t state) {
  OpenChange c;
  c.change.number = number;
  c.change.head = std::move(branch);
  c.change.head_sha = std::move(head);
  c.change.base = "main";
  c.head_state = state;
  return c;
}

struct KeptChange {
  uint64_t number;
  std::string head;
  uint8_t state;
  friend bool operator==(const KeptChange&, const KeptChange&) = default;
};

void PrintTo(const KeptChange& k, std::ostream* os) {
  *os << "#" << k.number << " " << k.head << " state " << int(k.state);
}

// A stale listing against the mirror: a change whose branch the mirror lacks
// goes; the others take the mirror's head; the state read for a head is
// dropped only when an earlier listing of the number had another head.
TEST(PassLists, StaleChangesTakeTheMirrorsHeads) {
  MirrorRefs refs;
  refs.heads = {{"a", "a2"}, {"b", "b1"}, {"c", "c1"}, {"d", "d2"}};
  const std::vector<OpenChange> own = {
      listed_change(1, "a", "a1", kHeadGreen),     // moved on since the last reading
      listed_change(2, "gone", "g1", kHeadGreen),  // branch deleted
      listed_change(3, "b", "b1", kHeadRed),       // same head as before
      listed_change(4, "c", "c0", kHeadGreen),     // not in the last reading
      listed_change(5, "d", "d2", kHeadPending),   // listed twice before, once at another head
  };
  const std::vector<OpenChange> stored = {
      listed_change(9, "x", "x1", kHeadGreen),  // no kept change has this number
      listed_change(3, "b", "b1", kHeadRed),
      listed_change(1, "a", "a1", kHeadGreen),
      listed_change(5, "d", "d2", kHeadPending),
      listed_change(5, "d", "d1", kHeadPending),
  };
  std::vector<KeptChange> got;
  for (const OpenChange& c : repair_stale_list(own, &refs, stored))
    got.push_back({c.number(), c.head(), c.head_state});
  const std::vector<KeptChange> want = {
      {1, "a2", kHeadUnknown},
      {3, "b1", kHeadRed},
      {4, "c1", kHeadGreen},
      {5, "d2", kHeadUnknown},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(repair_stale_list(own, nullptr, stored).empty());
}

// Taking a move out of the waiting queue: only entries of that repo and that
// move go (whole names, no prefixes); the rest keep their order.
TEST(PassLists, DroppingAMovesQueuedWork) {
  const auto entry = [](std::string repo, std::string from) {
    WaitEntry e;
    e.repo = std::move(repo);
    e.from = std::move(from);
    return e;
  };
  std::vector<WaitEntry> queue = {entry("acme/app", "fix"),  entry("acme/app", "fix-2"), entry("acme/ap", "fix"),
                                  entry("acme/web", "fix"),  entry("acme/app", "fix"),   entry("acme/app", "fi"),
                                  entry("acme/app", "")};
  EXPECT_EQ(drop_jobs_for(queue, "acme/app", "fix"), 2u);
  std::vector<std::pair<std::string, std::string>> left;
  for (const WaitEntry& e : queue) left.emplace_back(e.repo, e.from);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"acme/app", "fix-2"}, {"acme/ap", "fix"}, {"acme/web", "fix"}, {"acme/app", "fi"}, {"acme/app", ""}};
  EXPECT_EQ(left, want);
  EXPECT_EQ(drop_jobs_for(queue, "acme/app", "fix"), 0u);
  EXPECT_EQ(drop_jobs_for(queue, "acme/app", ""), 1u);
  EXPECT_EQ(queue.size(), 4u);
}

// The seen table's entries of one repo: whole repo names only (neither a
// name it begins nor one that begins with it), copied by change number.
TEST(PassLists, SeenEntriesOfOneRepo) {
  const auto listed = [](std::string sha) {
    events::Listed l;
    l.head = "feat";
    l.sha = std::move(sha);
    return l;
  };
  events::ListedMap map;
  map[{"acme/ap", 1}] = listed("p1");
  map[{"acme/app", 7}] = listed("a7");
  map[{"acme/app", 2}] = listed("a2");
  map[{"acme/app-2", 3}] = listed("x3");
  map[{"acme/appx", 4}] = listed("x4");
  map[{"acme/b", 2}] = listed("b2");
  struct Case {
    std::string repo;
    std::vector<std::pair<uint64_t, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"acme/app", {{2, "a2"}, {7, "a7"}}},
      {"acme/ap", {{1, "p1"}}},
      {"acme/a", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const auto& [n, entry] : events::seen_entries_of_repo(map, c.repo)) got.emplace_back(n, entry.sha);
    EXPECT_EQ(got, c.want) << c.repo;
  }
  EXPECT_EQ(map.size(), 6u);
}

}  // namespace halvorix::daemon::pass_lists_test
