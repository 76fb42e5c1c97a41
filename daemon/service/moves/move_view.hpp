#pragma once
// The record of one move (a change moving into a target branch) as the
// service keeps it under `state/moves/` and shows it, and the small view
// records whose JSON forms sit beside it: the loop report of a tenant, a
// stuck-work item and a named item.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/record_members.hpp"
#include "daemon/service/moves/move_action.hpp"

namespace halvorix::base {
class JsonIn;
class JsonOut;
}  // namespace halvorix::base

namespace halvorix::daemon {

// Who put a move first, and when (the `prioritized` of a move).
struct Chosen {
  std::string by;
  uint64_t at = 0;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};
using Prioritized = Chosen;

// Where a move stands in its target's queue and when its result should be in;
// `start` and `verdict` are left out of the JSON while unknown.
struct Eta {
  uint64_t position = 0;
  uint64_t of = 0;
  std::optional<uint64_t> start;
  std::optional<uint64_t> verdict;
  friend bool operator==(const Eta&, const Eta&) = default;
};

// A bisection in progress: the range of the batch still suspected.
struct Bisect {
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t of = 0;
  uint64_t probes = 0;
  friend bool operator==(const Bisect&, const Bisect&) = default;
};

// Who turned a move's approval down.
struct Rejection {
  std::string repo;
  std::string from;
  std::string head;
  std::string by;
  uint64_t at = 0;
  std::string note;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// A person's approval that a move waits for.
struct Ask {
  std::string head;
  std::vector<std::string> guarded;
  std::vector<std::string> rules;
  std::vector<std::string> ci;
  std::vector<std::string> owners;
  bool review = false;
  uint64_t since = 0;
  std::optional<Rejection> rejected;
  friend bool operator==(const Ask&, const Ask&) = default;
};

// Why and how long a move waits.
struct Wait {
  HALVORIX_MEMBERS_OUT_OF_LINE(Wait);

  std::string phase;
  std::string on;
  std::string detail;
  std::optional<uint64_t> position;
  std::optional<uint64_t> of;
  std::vector<uint64_t> with;
  std::optional<std::string> unit;
  std::optional<std::string> unit_state;
  std::optional<uint64_t> eta;  // expected start, seconds since the epoch
  std::vector<std::string> sizes;
  std::vector<std::string> failing;
  std::optional<uint64_t> eta_secs;
  std::vector<std::string> failed;
  std::vector<std::string> standing;
  std::vector<uint64_t> suspects;
  std::optional<uint64_t> culprit;
  std::optional<Bisect> bisect;
  std::optional<Ask> approval;
  friend bool operator==(const Wait&, const Wait&) = default;
};

// A move's place in a merge-train batch.
struct Batch {
  std::string id;
  uint64_t position = 0;
  uint64_t size = 0;
  bool in_flight = false;
  friend bool operator==(const Batch&, const Batch&) = default;
};

// One cause behind a move's state, with the checks it concerns (two fields;
// not the work item's cause). `checks` is left out when empty and reads as
// empty when absent.
struct Cause {
  std::string cause;
  std::vector<std::string> checks;
  friend bool operator==(const Cause&, const Cause&) = default;
};
using MoveCause = Cause;

// What a waiting move's expected turn is made of: its place in the wait
// line, when it joined it, the line's recent starts (how many, the oldest,
// the newest) and how long its checks are expected to run. Its times follow
// the clock (the pace is the starts over the time since the oldest) and are
// worked out when asked (line_times).
struct LineEstimate {
  uint64_t position = 0;  // 1-based
  uint64_t of = 0;
  uint64_t since = 0;  // when it joined the line (0: not known)
  uint64_t started = 0;
  uint64_t oldest = 0;
  uint64_t newest = 0;
  double expected_secs = 0;
  bool durations_known = false;
  friend bool operator==(const LineEstimate&, const LineEstimate&) = default;
};

// A part of a move's sentence that follows the clock ("starts in about 3
// min", "12 s of ~40 s"): judging puts `neutral` in the why (and the wait's
// detail) and keeps the instants here, and a view shown or saved at a time
// reads the part as made then (shown_view), so a view judged at one time and
// shown at another reads as one judged when it is shown. Kept in memory only:
// the stored form holds the filled text.
struct CountDown {
  struct Piece {
    enum class Kind : uint8_t {
      text,        // `text` as it stands
      secs_since,  // the whole seconds since `at` (0 before it)
      secs_until,  // the whole seconds left until `at` (0 once it passed)
      in_words,    // "in under a minute" or "in about {} min" until `at`
      waited,      // ", waiting {} min" once a minute has passed since `at`
    };
    Kind kind = Kind::text;
    std::string text;
    uint64_t at = 0;
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  // Which part of the sentence it is: a view has one of each at most.
  enum class Slot : uint8_t { place, job, retry };
  Slot slot = Slot::place;
  std::string neutral;
  std::vector<Piece> pieces;
  // A place in a line whose times follow the line's pace: the pieces are
  // worked out from it at the time shown (and the view's `eta` with them).
  std::optional<LineEstimate> line;
  friend bool operator==(const CountDown&, const CountDown&) = default;
};

// The state words of a move (its view's `state`), in the order judging
// tries them, then those given before or after that order.
inline constexpr std::array<std::string_view, 14> kMoveStates{
    "opening", "paused", "draft", "superseded", "conflict", "blocked", "green",
    "red",     "judging", "queued", "waiting",  "gone",     "landed",  "error"};

struct MoveView {
  HALVORIX_MEMBERS_OUT_OF_LINE(MoveView);

  std::string repo;
  std::string from;
  std::string to;
  std::optional<std::string> head;
  std::optional<uint64_t> change;
  std::optional<std::string> url;
  std::string state;
  std::string why;
  std::vector<MoveAction> actions;
  std::optional<std::string> first;
  std::optional<Chosen> prioritized;
  std::optional<std::string> held;
  std::string on;
  uint64_t as_of = 0;  // seconds since the epoch when the view was made; 0 unset
  bool stale = false;
  std::optional<std::string> stale_reason;
  std::optional<Wait> wait;
  std::optional<Batch> batch;
  std::optional<std::string> author;
  std::optional<uint64_t> author_id;
  std::optional<Eta> eta;
  std::vector<Cause> causes;
  // The parts of `why` and of the wait's detail that follow the clock (not
  // stored: the stored form holds them filled).
  std::vector<CountDown> count_downs;
  friend bool operator==(const MoveView&, const MoveView&) = default;
};

// A list of views, shared and never changed once shared: a copy of the list
// is a copy of its pointer, and lists that share their views compare equal
// at once. Readers see a `const std::vector<MoveView>`; `edit` gives the
// views to change, copied first unless this list is their only holder (the
// holder of a list another one shares sees it as it was).
class MoveList {
 public:
  using Views = std::vector<MoveView>;

  MoveList() = default;
  MoveList(Views views) : views_(std::make_shared<Views>(std::move(views))) {}
  MoveList(std::initializer_list<MoveView> views) : MoveList(Views(views)) {}

  const Views& views() const { return views_ ? *views_ : none(); }
  operator const Views&() const { return views(); }
  // The views' holder shared by the lists that share them (none while empty
  // from the start).
  const std::shared_ptr<const Views>& shared() const { return views_; }

  Views::const_iterator begin() const { return views().begin(); }
  Views::const_iterator end() const { return views().end(); }
  size_t size() const { return views_ ? views_->size() : 0; }
  bool empty() const { return size() == 0; }
  const MoveView& front() const { return views().front(); }
  const MoveView& back() const { return views().back(); }
  const MoveView& operator[](size_t i) const { return views()[i]; }

  // Whether this list is the only holder of its views.
  bool sole() const { return views_ && views_.use_count() == 1; }
  // Whether both share one list of views (both empty counts too).
  bool same(const MoveList& other) const { return views_ == other.views_ || (empty() && other.empty()); }

  // The views to change in place. Only while this list is the only holder
  // of its views are they changed where they are; else they are copied
  // first. (Whoever holds the list holds it under its own lock: no other
  // holder can come while the count is read.) Every list's views are made
  // here, not const: they are held as const only to be shared.
  Views& edit() {
    if (!views_ || views_.use_count() != 1) views_ = std::make_shared<Views>(views());
    // The count is read relaxed: what the last other holder did with the
    // views comes before what is changed here.
    else std::atomic_thread_fence(std::memory_order_acquire);
    return const_cast<Views&>(*views_);
  }

  friend bool operator==(const MoveList& a, const MoveList& b) { return a.same(b) || a.views() == b.views(); }

 private:
  static const Views& none() {
    static const Views empty;
    return empty;
  }
  std::shared_ptr<const Views> views_;
};

// repo -> its moves, in stored order: the tenant's moves table.
using MovesByRepo = std::map<std::string, MoveList>;

// The member's index 0..21 in written order, or none for a name to skip.
std::optional<size_t> move_view_member(std::string_view name);

// The move as a JSON object value.
Result<nlohmann::json> serialize_move_view(const MoveView& move);
// The members of that object that are records or lists of them, each as
// serialize_move_view has it (null for a record the move has not).
struct MoveViewParts {
  nlohmann::json actions;
  nlohmann::json prioritized;
  nlohmann::json wait;
  nlohmann::json batch;
  nlohmann::json eta;
  nlohmann::json causes;  // null when the move has none (then left out)
};
Status move_view_parts(const MoveView& move, MoveViewParts& out);
// The same object as compact text.
void write_move_view(base::JsonOut& out, const MoveView& move);
// The texts of a view that change as it is shown (its reason, its wait and
// its expected turn), in place of the view's own.
struct ShownTexts {
  std::string why;
  std::optional<Wait> wait;
  std::optional<Eta> eta;
};
// The object of `move` with `shown` in place of its reason, wait and
// expected turn.
void write_move_view(base::JsonOut& out, const MoveView& move, const ShownTexts& shown);
// Where the values that follow the clock stand in a view's text: each as
// [begin, end) offsets in the buffer written into (the wait's detail none
// when the view has no wait).
struct ClockPlaces {
  size_t why_begin = 0, why_end = 0;
  size_t as_of_begin = 0, as_of_end = 0;
  size_t detail_begin = 0, detail_end = 0;
  size_t eta_begin = 0, eta_end = 0;
};
// The same object as write_move_view writes (`shown` in place of the
// view's own texts when given), noting where those values stand.
void write_move_view(base::JsonOut& out, const MoveView& move, const ShownTexts* shown, ClockPlaces& places);
// A view's expected turn as a value of its own, as the view's object holds
// it (null when none).
void write_eta_value(base::JsonOut& out, const std::optional<Eta>& eta);
std::string move_view_json(const MoveView& move);
Result<MoveView> read_move_view(std::string_view text);
// A stored moves file: a JSON list of moves.
Result<std::vector<MoveView>> read_move_views(std::string_view text);
std::string move_views_json(const std::vector<MoveView>& moves);

// The reason shown for a queued, waiting or judging move whose own `why` is
// blank: the earlier record's reason when that record had the same state
// and a reason, else "its place in the merge queue for {to} is being worked
// out"; none for any other move (its own reason stands).
std::optional<std::string> default_wait_why(const MoveView* before, const MoveView& move);

// ---- the loop report ---------------------------------------------------------

// A stuck piece of work the loop-health report shows.
struct StuckItem {
  std::string task;
  std::string repo;
  uint64_t secs = 0;
  uint64_t bound = 0;
  nlohmann::json op;  // the operation it is stuck in
  friend bool operator==(const StuckItem&, const StuckItem&) = default;
};

struct NamedItem {
  std::string name;
  std::string subject;
  std::string detail;
  friend bool operator==(const NamedItem&, const NamedItem&) = default;
};

struct LoopReport {
  uint64_t last_pass = 0;
  uint64_t as_of = 0;
  bool stale = false;
  std::optional<std::string> stale_reason;
  uint64_t passes = 0;
  std::map<std::string, std::string> errors;
  std::map<std::string, std::string> errors_said;
  nlohmann::json latency = nlohmann::json::object();
  nlohmann::json push_seen = nlohmann::json::object();
  nlohmann::json heals = nlohmann::json::object();
  nlohmann::json recent_heals = nlohmann::json::array();
  std::vector<StuckItem> stuck;
  nlohmann::json deadlines = nlohmann::json::object();
  nlohmann::json services = nlohmann::json::array();
};

nlohmann::json loop_report_to_json_value(const LoopReport& report);
nlohmann::json stuck_item_to_json_value(const StuckItem& item);
nlohmann::json named_item_to_json_value(const NamedItem& item);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Chosen> {
  using R = daemon::Chosen;
  static constexpr std::string_view name = "Chosen";
  static constexpr auto keys = KeyList{key("by", &R::by, must), key("at", &R::at, must)};
};

template <>
struct Shape<daemon::Eta> {
  using R = daemon::Eta;
  static constexpr std::string_view name = "Eta";
  static constexpr auto keys = KeyList{key("position", &R::position, must), key("of", &R::of, must),
                                          key("start", &R::start, omit_empty),
                                          key("verdict", &R::verdict, omit_empty)};
};

template <>
struct Shape<daemon::Bisect> {
  using R = daemon::Bisect;
  static constexpr std::string_view name = "Bisect";
  static constexpr auto keys = KeyList{key("from", &R::from), key("to", &R::to),
                                          key("of", &R::of, must), key("probes", &R::probes, must)};
};

template <>
struct Shape<daemon::Rejection> {
  using R = daemon::Rejection;
  static constexpr std::string_view name = "Rejection";
  static constexpr auto keys =
      KeyList{key("repo", &R::repo, must), key("from", &R::from, must), key("head", &R::head, must),
                 key("by", &R::by, must),     key("at", &R::at, must),     key("note", &R::note, must)};
};

template <>
struct Shape<daemon::Ask> {
  using R = daemon::Ask;
  static constexpr std::string_view name = "Ask";
  static constexpr auto keys =
      KeyList{key("head", &R::head, must), key("guarded", &R::guarded), key("rules", &R::rules),
                 key("ci", &R::ci),           key("owners", &R::owners),   key("review", &R::review),
                 key("since", &R::since),     key("rejected", &R::rejected)};
};

template <>
struct Shape<daemon::Wait> {
  using R = daemon::Wait;
  static constexpr std::string_view name = "Wait";
  static constexpr auto keys = KeyList{
      key("phase", &R::phase),
      key("on", &R::on, must),
      key("detail", &R::detail, must),
      key("position", &R::position),
      key("of", &R::of),
      key("with", &R::with),
      key("unit", &R::unit),
      key("unit_state", &R::unit_state),
      key("eta", &R::eta),
      key("sizes", &R::sizes, omit_empty),
      key("failing", &R::failing, omit_empty),
      key("eta_secs", &R::eta_secs, omit_empty),
      key("failed", &R::failed),
      key("standing", &R::standing),
      key("suspects", &R::suspects),
      key("culprit", &R::culprit),
      key("bisect", &R::bisect),
      key("approval", &R::approval)};
};

template <>
struct Shape<daemon::Batch> {
  using R = daemon::Batch;
  static constexpr std::string_view name = "Batch";
  static constexpr auto keys = KeyList{key("id", &R::id, must), key("position", &R::position, must),
                                          key("size", &R::size, must), key("in_flight", &R::in_flight, must)};
};

template <>
struct Shape<daemon::Cause> {
  using R = daemon::Cause;
  static constexpr std::string_view name = "Cause";
  static constexpr auto keys = KeyList{key("cause", &R::cause, must), key("checks", &R::checks, omit_empty)};
};

// Read by its description; written by its own writer (some members are left
// out by rules of their own).
template <>
struct Shape<daemon::MoveView> {
  using R = daemon::MoveView;
  static constexpr std::string_view name = "MoveView";
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must),
      key("from", &R::from, must),
      key("to", &R::to, must),
      // Null or a value: the array form may not end before them.
      key("head", &R::head, {.array_default = false}),
      key("change", &R::change, {.array_default = false}),
      key("url", &R::url, {.array_default = false}),
      key("state", &R::state, must),
      key("why", &R::why, must),
      key("actions", &R::actions, must),
      key("first", &R::first),
      key("prioritized", &R::prioritized),
      key("held", &R::held),
      key("on", &R::on),
      key("as_of", &R::as_of),
      key("stale", &R::stale),
      key("stale_reason", &R::stale_reason),
      key("wait", &R::wait),
      key("batch", &R::batch),
      key("author", &R::author),
      key("author_id", &R::author_id),
      key("eta", &R::eta),
      key("causes", &R::causes)};
};

template <>
struct Codec<daemon::MoveView> {
  static void write_json(JsonOut& out, const daemon::MoveView& v);
};

}  // namespace halvorix::base
