#include "base/json_member.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/moves/shown_view.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"

namespace halvorix::daemon {

namespace detail_stored_moves {

const MoveView* find_move(const std::vector<MoveView>& list, const MoveView& like) {
  for (const MoveView& m : list)
    if (m.repo == like.repo && m.from == like.from) return &m;
  return nullptr;
}

// The moves of a list found as `find_move` finds them (the first of the
// repo's moves from the branch), through an index of their branches: the
// lists of a pass are compared move by move.
class MovesByBranch {
 public:
  explicit MovesByBranch(const std::vector<MoveView>& list) : list_(list) {
    first_.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) first_.try_emplace(list[i].from, i);
  }
  const MoveView* find(const MoveView& like) const {
    auto it = first_.find(like.from);
    if (it == first_.end()) return nullptr;
    const MoveView& m = list_[it->second];
    // Another repo's move from the branch came first: the walk tells.
    return m.repo == like.repo ? &m : find_move(list_, like);
  }

 private:
  const std::vector<MoveView>& list_;
  std::unordered_map<std::string_view, size_t> first_;
};

// The event kind and state word of a move's new state; none for the rest.
std::optional<std::pair<std::string_view, std::string_view>> move_event_of(std::string_view state) {
  if (state == "red") return std::pair{std::string_view("red"), std::string_view("red")};
  if (state == "green") return std::pair{std::string_view("verdict"), std::string_view("green")};
  if (state == "landed") return std::pair{std::string_view("landed"), std::string_view("landed")};
  if (state == "paused") return std::pair{std::string_view("pause"), std::string_view("raised")};
  if (state == "superseded") return std::pair{std::string_view("superseded"), std::string_view("superseded")};
  return std::nullopt;
}

// The hook event of a move's new state; none for the rest.
std::optional<std::string_view> move_hook_event_of(std::string_view state) {
  if (state == "red") return "move.red";
  if (state == "green") return "move.green";
  if (state == "landed") return "move.merged";
  if (state == "conflict") return "move.conflict";
  return std::nullopt;
}

// The notice of a move that took its state: the title says the change and
// what became of it, the body why, and the data is the move event's.
events::HookNotice move_notice(const TenantService& service, std::string_view event, const MoveView& move,
                               const std::string& detail, nlohmann::json data) {
  const std::string change = move.change ? fmt::format(" #{}", *move.change) : std::string();
  std::string what;
  if (event == "move.red") what = "is red: its checks failed";
  else if (event == "move.green") what = "is green: its checks passed";
  else if (event == "move.merged") what = fmt::format("merged into {}", move.to);
  else what = fmt::format("no longer merges cleanly into {}", move.to);
  data["change"] = move.change ? nlohmann::json(*move.change) : nlohmann::json();
  data["from"] = move.from;
  data["state"] = move.state;
  return events::HookNotice{std::string(event),
                            service.tenant,
                            fmt::format("{}{} {} {}", move.repo, change, move.from, what),
                            detail,
                            move.repo,
                            "",
                            std::move(data)};
}

// Queues the notices for the tenant's hooks; a failure is the heal
// `hook.queue` of the notice's event.
void queue_move_notices(TenantService& service, const std::vector<events::HookNotice>& notices) {
  if (notices.empty()) return;
  const auto hooks = events::events_hooks(service);
  if (!hooks->queue_hook_notice) return;
  for (const events::HookNotice& notice : notices)
    if (auto queued = hooks->queue_hook_notice(service, notice, service.now_secs()); !queued)
      service_failed_heal(service, "hook.queue", notice.event, queued.error().to_string());
}

// Whether the hooks were not told of this state of the move's head yet in
// this run (and now they are).
bool first_move_notice(TenantService& service, std::string_view event, const MoveView& move) {
  auto feed = events::events_of(service).feed.lock();
  return feed->move_notices.emplace(std::string(event), move.repo, move.from, move.head.value_or("")).second;
}

void note_one_fact(TenantService& service, const MoveView& move) {
  core::Fact fact = core::new_fact("move", service.now_secs());
  fact = core::fact_with_repo(std::move(fact), move.repo);
  if (move.head) fact = core::fact_with_change(std::move(fact), *move.head);
  fact = core::fact_with_actor(std::move(fact), "engine");
  nlohmann::json data = {{"from", move.from}, {"to", move.to}, {"state", move.state}, {"why", move.why}};
  data["change"] = move.change ? nlohmann::json(*move.change) : nlohmann::json();
  fact = core::fact_with_data(std::move(fact), std::move(data));
  service_note_fact(service, std::move(fact));
}

// The repo's booked verdicts, read once when a move first needs them; the
// verdict of a move is the first whose branch and head are the move's.
class VerdictsRead {
 public:
  explicit VerdictsRead(TenantService& service) : service_(service) {}
  const MoveVerdict* of(const MoveView& move) {
    if (!move.head) return nullptr;
    auto it = read_.find(move.repo);
    if (it == read_.end()) {
      auto listed = list_repo_verdicts(service_.tenant_store(), move.repo);
      it = read_.emplace(move.repo, listed ? std::move(*listed) : std::vector<MoveVerdict>()).first;
    }
    for (const MoveVerdict& v : it->second)
      if (v.from == move.from && v.head == *move.head) return &v;
    return nullptr;
  }

 private:
  TenantService& service_;
  std::map<std::string, std::vector<MoveVerdict>> read_;
};

// Notes (head, state, verdict key) in the moves memory of the move's branch,
// keeping its last 32; false when the triple is in it already.
bool remember_move(TenantService& service, const MoveView& move, const std::string& verdict_key) {
  constexpr size_t kKept = 32;
  auto feed = events::events_of(service).feed.lock();
  auto& kept = feed->move_memory[{move.repo, move.from}];
  const std::tuple<std::string, std::string, std::string> triple{move.head.value_or(""), move.state, verdict_key};
  if (std::find(kept.begin(), kept.end(), triple) != kept.end()) return false;
  kept.push_back(triple);
  while (kept.size() > kKept) kept.pop_front();
  return true;
}

bool same_facts(const MoveView& a, const MoveView& b) {
  return a.state == b.state && a.head == b.head && a.to == b.to && a.change == b.change;
}

}  // namespace detail_stored_moves

void note_repo_changed(TenantService& service, const Repo& repo) {
  save_repo_moves(service, repo, true);
  events::mark_repo_due(service, repo.repo, "mark");
}

void note_move_changes(TenantService& service, const std::vector<MoveView>& before,
                       const std::vector<MoveView>& after) {
  using namespace detail_stored_moves;
  // Any difference wakes the live pages, even one that makes no event.
  if (before != after) events::note_feed_news(service);
  std::vector<events::HookNotice> notices;
  const MovesByBranch before_by(before);
  const auto hooks = events::events_hooks(service);
  VerdictsRead verdicts(service);
  for (const MoveView& move : after) {
    const MoveView* old = before_by.find(move);
    if (old && old->state == move.state && old->head == move.head) continue;
    const MoveVerdict* verdict = verdicts.of(move);
    const std::string verdict_key = verdict ? verdict->commit : std::string();
    // A move back in a state it had for the head and verdict within its last
    // changes is not told again on the feed.
    const bool told = !remember_move(service, move, verdict_key);
    auto event = move_event_of(move.state);
    auto hook_event = move_hook_event_of(move.state);
    if (!event && !hook_event) continue;
    if (move.state == "paused" && old && old->state == "paused") continue;
    // A conflict has no event of the feed; its notice's id names its state.
    const std::string_view kind = event ? event->first : std::string_view(move.state);
    const std::string id =
        fmt::format("{}:{}:{}:{}:{}", kind, move.repo, move.from, move.head.value_or(""), verdict_key);
    std::optional<std::string> owner;
    if (!told && hooks->branch_owner) owner = hooks->branch_owner(service, move.repo, move.from);
    nlohmann::json data = {{"head", base::json_text_or_null(move.head)},
                           {"to", move.to},
                           {"author", base::json_text_or_null(move.author)},
                           {"owner", base::json_text_or_null(owner)},
                           {"id", id}};
    data["author_id"] = move.author_id ? nlohmann::json(*move.author_id) : nlohmann::json();
    // As the view is shown now: its times filled.
    std::string detail = shown_why(move, service.now_secs());
    if (move.state == "landed") {
      if (verdict) {
        detail = fmt::format("merged into {} as {} (judged onto {})", move.to, verdict->commit.substr(0, 10),
                             verdict->to_sha.substr(0, 10));
        data["commit"] = verdict->commit;
        data["to_sha"] = verdict->to_sha;
      } else {
        detail = fmt::format("merged into {}", move.to);
      }
    }
    // A move's hooks hear of each state once per head, however often the
    // move comes back to it; a move that lands in the pass that found it
    // green was green too.
    std::vector<std::string_view> hook_events;
    if (move.state == "landed" && !(old && old->state == "green" && old->head == move.head))
      hook_events.push_back("move.green");
    if (hook_event) hook_events.push_back(*hook_event);
    for (std::string_view e : hook_events)
      if (first_move_notice(service, e, move))
        notices.push_back(move_notice(service, e, move, e == "move.green" && move.state == "landed" ? "" : detail, data));
    if (told) continue;
    if (event)
      events::publish_event(service, event->first, move.repo, move.from, event->second, detail, move.change,
                            std::move(data));
    if ((move.state == "red" || move.state == "conflict") && move.head && hooks->raise_work)
      hooks->raise_work(service, move.repo, move.from, *move.head, move.change, move.author, move.author_id);
  }
  queue_move_notices(service, notices);
}

void note_move_facts(TenantService& service, const std::vector<MoveView>& before,
                     const std::vector<MoveView>& after) {
  using namespace detail_stored_moves;
  auto held = service.move_facts_lock.lock();
  const MovesByBranch before_by(before), after_by(after);
  for (const MoveView& move : after) {
    const MoveView* old = before.empty() ? nullptr : before_by.find(move);
    if (!before.empty() && old && same_facts(*old, move)) continue;
    note_one_fact(service, move);
  }
  for (const MoveView& old : before) {
    if (after_by.find(old)) continue;
    MoveView gone = old;
    gone.state = "gone";
    note_one_fact(service, gone);
  }
}

WaitSnapshot wait_snapshot(const MoveView& move) { return WaitSnapshot{move.state, move.head, move.why, move.wait}; }

void note_wait_fact(std::map<RepoBranch, uint64_t>& times, uint64_t now, TenantService& service, const MoveView& move,
                    const std::optional<WaitSnapshot>& before) {
  const RepoBranch key{move.repo, move.from};
  std::optional<uint64_t> prev_at;
  if (auto it = times.find(key); it != times.end()) {
    prev_at = it->second;
    if (move.state == "gone") times.erase(it);
    else it->second = now;
  } else if (move.state != "gone") {
    times.emplace(key, now);
  }
  // The view's own JSON forms of its wait and its estimate.
  auto shown = serialize_move_view(move);
  const auto member = [&](const char* name) -> nlohmann::json {
    if (!shown || !shown->contains(name)) return nullptr;
    return (*shown)[name];
  };
  nlohmann::json data = nlohmann::json::object();
  data["branch"] = move.from;
  data["to"] = move.to;
  data["change"] = move.change ? nlohmann::json(*move.change) : nlohmann::json(nullptr);
  data["state"] = move.state;
  data["on"] = move.wait ? nlohmann::json(move.wait->on) : nlohmann::json(nullptr);
  data["wait"] = member("wait");
  data["why"] = move.why;
  data["judged_on"] = move.on;
  data["first"] = move.first ? nlohmann::json(*move.first) : nlohmann::json(nullptr);
  data["eta"] = member("eta");
  if (before) {
    MoveView earlier;
    earlier.wait = before->wait;
    auto earlier_shown = serialize_move_view(earlier);
    data["prev"] = {{"state", before->state},
                    {"head", base::json_text_or_null(before->head)},
                    {"on", before->wait ? nlohmann::json(before->wait->on) : nlohmann::json(nullptr)},
                    {"wait", earlier_shown && earlier_shown->contains("wait") ? (*earlier_shown)["wait"]
                                                                              : nlohmann::json(nullptr)},
                    {"why", before->why}};
  } else {
    data["prev"] = nullptr;
  }
  data["prev_at"] = prev_at ? nlohmann::json(*prev_at) : nlohmann::json(nullptr);
  core::Fact fact = core::new_fact("wait", now);
  fact = core::fact_with_repo(std::move(fact), move.repo);
  fact = core::fact_with_change(std::move(fact), move.head.value_or(""));
  fact = core::fact_with_actor(std::move(fact), "engine");
  fact = core::fact_with_data(std::move(fact), std::move(data));
  service_note_fact(service, std::move(fact));
}

void note_wait_facts(TenantService& service, const std::vector<MoveView>& before, const std::vector<MoveView>& after,
                     uint64_t now) {
  using detail_stored_moves::MovesByBranch;
  const auto on_of = [](const MoveView& m) { return m.wait ? std::optional<std::string>(m.wait->on) : std::nullopt; };
  const MovesByBranch before_by(before), after_by(after);
  // The moves whose wait changed, and those gone: the times are written only
  // when there is one.
  std::vector<std::pair<const MoveView*, const MoveView*>> changed;
  for (const MoveView& move : after) {
    const MoveView* old = before_by.find(move);
    if (old && old->state == move.state && old->head == move.head && on_of(*old) == on_of(move)) continue;
    changed.emplace_back(&move, old);
  }
  std::vector<const MoveView*> gone;
  for (const MoveView& old : before)
    if (!after_by.find(old)) gone.push_back(&old);
  if (changed.empty() && gone.empty()) return;
  auto times = service.wait_fact_times.lock();
  for (const auto& [move, old] : changed)
    note_wait_fact(*times, now, service, *move, old ? std::optional(wait_snapshot(*old)) : std::nullopt);
  for (const MoveView* old : gone) {
    MoveView ended = *old;
    ended.state = "gone";
    note_wait_fact(*times, now, service, ended, wait_snapshot(*old));
  }
}

bool report_unreadable_moves(TenantService& service, std::string_view repo, bool held_too) {
  if (!held_too) {
    auto moves = service.moves.read();
    if (moves->contains(std::string(repo))) return false;
  }
  {
    auto reported = service.unreadable_moves.lock();
    if (reported->contains(std::string(repo))) return false;
  }
  const std::string key = moves_key(repo);
  auto bytes = seam::store_read(service.tenant_store(), key);
  if (!bytes || !*bytes) return false;
  auto read = read_move_views(**bytes);
  if (read) return false;
  service.unreadable_moves.lock()->insert(std::string(repo));
  // The unreadable bytes are kept aside before the pass writes the file
  // again, out of the folder that start-up and the facts backfill read.
  report_unreadable(service, "moves.unreadable", repo, key, **bytes, read.error(),
                    "this pass writes it again from the forge");
  return true;
}

}  // namespace halvorix::daemon
