/*
 * Keeps the statuses waiting to be said on commits, decides which of them the forge still needs,
 * posts those and remembers the outcome. A status enters by queue_status, is taken out by
 * say_statuses_but, given its link and wording, weighed by status_wanted and posted through the
 * width limiter. The tables in service.statuses are shared by these steps: what is queued, what
 * was said, what was posted, which heads the forge refused, and the state it last showed. Each has
 * its own lock, held briefly and not while posting, so a newer status may be queued during a flush
 * and must win over one put back.
 */
#include "daemon/service/forge/statuses.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "core/verdict_text.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/forge/status_jobs.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/small_ops.hpp"
#include "daemon/service/pass/width_limit.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon {

namespace detail_statuses {

// The tables are ordered by repo first and commit second, which is what lets the functions below
// walk one repo's entries as a single run.
HeadKey head_key(std::string_view repo, std::string_view commit) {
  return HeadKey{std::string(repo), std::string(commit)};
}

uint64_t clock_reading(const std::function<uint64_t()>& now) { return now ? now() : core::now_unix_secs(); }
uint64_t now_of(const StatusEnv& env) { return clock_reading(env.now); }

// The text lower-cased (ASCII letters only).
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The line without the digits of its words; the place after "; on " (a
// commit's id) is kept whole, so a line whose checks moved to another
// commit is a new line.
std::string without_digits(std::string_view text) {
  // With no "; on " in the text, `on` is npos, so the loop covers the whole text and nothing is
  // appended. "waiting 12 min; on ab12" becomes "waiting  min; on ab12": the 12 before the mark
  // goes, the one in the id stays.
  const size_t on = text.find("; on ");
  std::string out;
  out.reserve(text.size());
  for (char c : text.substr(0, on))
    if (c < '0' || c > '9') out.push_back(c);
  if (on != std::string_view::npos) out += text.substr(on);
  return out;
}

// Whether two red lines name the same failing checks: equal once the
// re-check head, the place judged on ("; on …") and the remarks (", ~…")
// are left out.
bool same_red(std::string_view said, std::string_view now) {
  return core::verdict_core(core::strip_rechecking(said)) == core::verdict_core(core::strip_rechecking(now));
}

// One post that was decided on, with its own copies of all it needs, so the jobs read it without
// taking a lock on the tables.
struct Post {
  HeadKey key;
  StatusToSay status;
  // The description shortened to kStatusDescriptionChars, kept for the posted table so that
  // status_wanted later compares texts cut to the same length.
  std::string cut;
  // The forge shows a status of ours on the head that this daemon neither
  // said nor posted (one posted before a restart, or by a daemon killed
  // before it heard back): the forge client reads it first, so the same
  // status is not sent twice.
  bool learn = false;
  std::string branch;  // the move whose write it is, when a listed change has the head
};

}  // namespace detail_statuses

StatusTables& status_tables(TenantService& service) {
  return service.statuses;
}

// Gives a copy of the set environment with its empty hooks filled by the service's own. The filled
// hooks hold a reference to the service, so the copy must not outlive it.
StatusEnv status_env(TenantService& service) {
  StatusEnv env = *service.flush_env.read();
  if (!env.now) env.now = [&service] { return service.now_secs(); };
  if (!env.webhook_live)
    env.webhook_live = [&service](std::string_view repo) { return events::webhook_live_of(service, repo); };
  if (!env.machine_pressed)
    env.machine_pressed = [] {
      // A load sample that cannot be had counts as not pressed, so posting is not slowed for lack
      // of a reading.
      auto sample = sample_load();
      return sample && memory_pressed(*sample);
    };
  if (!env.failed_heal)
    env.failed_heal = [&service](std::string_view kind, std::string_view subject, std::string_view detail) {
      record_failed_heal(service, kind, subject, detail);
    };
  return env;
}

namespace detail_statuses {

// The clock of the service's environment: what `now_of(status_env(service))`
// reads, without copying the rest of it.
uint64_t status_now(TenantService& service) {
  // The function is copied out and called after the read of the environment is over, so the clock
  // does not run under that lock.
  const std::function<uint64_t()> now = service.flush_env.read()->now;
  return now ? now() : service.now_secs();
}

// Whether `at` has come by that clock (by the service's, the answer turns
// at `at` while it has not).
bool status_reached(TenantService& service, uint64_t at) {
  const std::function<uint64_t()> now = service.flush_env.read()->now;
  return now ? now() >= at : service.reached(at);
}

// That clock's now, noting nothing: for a head state the forge gave again,
// whose renewed stamp only keeps it fresh longer.
uint64_t status_stamp_now(TenantService& service) {
  const std::function<uint64_t()> now = service.flush_env.read()->now;
  return now ? now() : service.clock->unnoted_secs();
}

}  // namespace detail_statuses

// Replaces the environment as a whole: a hook left empty here does not keep its earlier value but
// falls back to the service's own in status_env.
void set_status_env(TenantService& service, StatusEnv env) {
  *service.flush_env.lock() = std::move(env);
}

// Keeps one status for each head: a newer one replaces the queued one entirely, along with its
// count of failed flushes. Nothing is sent until the next flush.
void queue_status(TenantService& service, std::string_view repo, std::string_view commit, forge::StatusState state,
                  std::string_view text, std::string_view description, std::optional<std::string> link) {
  StatusToSay s{std::string(text), std::string(description), std::move(link), state};
  auto q = status_tables(service).to_say.lock();
  (*q)[detail_statuses::head_key(repo, commit)] = std::move(s);
}

std::vector<HeadKey> unsaid_status_keys(const std::map<HeadKey, StatusToSay>& to_say, std::string_view repo,
                                        const std::set<std::string>& leave) {
  std::vector<HeadKey> keys;
  // A key with an empty commit sorts before the repo's other keys, so lower_bound lands on the
  // repo's first entry and the walk ends at the first key of another repo.
  for (auto it = to_say.lower_bound(HeadKey{std::string(repo), std::string()});
       it != to_say.end() && it->first.first == repo; ++it)
    if (!leave.contains(it->first.second)) keys.push_back(it->first);
  return keys;
}

// Works on the bare map, so the caller must hold the queue's lock. Statuses come back in the order
// of the keys.
std::vector<std::pair<HeadKey, StatusToSay>> take_pending_statuses(std::map<HeadKey, StatusToSay>& to_say,
                                                                   std::vector<HeadKey> keys) {
  std::vector<std::pair<HeadKey, StatusToSay>> taken;
  for (HeadKey& key : keys) {
    // extract unlinks the entry and hands it over, so the status is moved, not copied. A key that
    // is absent or given twice yields an empty node and is skipped.
    auto node = to_say.extract(key);
    if (node) taken.emplace_back(std::move(key), std::move(node.mapped()));
  }
  return taken;
}

bool has_queued_statuses(TenantService& service, std::string_view repo) {
  auto q = status_tables(service).to_say.read();
  auto it = q->lower_bound(HeadKey{std::string(repo), std::string()});
  return it != q->end() && it->first.first == repo;
}

void drop_queued_statuses(TenantService& service, std::string_view repo) {
  auto q = status_tables(service).to_say.lock();
  // The loop has no step of its own because erase gives the next entry; stepping from an erased
  // one would be invalid.
  for (auto it = q->lower_bound(HeadKey{std::string(repo), std::string()}); it != q->end() && it->first.first == repo;)
    it = q->erase(it);
}

// For a status that reached the forge without the queue: one still queued for the head is removed
// first, or the next flush could post it over this one. The inner block ends the queue's lock
// before the other tables are locked.
void note_direct_status(TenantService& service, std::string_view repo, std::string_view commit, forge::StatusState state,
                        std::string_view text) {
  {
    auto q = status_tables(service).to_say.lock();
    q->erase(detail_statuses::head_key(repo, commit));
  }
  note_status_said(service, repo, commit, state, text);
}

void note_forge_state(TenantService& service, std::string_view repo, std::string_view commit, uint8_t state) {
  // Unknown is not stored: a missing entry already means it, and storing it would wipe out a state
  // the forge did give.
  if (state == kForgeStateUnknown) return;
  const uint64_t now = detail_statuses::status_stamp_now(service);
  const HeadKey key = detail_statuses::head_key(repo, commit);
  {
    // The same state given again is the common case and only renews its time. A new head or a
    // changed state goes on to the exclusive lock below.
    auto seen = status_tables(service).forge_states.read();
    if (auto it = seen->find(key); it != seen->end() && it->second.state == state) {
      it->second.at = now;
      return;
    }
  }
  auto states = status_tables(service).forge_states.lock();
  // Clearing comes before the insert so that the new entry survives it. The other heads become
  // unknown until the forge gives their state again.
  if (states->size() > kStatusTableBound) states->clear();
  (*states)[key] = RememberedState{state, now};
}

uint8_t known_forge_state(TenantService& service, std::string_view repo, std::string_view commit,
                          bool webhook_live) {
  RememberedState known;
  {
    auto states = status_tables(service).forge_states.read();
    auto it = states->find(detail_statuses::head_key(repo, commit));
    if (it == states->end()) return kForgeStateUnknown;
    // With a live webhook the state is used whatever its age. Without one it expires: were the
    // fresh span 60 and the stamp 1000, it would be known at 1059 and unknown from 1060.
    if (webhook_live) return it->second.state;
    known = it->second;
  }
  // Fresh for kForgeStateFreshSecs after the forge last gave it.
  return detail_statuses::status_reached(service, known.at + kForgeStateFreshSecs) ? kForgeStateUnknown : known.state;
}

// Notes that a head has no status yet, but only where nothing is remembered, so it does not
// overwrite a state the forge gave.
void note_new_head(TenantService& service, std::string_view repo, std::string_view commit) {
  const HeadKey key = detail_statuses::head_key(repo, commit);
  if (status_tables(service).forge_states.read()->contains(key)) return;
  const uint64_t now = detail_statuses::status_now(service);
  auto states = status_tables(service).forge_states.lock();
  // Looked up again because another thread may have noted a state between the shared look above
  // and this lock.
  if (states->contains(key)) return;
  if (states->size() > kStatusTableBound) states->clear();
  (*states)[key] = RememberedState{kForgeStateNone, now};
}

// Afterwards known_forge_state answers unknown for the head, even with a live webhook, until a
// state is noted again.
void forget_forge_state(TenantService& service, std::string_view repo, std::string_view commit) {
  auto states = status_tables(service).forge_states.lock();
  states->erase(detail_statuses::head_key(repo, commit));
}

void note_status_said(TenantService& service, std::string_view repo, std::string_view commit, forge::StatusState state,
                      std::string_view text) {
  // The state just said is also noted as the one the forge shows. Otherwise status_wanted would
  // compare it with an older state and take the difference for drift.
  note_forge_state(service, repo, commit, state_byte(state));
  auto said = status_tables(service).said.lock();
  if (said->size() > kStatusTableBound) said->clear();
  (*said)[detail_statuses::head_key(repo, commit)] = SaidEntry{state, std::string(text)};
}

bool is_status_refused_422(const Error& error) {
  const std::string text = error.to_string();
  // The code must stand right after a colon and end there, so a 422 inside a commit id or a longer
  // number such as ": 4220" does not count as a refusal.
  return text.find(": 422 ") != std::string::npos || text.ends_with(": 422");
}

bool is_waiting_description(std::string_view text) {
  const std::string lower = detail_statuses::ascii_lower(text);
  return lower.starts_with("waiting") || lower.starts_with("every allowed backend");
}

// The order of the tests matters. Something already said is not repeated unless the forge shows
// another state; a capped head is then refused even on drift; drift is posted again without regard
// to the last post; and only then is the last post compared.
bool status_wanted(const StatusToSay& status, const std::optional<SaidEntry>& said, uint8_t seen, bool capped,
                   const std::optional<PostedEntry>& posted, uint64_t now) {
  using namespace detail_statuses;
  // Drift means that the forge shows a state other than the one said last. A `seen` above 2 is no
  // such state and does not count, nor does a head on which nothing was said.
  const bool drift = seen <= 2 && said && state_byte(said->state) != seen;
  if (!drift && said && said->state == status.state && said->text == status.text) return false;
  // A red stands while its failing checks do: the same red judged again
  // (on a new merge once the target moved, or while it is re-checked) is
  // not posted again, whatever base or re-check its words name.
  if (!drift && said && said->state == forge::StatusState::failure && status.state == forge::StatusState::failure &&
      same_red(said->text, status.text))
    return false;
  if (capped) return false;
  if (drift) return true;
  if (!posted) return true;
  const std::string cut = core::first_chars(status.description, kStatusDescriptionChars);
  if (posted->state == status.state && posted->link == status.link && posted->description == cut) return false;
  // A waiting line that differs from the posted one only in its digits is held until
  // kWaitingRepostSecs have passed since that post. "waiting 3 min" and "waiting 4 min" both
  // reduce to "waiting  min", so a counting line does not cause a post at each pass. A changed
  // link alone does not lift the hold.
  if (status.state == forge::StatusState::pending && is_waiting_description(cut) && posted->at + kWaitingRepostSecs > now &&
      without_digits(cut) == without_digits(posted->description)) {
    // Posted again once the waiting line said is that old.
    core::ClockWatch::note_turn(posted->at + kWaitingRepostSecs);
    return false;
  }
  return true;
}

std::optional<std::string> move_page_link_at(std::string_view ui_base, std::string_view repo, std::string_view from) {
  if (ui_base.empty() || from.empty()) return std::nullopt;
  // Names are percent-encoded because a branch may hold characters such as & that would otherwise
  // start a new parameter.
  return fmt::format("{}/move?repo={}&from={}", ui_base, core::percent_encode(repo, true),
                     core::percent_encode(from, true));
}

StatusTexts status_texts_at(const std::optional<std::string>& base, std::string_view repo, std::string_view from,
                            std::string_view head, std::string_view text, const OpenChange* change,
                            std::string_view check, bool with_check) {
  // Failure is read from how the text begins, so rewording the verdict lines would change which
  // statuses get a check link or a log hint.
  const bool failure = text.starts_with("red") || text.starts_with("config");
  StatusTexts out;
  if (base && !base->empty()) {
    out.description = std::string(text);
    out.target_url = fmt::format("{}/move?repo={}&from={}&head={}", *base, core::percent_encode(repo, true),
                                 core::percent_encode(from, true), core::percent_encode(head, true));
    if (failure && with_check) *out.target_url += "&check=" + core::percent_encode(check, true);
    return out;
  }
  // Without a web face the link goes to the change itself. A head without a change gets no link
  // here.
  if (change && !change->change.url.empty()) out.target_url = change->change.url;
  if (!failure) {
    out.description = std::string(text);
    return out;
  }
  const std::string hint = change ? fmt::format(" \u00b7 logs: halvorix call log --change {}", change->number())
                                  : fmt::format(" \u00b7 logs: halvorix call log --repo {} --from {}", repo, from);
  // Counted in characters, not bytes: the middle dot takes two bytes in UTF-8 but is one character
  // of the limit.
  const size_t hint_chars = base::utf8_length(hint);
  // The text is shortened, not the hint, so the command stays whole. Were the limit 100 and the
  // hint 40 characters, the text would keep 60. A hint longer than the limit leaves no room for
  // text, and the test keeps the unsigned subtraction from wrapping.
  const size_t room = hint_chars < kStatusDescriptionChars ? kStatusDescriptionChars - hint_chars : 0;
  out.description = core::first_chars(text, room) + hint;
  return out;
}

std::optional<std::string> status_base_address(TenantService& service) {
  std::optional<std::string> base = service_public_url(service);
  if (!base || base->empty()) base = ui_base(service);
  // An empty address is turned into none, so callers need to test only for presence.
  if (base && base->empty()) base.reset();
  return base;
}

StatusTexts status_texts(TenantService& service, std::string_view repo, std::string_view from, std::string_view head,
                         std::string_view text, const OpenChange* change, std::string_view check, bool with_check) {
  return status_texts_at(status_base_address(service), repo, from, head, text, change, check, with_check);
}

std::optional<std::string> move_page_status_link(TenantService& service, std::string_view repo,
                                                 std::string_view commit) {
  const std::optional<std::string> base = status_base_address(service);
  if (!base) return std::nullopt;
  // When several listed changes share the head, the first in the list gives the link.
  for (const OpenChange& c : listed_changes_of(service, repo))
    if (c.head() == commit) return move_page_link_at(*base, repo, c.from());
  return std::nullopt;
}

namespace detail_statuses {

// One flush of a repo's queue. A failed post does not stop the others: each result is handled, and
// the first error is returned at the end. `held` runs under the queue's lock, so it must not touch
// the queue; an empty one holds nothing back.
Status say_statuses_but(TenantService& service, std::string_view repo, forge::Forge& forge,
                        const std::function<bool(std::string_view)>& held) {
  StatusTables& tables = status_tables(service);
  const StatusEnv env = status_env(service);

  // 1. Take the repo's queued statuses out, but the held-back heads.
  std::vector<std::pair<HeadKey, StatusToSay>> taken;
  const auto any_queued = [&] {
    auto q = tables.to_say.read();
    auto it = q->lower_bound(HeadKey{std::string(repo), std::string()});
    return it != q->end() && it->first.first == repo;
  };
  // A look under the shared lock first, so a flush with nothing queued does not take the exclusive
  // one.
  if (any_queued()) {
    auto q = tables.to_say.lock();
    std::vector<HeadKey> keys;
    for (auto it = q->lower_bound(HeadKey{std::string(repo), std::string()}); it != q->end() && it->first.first == repo;
         ++it)
      if (!held || !held(it->first.second)) keys.push_back(it->first);
    // Collected and removed under one lock, so two flushes at once cannot take the same status.
    // From here on the statuses live only in `taken` and must be put back if they are to be tried
    // later.
    taken = take_pending_statuses(*q, std::move(keys));
  }
  if (taken.empty()) return ok();
  // Each status of an open change links to the change's page on the
  // install's web face, so a person on the forge reaches the checks and
  // their logs from the PR; without a web face a red says where its logs
  // are read.
  {
    const std::optional<std::string> base = status_base_address(service);
    const std::vector<OpenChange> listed = listed_changes_of(service, repo);
    for (auto& [key, status] : taken) {
      // A status put back after a failed flush is worded already; wording it again would append
      // the log hint a second time.
      if (status.worded) continue;
      const auto change = std::find_if(listed.begin(), listed.end(),
                                       [&](const OpenChange& c) { return c.head() == key.second; });
      // A head that no listed change has keeps its own text and link, and stays unworded so that a
      // later flush can still word it.
      if (change == listed.end()) continue;
      StatusTexts texts =
          status_texts_at(base, key.first, change->from(), key.second, status.description, &*change, "", false);
      status.description = std::move(texts.description);
      // The link it was queued with stays when the texts give none.
      if (texts.target_url) status.link = std::move(texts.target_url);
      status.worded = true;
    }
  }

  // 2. One clock reading and one webhook answer for the flush; the listed
  // changes' branches by head, whose writes back off after a failure.
  const uint64_t now = env.now();
  const bool webhook = env.webhook_live(repo);
  std::map<std::string, std::string, std::less<>> branch_of;
  {
    auto listed = repo_tables(service).listed_changes.lock();
    if (auto it = listed->find(std::string(repo)); it != listed->end())
      for (const OpenChange& c : it->second)
        if (!c.head().empty()) branch_of.try_emplace(c.head(), c.from());
  }
  std::vector<std::pair<HeadKey, StatusToSay>> backing_off;

  // 3. Decide what to post.
  std::vector<Post> posts;
  for (auto& [key, status] : taken) {
    std::optional<SaidEntry> said;
    {
      // Each table is locked just long enough to copy its entry out, so the decision below is made
      // on copies with none of these locks held.
      auto s = tables.said.lock();
      if (auto it = s->find(key); it != s->end()) said = it->second;
    }
    const uint8_t seen = known_forge_state(service, key.first, key.second, webhook);
    bool capped = false;
    {
      auto c = tables.capped.lock();
      capped = c->contains(key);
    }
    std::optional<PostedEntry> posted;
    {
      auto p = tables.posted.lock();
      if (auto it = p->find(key); it != p->end()) posted = it->second;
    }
    // An unwanted status ends here: it has left the queue and is not put back.
    if (!status_wanted(status, said, seen, capped, posted, now)) continue;
    std::string branch;
    if (auto it = branch_of.find(key.second); it != branch_of.end()) branch = it->second;
    // A write of a move that backs off waits, queued, for its time.
    if (!branch.empty() && forge_backing_off(service, repo, branch)) {
      backing_off.emplace_back(key, std::move(status));
      continue;
    }
    std::string cut = core::first_chars(status.description, kStatusDescriptionChars);
    // Nothing was said or posted by this process, yet the forge shows a state: only then is the
    // extra read before the post worth making.
    const bool learn = !said && !posted && seen <= 2;
    posts.push_back(Post{key, std::move(status), std::move(cut), learn, std::move(branch)});
  }
  if (!backing_off.empty()) {
    auto q = tables.to_say.lock();
    // try_emplace leaves a status queued for the head since the taking in place, as that one is
    // newer.
    for (auto& [key, status] : backing_off) q->try_emplace(key, std::move(status));
  }
  if (posts.empty()) return ok();

  // 4-5. Post through the tenant's width limiter.
  auto pressed = [&forge, &env]() -> bool { return forge_work_pressure(forge, env.machine_pressed); };
  // May run on several threads at once, so it only reads `posts`; the tables are updated after all
  // jobs are back.
  auto post_one = [&](size_t i) -> Status {
    const Post& p = posts[i];
    if (p.learn) {
      auto why = seam::push_why("status", p.key.first, "");
      (void)forge.combined_status(p.key.first, p.key.second);
    }
    return post_status_job(forge, p.key.first,
                           StatusRecord{p.key.second, p.status.state, p.status.description, p.status.link}, env.pauses);
  };
  auto results = run_within_width(posts.size(), tenant_width(service), pressed, post_one);

  // 6. Results in list order.
  std::optional<Error> first;
  for (size_t i = 0; i < posts.size() && i < results.size(); ++i) {
    const Post& p = posts[i];
    std::optional<Error> failed;
    // A job that left no result is turned into an error, so it takes the same path as a failed
    // post: back-off, another try and report.
    if (!results[i]) {
      failed = Error("posting a status panicked");
    } else if (!*results[i]) {
      failed = results[i]->error();
    } else {
      // Success is noted in both tables: `said` keeps the full text, `posted` the cut description
      // and link. The time kept is the flush's single clock reading, so the wait for a repost
      // counts from there.
      note_status_said(service, p.key.first, p.key.second, p.status.state, p.status.text);
      if (!p.branch.empty()) clear_forge_backoff(service, repo, p.branch);
      auto posted = tables.posted.lock();
      if (posted->size() > kStatusTableBound) posted->clear();
      (*posted)[p.key] = PostedEntry{p.cut, p.status.link, now, p.status.state};
      continue;
    }
    const std::string full = failed->to_string();
    const bool refused = is_status_refused_422(*failed);
    // A refusal concerns this one head, which is capped below, so it does not make the move's
    // other writes back off.
    if (!p.branch.empty() && !refused) (void)note_forge_write_failed(service, repo, p.branch, full);
    if (refused) {
      {
        auto c = tables.capped.lock();
        c->insert(p.key);
      }
      if (env.failed_heal)
        env.failed_heal("status.capped", p.key.second,
                        fmt::format("the forge refused a status (422); none is posted on this head again: {}", full));
    } else if (p.status.failed_flushes + 1 < kStatusFailedFlushes) {
      // Not said: it stays queued for the next flush (unless a newer status
      // was queued for the head meanwhile), and the repo's next pass has it
      // to say.
      StatusToSay again = p.status;
      // Counts the failures so that a status is not tried forever. Were the limit 3, the first and
      // second failures would put it back with counts 1 and 2, and the third would drop it.
      again.failed_flushes += 1;
      auto q = tables.to_say.lock();
      q->try_emplace(p.key, std::move(again));
    }
    if (!first) first = std::move(*failed);
  }
  if (first) return std::unexpected(std::move(*first));
  return ok();
}

}  // namespace detail_statuses

// Does the same flush as flush_statuses but leaves the report of an error to the caller instead of
// recording a failed heal.
Status say_statuses(TenantService& service, std::string_view repo, forge::Forge& forge,
                    const std::set<std::string>& hold_back) {
  return detail_statuses::say_statuses_but(
      service, repo, forge, [&](std::string_view head) { return hold_back.contains(std::string(head)); });
}

Status flush_statuses(TenantService& service, std::string_view repo, forge::Forge& forge,
                      const std::set<std::string>& hold_back) {
  return flush_statuses_but(service, repo, forge, [&](std::string_view head) { return hold_back.contains(std::string(head)); });
}

Status flush_statuses_but(TenantService& service, std::string_view repo, forge::Forge& forge,
                          const std::function<bool(std::string_view)>& held) {
  Status said = detail_statuses::say_statuses_but(service, repo, forge, held);
  // The failure is recorded and still returned, so the caller sees it too. It is one record for
  // the flush, beside those made for refused heads.
  if (!said) {
    const StatusEnv env = status_env(service);
    if (env.failed_heal) env.failed_heal("status.post", repo, said.error().to_string());
  }
  return said;
}

// At least 1, so a caller that divides or counts by it does not meet a zero when the pool has no
// width.
uint64_t status_flush_every(TenantService& service) { return std::max<uint64_t>(pool_width(tenant_width(service)), 1); }

}  // namespace halvorix::daemon
