#pragma once
// The record of one move (a change moving into a target branch) as the
// service keeps it under `state/moves/` and shows it, and the small view
// records whose JSON forms sit beside it: the loop report of a tenant, a
// stuck-work item and a named item.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::base {
class JsonIn;
class JsonOut;
}  // namespace halvorix::base

namespace halvorix::daemon {

// Who put a move first, and when.
struct Prioritized {
  std::string by;
  uint64_t at = 0;
  friend bool operator==(const Prioritized&, const Prioritized&) = default;
};

// Where a move stands in its target's queue and when its result should be in.
struct Eta {
  uint64_t position = 0;
  uint64_t of = 0;
  std::optional<uint64_t> start;
  std::optional<uint64_t> verdict;
  friend bool operator==(const Eta&, const Eta&) = default;
};

// One thing a move waits for, with the checks that wait on it.
struct MoveCause {
  std::string cause;
  std::vector<std::string> checks;
  friend bool operator==(const MoveCause&, const MoveCause&) = default;
};

struct MoveView {
  std::string repo;
  std::string from;
  std::string to;
  std::optional<std::string> head;
  std::optional<uint64_t> change;
  std::optional<std::string> url;
  std::string state;
  std::string why;
  std::vector<std::string> actions;
  std::optional<std::string> first;
  std::optional<Prioritized> prioritized;
  std::optional<std::string> held;
  std::string on;
  uint64_t as_of = 0;  // seconds since the epoch when the view was made; 0 unset
  bool stale = false;
  std::optional<std::string> stale_reason;
  // The wait and the train batch are kept as the generic values their own
  // records write; null when absent.
  std::optional<nlohmann::json> wait;
  std::optional<nlohmann::json> batch;
  std::optional<std::string> author;
  std::optional<uint64_t> author_id;
  std::optional<Eta> eta;
  std::vector<MoveCause> causes;
  friend bool operator==(const MoveView&, const MoveView&) = default;
};

// The member's index 0..21 in written order, or none for a name to skip.
std::optional<size_t> move_view_member(std::string_view name);

// The move as a JSON object value.
Result<nlohmann::json> serialize_move_view(const MoveView& move);
// The same object as compact text.
void write_move_view(base::JsonOut& out, const MoveView& move);
std::string move_view_json(const MoveView& move);
Result<MoveView> read_move_view(std::string_view text);
// A stored moves file: a JSON list of moves.
Result<std::vector<MoveView>> read_move_views(std::string_view text);
std::string move_views_json(const std::vector<MoveView>& moves);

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
struct Codec<daemon::MoveView> {
  static Result<daemon::MoveView> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const daemon::MoveView& v);
};

}  // namespace halvorix::base
