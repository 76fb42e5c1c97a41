// Why a change has no work item: the class, the sentence and the facts, for
// the states that say it alone and for a red move by its booked verdicts
// and a dismissal at its head.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/work_records.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/work/interventions.hpp"
#include "daemon/service/work/no_work.hpp"
#include "daemon/tests/events_fixture.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;

// Compares the class, the sentence and the details that `why_no_work` gives for hand-made moves.
// The list of moves is passed to each call as an argument, while verdicts and dismissals are
// written to the tenant's store first and found there by the service. A move and its verdict meet
// by repo and branch name, and whether their heads agree decides much of the answer. The dismissal
// is written last because it changes what the `pending` branch answers.
class NoWorkTest : public events_test::EventsTest {
 protected:
  static MoveView move(const std::string& from, const std::string& state, const std::string& head,
                       const std::string& why = "") {
    MoveView m;
    m.repo = "acme/app";
    m.from = from;
    m.to = "main";
    m.state = state;
    m.head = head;
    m.why = why;
    return m;
  }
  // Stores one verdict whose commit is the head itself. `items` puts a single default work item on
  // it, which sets a red with work to hand out apart from one without. The ASSERT leaves only this
  // helper when booking fails, so the test body would still go on.
  void book(const std::string& from, const std::string& head, uint64_t at,
            std::vector<std::pair<std::string, std::string>> checks, std::vector<std::string> reds, bool items) {
    MoveVerdict v;
    v.repo = "acme/app";
    v.from = from;
    v.to = "main";
    v.head = head;
    v.commit = head;
    v.config = "cfg";
    v.at = at;
    v.checks = std::move(checks);
    v.reds = std::move(reds);
    // Read from `v.reds`, not from the parameter, which has been moved from by now.
    v.green = v.reds.empty();
    if (items) v.items = {core::WorkItem{}};
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  }
};

TEST_F(NoWorkTest, EachStateAndVerdictSaysWhyNothingIsHandedOut) {
  const std::string h1 = "1111111111aaaa", h2 = "2222222222bbbb", h3 = "3333333333cccc";
  // Booked at h1 while the `older` move below stands at h2, so the verdict exists but judges
  // another head.
  book("older", h1, 100, {{"unit", "red"}}, {"unit"}, true);
  // Its one red check is `as on the target` and no item is booked, so nothing counts as the
  // change's own failure.
  book("standing", h2, 100, {{"unit", "as on the target"}, {"lint", "green"}, {"e2e", "judged nothing"}}, {"unit"},
       false);
  book("pending", h3, 100, {{"unit", "red"}, {"lint", "red"}}, {"unit", "lint"}, true);
  // `landed` and `short` have no verdict booked: their state alone must give the answer.
  const std::vector<MoveView> moves{move("landed", "landed", h1, "merged as #4"), move("older", "red", h2),
                                    move("standing", "red", h2), move("pending", "red", h3), move("short", "green", "abc")};
  struct Case {
    const char* from;
    const char* class_;
    std::string why;
  } cases[] = {
      {"nope", "unknown",
       "no open change from nope in acme/app is known here (closed, merged, or not read from the forge yet)"},
      {"landed", "landed", "it is landed (merged as #4): nothing to fix"},
      {"older", "not_judged",
       "its head 2222222222 is not judged yet (red); the newest check result, red on unit, is of an earlier head "
       "1111111111"},
      {"standing", "not_its_own",
       "its red at 2222222222 names no failure of its own, so nothing goes to an agent: standing (red on main too): "
       "unit; infra (judged nothing): e2e"},
      {"pending", "pending", "its own red at 3333333333 (unit, lint) has no item yet: it is raised on the next pass"},
      {"short", "green", "it is green at abc: nothing to fix"},
  };
  // The sentences cut a head to ten characters, 1111111111aaaa to 1111111111, and a shorter one
  // such as abc is shown whole.
  for (const Case& c : cases) {
    const core::NoWorkWhy got = why_no_work(*service, "acme/app", c.from, moves);
    EXPECT_EQ(got.class_, c.class_) << c.from;
    EXPECT_EQ(got.why, c.why) << c.from;
  }
  EXPECT_EQ(why_no_work(*service, "acme/app", "nope", moves).details, json::object());
  // The details keep the heads uncut, and both of them, so a reader can tell the judged head from
  // the present one.
  EXPECT_EQ(why_no_work(*service, "acme/app", "older", moves).details,
            (json{{"state", "red"}, {"head", h2}, {"verdict_head", h1}, {"class", "not_judged"}}));
  // An empty group is still present as an empty list, here `blocked`.
  EXPECT_EQ(why_no_work(*service, "acme/app", "standing", moves).details,
            (json{{"state", "red"}, {"head", h2}, {"verdict_head", h2}, {"class", "not_its_own"},
                  {"standing", {"unit"}}, {"blocked", json::array()}, {"infra", {"e2e"}}}));

  // A dismissal at the head speaks first; one at an older head does not count.
  core::Dismissed d{"acme/app", "pending", h3, core::WorkKind::fix, "ann", "not ours", 5};
  // The dismissal names h3, the head `pending` stands at, so it wins over the booked red.
  ASSERT_TRUE(store::write_record_pretty(ts(), dismissed_key("acme/app", "pending"), d).has_value());
  EXPECT_EQ(why_no_work(*service, "acme/app", "pending", moves).why,
            "ann dismissed its item at 3333333333: not ours; a new push is a new red");
  // Written under the same key, this replaces the first dismissal. The move is still at h3, so the
  // answer falls back to the verdict's.
  d.head = h1;
  ASSERT_TRUE(store::write_record_pretty(ts(), dismissed_key("acme/app", "pending"), d).has_value());
  EXPECT_EQ(why_no_work(*service, "acme/app", "pending", moves).class_, "pending");
}

}  // namespace
}  // namespace halvorix::daemon
