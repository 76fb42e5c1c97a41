/*
 * Writes move views as JSON text or as JSON values, reads them back, and builds the values of the
 * loop report. All view text comes from write_view, which the write_move_view overloads,
 * move_view_json and move_views_json reach. The value form is built separately by
 * serialize_move_view, with move_view_parts giving just its nested members, so a member added or
 * omitted in one path needs the same change in the others. Reading relies on the record
 * description in the header instead of code here.
 */
#include "daemon/service/moves/move_view.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"

namespace halvorix::daemon {

namespace detail_move_view {

// A name's index here is what move_view_member returns, so the order must stay that of write_view:
// "repo" is 0, "author_id" 19 and "causes" 21. `count_downs` is absent because it is not stored.
constexpr std::array<std::string_view, 22> kMembers{
    "repo", "from",  "to",           "head", "change", "url",   "state",     "why",
    "actions", "first", "prioritized", "held", "on",    "as_of", "stale",     "stale_reason",
    "wait",  "batch", "author",       "author_id", "eta", "causes"};

// The key is written even when there is no record, with null as its value; members that are to be
// left out need their own test at the call.
template <class T>
void write_opt_record(base::JsonOut& out, std::string_view key, const std::optional<T>& v) {
  out.key(key);
  if (v) base::json_write(out, *v);
  else out.null();
}

// A record as a JSON value, through its compact text (the same form, order
// and omissions as the text writer).
template <class T>
Result<nlohmann::json> record_value(const T& v) {
  auto value = base::json_value_from_str(base::to_json(v));
  if (!value) return fail(std::move(value).error().context("writing a part of a move view"));
  return std::move(*value);
}

template <class T>
Result<nlohmann::json> opt_record_value(const std::optional<T>& v) {
  if (!v) return nlohmann::json(nullptr);
  return record_value(*v);
}

nlohmann::json opt_text_value(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json opt_u64_value(const std::optional<uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A view's wait note, member by member in its declared order with the
// same omissions as the generic writer (every view a step publishes
// carries one, so it is written without the generic walk).
void write_wait(base::JsonOut& out, const Wait& w, ClockPlaces* places = nullptr) {
  // `sizes`, `failing` and `eta_secs` are left out when empty, while the other members are written
  // even as null or an empty list. This must agree with the omit_empty keys of the Wait
  // description in the header.
  out.begin_object();
  out.key("phase");
  out.str(w.phase);
  out.key("on");
  out.str(w.on);
  out.key("detail");
  // Taken after the key and again after the value, so the range covers the whole JSON string with
  // its quotes: a detail of abc gives a range of 5 bytes.
  if (places) places->detail_begin = out.buffer().size();
  out.str(w.detail);
  if (places) places->detail_end = out.buffer().size();
  base::json_write_entry_opt_u64(out, "position", w.position);
  base::json_write_entry_opt_u64(out, "of", w.of);
  base::json_write_entry(out, "with", w.with);
  base::json_write_entry_opt_str(out, "unit", w.unit);
  base::json_write_entry_opt_str(out, "unit_state", w.unit_state);
  base::json_write_entry_opt_u64(out, "eta", w.eta);
  if (!w.sizes.empty()) base::json_write_entry_str_list(out, "sizes", w.sizes);
  if (!w.failing.empty()) base::json_write_entry_str_list(out, "failing", w.failing);
  if (w.eta_secs) base::json_write_entry_opt_u64(out, "eta_secs", w.eta_secs);
  base::json_write_entry_str_list(out, "failed", w.failed);
  base::json_write_entry_str_list(out, "standing", w.standing);
  base::json_write_entry(out, "suspects", w.suspects);
  base::json_write_entry_opt_u64(out, "culprit", w.culprit);
  write_opt_record(out, "bisect", w.bisect);
  write_opt_record(out, "approval", w.approval);
  out.end_object();
}

}  // namespace detail_move_view

std::optional<size_t> move_view_member(std::string_view name) {
  for (size_t i = 0; i < detail_move_view::kMembers.size(); ++i)
    if (detail_move_view::kMembers[i] == name) return i;
  return std::nullopt;
}

namespace detail_move_view {

// The reason, wait and expected turn come in as arguments because the caller may show other texts
// than the view's own. Reading m.why, m.wait or m.eta in here would bypass those. Offsets count
// from the start of the buffer, so they include any text written before this view.
void write_view(base::JsonOut& out, const MoveView& m, const std::string& why, const std::optional<Wait>& wait,
                const std::optional<Eta>& eta, ClockPlaces* places = nullptr) {
  const std::string& buf = out.buffer();
  out.begin_object();
  out.key("repo");
  out.str(m.repo);
  out.key("from");
  out.str(m.from);
  out.key("to");
  out.str(m.to);
  base::json_write_entry_opt_str(out, "head", m.head);
  base::json_write_entry_opt_u64(out, "change", m.change);
  base::json_write_entry_opt_str(out, "url", m.url);
  out.key("state");
  out.str(m.state);
  out.key("why");
  if (places) places->why_begin = buf.size();
  out.str(why);
  if (places) places->why_end = buf.size();
  base::json_write_entry(out, "actions", m.actions);
  if (m.first) base::json_write_entry_str(out, "first", *m.first);
  write_opt_record(out, "prioritized", m.prioritized);  // null for a move never put first
  if (m.held) base::json_write_entry_str(out, "held", *m.held);
  if (!m.on.empty()) base::json_write_entry_str(out, "on", m.on);
  out.key("as_of");
  if (places) places->as_of_begin = buf.size();
  out.u64(m.as_of);
  if (places) places->as_of_end = buf.size();
  if (m.stale) base::json_write_entry_bool(out, "stale", true);
  if (m.stale_reason) base::json_write_entry_str(out, "stale_reason", *m.stale_reason);
  out.key("wait");
  // Clears the range an earlier view may have left in a reused `places`; without this, a view with
  // no wait would keep a stale detail range.
  if (places) places->detail_begin = places->detail_end = 0;
  if (wait) write_wait(out, *wait, places);
  else out.null();
  write_opt_record(out, "batch", m.batch);
  if (m.author) base::json_write_entry_str(out, "author", *m.author);
  if (m.author_id) base::json_write_entry_u64(out, "author_id", *m.author_id);
  out.key("eta");
  // The range is noted for a missing turn too, and then covers the word null.
  if (places) places->eta_begin = buf.size();
  write_eta_value(out, eta);
  if (places) places->eta_end = buf.size();
  if (!m.causes.empty()) base::json_write_entry(out, "causes", m.causes);
  out.end_object();
}

}  // namespace detail_move_view

void write_move_view(base::JsonOut& out, const MoveView& m) {
  detail_move_view::write_view(out, m, m.why, m.wait, m.eta);
}

void write_move_view(base::JsonOut& out, const MoveView& m, const ShownTexts& shown) {
  detail_move_view::write_view(out, m, shown.why, shown.wait, shown.eta);
}

void write_move_view(base::JsonOut& out, const MoveView& m, const ShownTexts* shown, ClockPlaces& places) {
  // A null `shown` means the view's own texts; the places are noted either way.
  if (shown) detail_move_view::write_view(out, m, shown->why, shown->wait, shown->eta, &places);
  else detail_move_view::write_view(out, m, m.why, m.wait, m.eta, &places);
}

void write_eta_value(base::JsonOut& out, const std::optional<Eta>& eta) {
  if (eta) base::json_write(out, *eta);
  else out.null();
}

std::string move_view_json(const MoveView& move) {
  // Written into this thread's grown buffer, then copied out at its size
  // once: a view's text is not grown step by step, and keeps no spare room.
  thread_local std::string scratch;
  // Clearing keeps the capacity, so later views on this thread reuse the memory.
  scratch.clear();
  base::JsonOut out(scratch);
  write_move_view(out, move);
  std::string text(scratch);
  // Tests capacity, not length, and runs after the copy is made. One very large view thus does not
  // hold its memory for the thread's life: above 65536 bytes the buffer is dropped and the next
  // call starts with an empty one.
  if (scratch.capacity() > 65536) std::string().swap(scratch);
  return text;
}

Result<nlohmann::json> serialize_move_view(const MoveView& m) {
  using namespace detail_move_view;
  // nlohmann::json sorts object members by name, so dumping this value gives the same members as
  // write_view in a different order.
  nlohmann::json o = nlohmann::json::object();
  o["repo"] = m.repo;
  o["from"] = m.from;
  o["to"] = m.to;
  // The head, change and url are present as null when unknown, unlike `first`, `held`, `author`
  // and `author_id`, which are left out.
  o["head"] = opt_text_value(m.head);
  o["change"] = opt_u64_value(m.change);
  o["url"] = opt_text_value(m.url);
  o["state"] = m.state;
  o["why"] = m.why;
  // No actions is the empty list the text form writes, without a round trip.
  if (m.actions.empty()) {
    o["actions"] = nlohmann::json::array();
  } else {
    HX_ASSIGN(o["actions"], record_value(m.actions));
  }
  if (m.first) o["first"] = *m.first;
  HX_ASSIGN(o["prioritized"], opt_record_value(m.prioritized));
  if (m.held) o["held"] = *m.held;
  if (!m.on.empty()) o["on"] = m.on;
  o["as_of"] = m.as_of;
  if (m.stale) o["stale"] = true;
  if (m.stale_reason) o["stale_reason"] = *m.stale_reason;
  HX_ASSIGN(o["wait"], opt_record_value(m.wait));
  HX_ASSIGN(o["batch"], opt_record_value(m.batch));
  if (m.author) o["author"] = *m.author;
  if (m.author_id) o["author_id"] = *m.author_id;
  HX_ASSIGN(o["eta"], opt_record_value(m.eta));
  if (!m.causes.empty()) {
    HX_ASSIGN(o["causes"], record_value(m.causes));
  }
  return o;
}

// Fills `out` one member at a time. On an error the members already converted have been replaced
// and the later ones keep their old content, so `out` is usable only after success.
Status move_view_parts(const MoveView& m, MoveViewParts& out) {
  using namespace detail_move_view;
  if (m.actions.empty()) {
    out.actions = nlohmann::json::array();
  } else {
    HX_ASSIGN(out.actions, record_value(m.actions));
  }
  HX_ASSIGN(out.prioritized, opt_record_value(m.prioritized));
  HX_ASSIGN(out.wait, opt_record_value(m.wait));
  HX_ASSIGN(out.batch, opt_record_value(m.batch));
  HX_ASSIGN(out.eta, opt_record_value(m.eta));
  if (m.causes.empty()) {
    out.causes = nullptr;
  } else {
    HX_ASSIGN(out.causes, record_value(m.causes));
  }
  return {};
}

Result<MoveView> read_move_view(std::string_view text) { return base::from_json<MoveView>(text); }

Result<std::vector<MoveView>> read_move_views(std::string_view text) {
  return base::from_json<std::vector<MoveView>>(text);
}

std::string move_views_json(const std::vector<MoveView>& moves) {
  std::string buf;
  base::JsonOut out(buf);
  out.begin_array();
  // Each view is written straight into the one list buffer, without a string of its own.
  for (const auto& m : moves) write_move_view(out, m);
  out.end_array();
  return buf;
}

nlohmann::json stuck_item_to_json_value(const StuckItem& item) {
  nlohmann::json o = nlohmann::json::object();
  o["task"] = item.task;
  o["repo"] = item.repo;
  o["secs"] = item.secs;
  o["bound"] = item.bound;
  o["op"] = item.op;
  return o;
}

nlohmann::json named_item_to_json_value(const NamedItem& item) {
  // A brace list whose elements are all pairs led by a string becomes an object in nlohmann::json,
  // not an array.
  return nlohmann::json{{"name", item.name}, {"subject", item.subject}, {"detail", item.detail}};
}

// Only `stale`, `stale_reason` and `errors_said` can be left out. The other members appear even
// when empty, so a report with nothing stuck still has an empty `stuck` list.
nlohmann::json loop_report_to_json_value(const LoopReport& r) {
  nlohmann::json o = nlohmann::json::object();
  o["last_pass"] = r.last_pass;
  o["as_of"] = r.as_of;
  if (r.stale) o["stale"] = true;
  if (r.stale_reason) o["stale_reason"] = *r.stale_reason;
  o["passes"] = r.passes;
  o["errors"] = r.errors;
  if (!r.errors_said.empty()) o["errors_said"] = r.errors_said;
  o["latency"] = r.latency;
  o["push_seen"] = r.push_seen;
  o["heals"] = r.heals;
  o["recent_heals"] = r.recent_heals;
  nlohmann::json stuck = nlohmann::json::array();
  for (const auto& s : r.stuck) stuck.push_back(stuck_item_to_json_value(s));
  o["stuck"] = std::move(stuck);
  o["deadlines"] = r.deadlines;
  o["services"] = r.services;
  return o;
}

}  // namespace halvorix::daemon

namespace halvorix::base {

// Sends the generic writer to write_move_view, so a view written through the codec keeps the same
// omissions.
void Codec<daemon::MoveView>::write_json(JsonOut& out, const daemon::MoveView& v) { daemon::write_move_view(out, v); }

}  // namespace halvorix::base

namespace halvorix::daemon {

// These go with HALVORIX_MEMBERS_OUT_OF_LINE in the two structs, which declares the members there.
HALVORIX_MEMBERS_DEFAULTED(MoveView)
HALVORIX_MEMBERS_DEFAULTED(Wait)

std::optional<std::string> default_wait_why(const MoveView* before, const MoveView& move) {
  // A reason made only of Unicode white space counts as blank, both for the move and for its
  // earlier record.
  const auto blank = [](std::string_view text) { return base::trim_unicode_space(text).empty(); };
  if (!blank(move.why)) return std::nullopt;
  if (move.state != "queued" && move.state != "waiting" && move.state != "judging") return std::nullopt;
  // A queued move that was queued before with "behind two others" keeps that reason. If it was
  // waiting before, or `before` is null, it gets the general sentence naming its target.
  if (before && before->state == move.state && !blank(before->why)) return before->why;
  return "its place in the merge queue for " + move.to + " is being worked out";
}

}  // namespace halvorix::daemon
