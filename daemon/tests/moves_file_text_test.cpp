// A moves file's text kept in parts that do not follow the clock: the same
// views stamped anew and shown at a later time are joined from it into the
// very bytes shown_views_json writes, and a list of other views is written
// afresh.

#include <gtest/gtest.h>

#include "daemon/service/moves/moves_file_text.hpp"
#include "daemon/service/moves/shown_view.hpp"

namespace halvorix::daemon::moves_file_text_test {

constexpr uint64_t kNow = 1'000'000;

MoveView bare(std::string from, std::string why) {
  MoveView v;
  v.repo = "acme/app";
  v.from = std::move(from);
  v.to = "main";
  v.state = "queued";
  v.why = std::move(why);
  return v;
}

Wait wait_on(std::string on, std::string detail) {
  Wait w;
  w.on = std::move(on);
  w.detail = std::move(detail);
  return w;
}

// A line moving ten starts per 100 s: its start and verdict follow the clock,
// its words turn with the minutes, and it stands still once nothing starts.
LineEstimate moving_line(uint64_t position) {
  LineEstimate line;
  line.position = position;
  line.of = 9;
  line.since = kNow - 10;
  line.started = 10;
  line.oldest = kNow - 100;
  line.newest = kNow;
  line.expected_secs = 40.5;
  line.durations_known = true;
  return line;
}

// Views of each kind the file holds: with and without count-downs, a line's
// place with its expected turn, waits with and without detail, texts that
// need escapes.
std::vector<MoveView> table_of_views() {
  using Kind = CountDown::Piece::Kind;
  std::vector<MoveView> views;
  {
    MoveView v = bare("plain", "a \"quoted\" \\ why\nwith a tab\tand \x01 a control");
    v.head = "abc123";
    v.change = 7;
    v.url = "https://forge.test/acme/app/pull/7";
    views.push_back(v);
  }
  {
    // A line's place, in the why and in the wait's detail, with the
    // expected turn it gives.
    MoveView v = bare("in-line", "");
    const CountDown place = line_place(moving_line(3));
    v.why = "waiting for a machine: " + place.neutral;
    v.wait = wait_on("compute", "\"machines\" busy: " + place.neutral);
    v.wait->position = 3;
    v.wait->of = 9;
    v.eta = Eta{3, 9, std::nullopt, std::nullopt};
    keep_count_down(v, place);
    views.push_back(v);
  }
  {
    // A running job counting its seconds, with no wait; and an expected
    // turn no line gives (it stands as it is).
    MoveView v = bare("running", "lint running");
    CountDown job;
    job.slot = CountDown::Slot::job;
    job.neutral = "running";
    job.pieces = {text_piece("running for "), clock_piece(Kind::secs_since, kNow - 12), text_piece(" s of ~40 s")};
    keep_count_down(v, job);
    v.eta = Eta{1, 2, kNow + 5, std::nullopt};
    views.push_back(v);
  }
  {
    // A retry told in words, in a wait with an empty detail; its neutral
    // text stands nowhere in the why.
    MoveView v = bare("retry", "the forge refused: tried again soon");
    v.wait = wait_on("forge", "");
    CountDown retry;
    retry.slot = CountDown::Slot::retry;
    retry.neutral = "soon";
    retry.pieces = {text_piece("again "), clock_piece(Kind::in_words, kNow + 150)};
    keep_count_down(v, retry);
    views.push_back(v);
  }
  {
    // A place without a line (its start known), and a job in the same
    // why and detail; the line's expected turn is absent.
    MoveView v = bare("two-parts", "");
    const CountDown place = place_count_down(2, 4, kNow + 200, kNow + 500, kNow - 30);
    CountDown job;
    job.slot = CountDown::Slot::job;
    job.neutral = "build";
    job.pieces = {text_piece("build, "), clock_piece(Kind::secs_until, kNow + 45), text_piece(" s left"),
                  clock_piece(Kind::waited, kNow - 30)};
    v.why = place.neutral + " after the build";
    v.wait = wait_on("compute", "build \\ " + place.neutral);
    keep_count_down(v, place);
    keep_count_down(v, job);
    views.push_back(v);
  }
  {
    MoveView v = bare("stale", "kept from before");
    v.state = "waiting";
    v.stale = true;
    v.stale_reason = "the forge is \"down\"";
    v.wait = wait_on("pass", "no detail needed");
    v.author = "ann";
    v.causes = {Cause{"red", {"lint"}}};
    views.push_back(v);
  }
  return views;
}

MoveList stamped(const MoveList& source, uint64_t at) {
  std::vector<MoveView> views = source;
  for (MoveView& v : views) v.as_of = at;
  return MoveList(std::move(views));
}

TEST(ShownMovesFileText, TheSameViewsStampedAnewAreJoinedIntoTheBytesShownThen) {
  const MoveList source(table_of_views());
  // Seconds that turn the words and counts (the minutes, the line standing
  // still, the job's end) and seconds that turn nothing; the file is shown
  // at its stamp or a little after.
  struct At {
    uint64_t stamp;
    uint64_t shown;
  };
  const At walk[] = {{kNow, kNow},          {kNow + 1, kNow + 1},     {kNow + 1, kNow + 3},
                     {kNow + 30, kNow + 30}, {kNow + 61, kNow + 61},   {kNow + 62, kNow + 62},
                     {kNow + 200, kNow + 200}, {kNow + 3600, kNow + 3600}, {kNow + 3601, kNow + 3601},
                     {kNow + 20, kNow + 20}};
  MovesFileText text(source, stamped(source, walk[0].stamp), walk[0].shown);
  ASSERT_EQ(text.text(), shown_views_json(stamped(source, walk[0].stamp), walk[0].shown));
  for (const At& at : walk) {
    const MoveList moves = stamped(source, at.stamp);
    ASSERT_TRUE(text.holds(source, moves));
    text.rewrite(moves, at.shown);
    ASSERT_EQ(text.text(), shown_views_json(moves, at.shown)) << "stamped " << at.stamp - kNow << " shown "
                                                              << at.shown - kNow;
  }
}

TEST(ShownMovesFileText, OtherViewsAreWrittenAfreshAndJoinedFromThenOn) {
  const MoveList source(table_of_views());
  MovesFileText text(source, stamped(source, kNow), kNow);
  // A view changed: a list of its own, which the kept text does not hold
  // (were its parts used, the old why would stand).
  std::vector<MoveView> views = source;
  views[1].why = "moved up: " + views[1].why;
  views[2].count_downs.clear();
  views[2].why = "lint done";
  const MoveList changed(std::move(views));
  const MoveList moves = stamped(changed, kNow + 70);
  EXPECT_FALSE(text.holds(changed, moves));
  text = MovesFileText(changed, moves, kNow + 70, text.text().size());
  EXPECT_EQ(text.text(), shown_views_json(moves, kNow + 70));
  const MoveList later = stamped(changed, kNow + 200);
  ASSERT_TRUE(text.holds(changed, later));
  text.rewrite(later, kNow + 200);
  EXPECT_EQ(text.text(), shown_views_json(later, kNow + 200));

  // No views: "[]", and a list of none again is joined as well.
  const MoveList none;
  text = MovesFileText(none, none, kNow, text.text().size());
  EXPECT_EQ(text.text(), shown_views_json({}, kNow));
  ASSERT_TRUE(text.holds(none, none));
  text.rewrite(none, kNow + 1);
  EXPECT_EQ(text.text(), "[]");
  // A text never written holds nothing, not even no views.
  EXPECT_FALSE(MovesFileText().holds(none, none));
}

// A line's place reads at each time as the place made from the line's times
// then reads: the words of its start and verdict, else how long it waited.
TEST(ShownMovesFileText, ALinesPlaceReadsAsThePlaceOfItsTimesThen) {
  const auto line = [](uint64_t started, uint64_t oldest, uint64_t newest, uint64_t since, bool durations) {
    LineEstimate l = moving_line(4);
    l.started = started;
    l.oldest = oldest;
    l.newest = newest;
    l.since = since;
    l.durations_known = durations;
    return l;
  };
  const LineEstimate lines[] = {
      moving_line(3),
      line(10, kNow - 100, kNow, kNow - 10, false),    // no verdict
      line(10, kNow - 100, kNow - 50, kNow - 10, true),  // stands still soon
      line(1, kNow - 100, kNow - 100, kNow - 10, true),  // too few starts: how long it waited
      line(1, kNow - 100, kNow - 100, 0, true),          // nor that, not known
      line(3, kNow - 3000, kNow, kNow - 10, true),       // minutes out
  };
  for (const LineEstimate& l : lines)
    for (uint64_t now : {kNow - 200, kNow, kNow + 1, kNow + 59, kNow + 60, kNow + 90, kNow + 200, kNow + 4000}) {
      const LineTimes t = line_times(l, now);
      const CountDown made =
          place_count_down(l.position, l.of, t.start_known ? std::optional<uint64_t>(t.start) : std::nullopt,
                           t.verdict_known ? std::optional<uint64_t>(t.verdict_at) : std::nullopt,
                           l.since ? std::optional<uint64_t>(l.since) : std::nullopt);
      EXPECT_EQ(count_down_text(line_place(l), now), count_down_text(made, now))
          << "started " << l.started << " at " << static_cast<int64_t>(now - kNow);
    }
}

}  // namespace halvorix::daemon::moves_file_text_test
