// The moves table's shared copy and the shown moves one read call shares:
// a copy stands until a write and never shows half of one, and a read op
// answers after a write as a reader that never kept anything would.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/moves/moves_table.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/state_since.hpp"
#include "daemon/tests/op_call_fixture.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;

MoveView move_of(std::string repo, std::string from, std::string state, std::string why = {}) {
  MoveView m;
  m.repo = std::move(repo);
  m.from = std::move(from);
  m.to = "main";
  m.state = std::move(state);
  m.why = std::move(why);
  return m;
}

TEST(MovesTable, ASnapshotStandsUntilAWriteOfAnyKind) {
  struct Case {
    const char* write;
    std::function<void(MovesTable&, std::string)> put;
  };
  const Case cases[] = {
      {"lock", [](MovesTable& t, std::string s) { (*t.lock())["o/app"].edit()[0].state = s; }},
      {"lock_output", [](MovesTable& t, std::string s) { (*t.lock_output())["o/app"].edit()[0].state = s; }},
      {"try_lock", [](MovesTable& t, std::string s) { (**t.try_lock())["o/app"].edit()[0].state = s; }},
  };
  for (const Case& c : cases) {
    MovesTable table{65535};
    (*table.lock())["o/app"] = {move_of("o/app", "a", "queued")};
    const auto first = table.snapshot();
    // Reads, under the lock or of the copy, keep the copy.
    (void)table.read()->size();
    EXPECT_EQ(table.snapshot(), first) << c.write;
    c.put(table, "green");
    const auto second = table.snapshot();
    EXPECT_NE(second, first) << c.write;
    EXPECT_EQ(second->at("o/app")[0].state, "green") << c.write;
    // A copy given out is never changed after.
    EXPECT_EQ(first->at("o/app")[0].state, "queued") << c.write;
    EXPECT_EQ(table.snapshot(), second) << c.write;
  }
  // A write access taken and changing nothing still counts: what it may
  // have changed is not looked at.
  MovesTable table{65535};
  const auto empty = table.snapshot();
  EXPECT_TRUE(empty->empty());
  (void)table.lock();
  EXPECT_NE(table.snapshot(), empty);
}

// A writer puts each generation in both repos under one lock; readers taking
// copies meanwhile see every copy whole (both repos at one generation) and
// the generations never going back.
TEST(MovesTable, ReadersNeverSeeHalfAWrite) {
  constexpr int kGenerations = 400;
  MovesTable table{65535};
  const auto put = [&](int g) {
    auto moves = table.lock();
    for (const char* repo : {"o/app", "o/web"}) {
      std::vector<MoveView>& list = (*moves)[repo].edit();
      list.clear();
      for (int i = 0; i < 20; ++i) list.push_back(move_of(repo, fmt::format("b{}", i), "queued", std::to_string(g)));
    }
  };
  put(0);
  std::atomic<bool> torn{false}, back{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      int seen = 0;
      while (seen < kGenerations) {
        const auto copy = table.snapshot();
        const std::string& g = copy->at("o/app").front().why;
        for (const auto& [repo, list] : *copy)
          for (const MoveView& m : list)
            if (m.why != g || list.size() != 20) torn = true;
        const int now = std::stoi(g);
        if (now < seen) back = true;
        seen = now;
      }
    });
  for (int g = 1; g <= kGenerations; ++g) put(g);
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(back);
}

// The `since` of each move, looked up repo by repo, is what the answer's
// entries get from the whole table.
TEST(StateSince, EachMoveGetsWhatItsAnswerEntryGets) {
  const SinceTable table{{{"o/app", "a", "red"}, 100},  {{"o/app", "a", "green"}, 150}, {{"o/app", "b", ""}, 5},
                         {{"o/app2", "a", "red"}, 900}, {{"o/web", "a", "queued"}, 7}};
  const std::vector<MoveView> moves = {
      move_of("o/app", "a", "green"), move_of("o/app", "b", ""),     move_of("o/app", "a", "red"),
      move_of("o/app", "c", "red"),   move_of("o/app2", "a", "red"), move_of("o/none", "a", "red"),
      move_of("o/web", "a", "red"),   move_of("o/app", "a", "red"),
  };
  json answer = json::array();
  for (const MoveView& m : moves) answer.push_back({{"repo", m.repo}, {"from", m.from}, {"state", m.state}});
  annotate_since(answer, table);
  const std::vector<std::optional<uint64_t>> since = since_of_moves(table, moves);
  ASSERT_EQ(since.size(), moves.size());
  for (size_t i = 0; i < moves.size(); ++i) {
    const std::optional<uint64_t> want =
        answer[i].contains("since") ? std::optional<uint64_t>(answer[i]["since"].get<uint64_t>()) : std::nullopt;
    EXPECT_EQ(since[i], want) << moves[i].repo << " " << moves[i].from << " " << moves[i].state;
  }
  EXPECT_EQ(since[0], 150u);
  EXPECT_EQ(since[4], 900u);
  EXPECT_FALSE(since[6]);
}

class SharedMoves : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-shared-moves"); }
  json read(std::string_view op) {
    const auto a = call_as(op_fixture::holder({TokenScope::read}), op);
    EXPECT_EQ(a.status, 200) << op << ": " << a.body.dump();
    return a.body;
  }
};

TEST_F(SharedMoves, OneReadCallSharesItsListUntilTheTableIsWritten) {
  (*service->moves.lock())["acme/app"] = {move_of("acme/app", "a", "queued")};
  // Outside a call each ask makes its own list.
  EXPECT_NE(shown_moves(*service), shown_moves(*service));
  {
    const ShownMovesCall call(*service);
    const auto first = shown_moves(*service);
    EXPECT_EQ(shown_moves(*service), first);
    (*service->moves.lock())["acme/app"].edit()[0].state = "green";
    const auto after = shown_moves(*service);
    EXPECT_NE(after, first);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].state, "green");
    // A call on another service makes its own list.
    TenantService other(*seam::parse_tenant_id("acme"), home.path, home.store, ForgeClientFactory{});
    EXPECT_TRUE(shown_moves(other)->empty());
    EXPECT_EQ(shown_moves(*service), after);
  }
  EXPECT_NE(shown_moves(*service), shown_moves(*service));
}

// The read ops over kept copies answer what they answered before a write
// that changes nothing, and after one that changes a move, what a fresh
// read gives: the new state, and the alarm the new wait makes.
TEST_F(SharedMoves, ReadOpsAnswerAfterAWriteAsAFreshReadWould) {
  const auto put = [&](std::string state, std::optional<std::string> wait_on) {
    MoveView m = move_of("acme/app", "feature", std::move(state), "main is red at 0123456789");
    m.change = 7;
    if (wait_on) {
      m.wait = Wait{};
      m.wait->on = *wait_on;
    }
    (*service->moves.lock())["acme/app"] = {m};
  };
  put("queued", std::nullopt);
  const std::vector<std::string_view> ops = {"moves", "alarms", "health", "flow", "work", "my_work"};
  std::vector<std::string> first;
  for (std::string_view op : ops) first.push_back(read(op).dump());
  // Read again, and after a write that leaves the table as it was.
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(read(ops[i]).dump(), first[i]) << ops[i];
  (void)service->moves.lock();
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(read(ops[i]).dump(), first[i]) << ops[i];

  const auto names = [](const json& alarms) {
    std::vector<std::string> out;
    for (const json& a : alarms) out.push_back(a.value("name", ""));
    return out;
  };
  const auto has = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_EQ(read("moves")[0]["state"], "queued");
  EXPECT_FALSE(has(names(read("alarms")), "target.red"));
  put("blocked", "target");
  const json moves = read("moves");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["state"], "blocked");
  EXPECT_EQ(moves[0]["ref"], "acme/app#7");
  EXPECT_TRUE(has(names(read("alarms")), "target.red")) << read("alarms").dump();

  // `since` follows the state table: an entry put for the move's state now.
  (*repo_tables(*service).move_state_since.lock())[{"acme/app", "feature", "blocked"}] = 1'700'000'000;
  EXPECT_EQ(read("moves")[0]["since"], 1'700'000'000);
}

}  // namespace
}  // namespace halvorix::daemon
