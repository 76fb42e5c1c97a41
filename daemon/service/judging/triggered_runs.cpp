/*
 * Runs a branch's checks on events: pushes, schedules, tags and upstream refs that moved.
 * events_step first looks, comparing the refs with the last stored look and queueing a fire per
 * event, then starts what it can. A started fire moves from the pending list to the started marks,
 * and its worker judges the commit, books one record per entry and drops the mark. Both lists live
 * in one locked table for the process with a copy in the store, so a fire whose job vanished can
 * be put back.
 */
#include "daemon/service/judging/triggered_runs.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include <fmt/core.h>

#include "base/text.hpp"
#include "bound/guarded.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "config/event_checks.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/jobs/staged_update.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/service.hpp"
#include "seam/warn_once.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_triggered_runs {

// (service key, repo).
using QueueKey = std::pair<std::string, std::string>;

// The process's queues: each repo's pending fires and its started marks,
// loaded from the store the first time a queue operation touches them.
struct Queues {
  // A missing key means not loaded yet, an empty list means loaded and empty. Keep emptied lists
  // in the map, or the next touch reads the store again.
  std::map<QueueKey, std::vector<Fire>> pending;
  std::map<QueueKey, std::vector<StartedFire>> started;
};

// pending_of and started_of take the locked table by reference and return references into it, so a
// caller must hold the lock for as long as it uses the list.
bound::Guarded<Queues>& trigger_queues() {
  static bound::Guarded<Queues> q{65535};
  return q;
}

// Holds the text of the last failed look per repo; the next look that succeeds erases it.
bound::Guarded<std::map<QueueKey, std::string>>& trigger_look_errors() {
  static bound::Guarded<std::map<QueueKey, std::string>> e{65535};
  return e;
}

// The branch files read at one commit of a branch, kept for the mirror and
// branch until the branch moves: the files at a commit never change, so an
// unchanged round reads none of them again.
struct FilesAtCommit {
  // The cached files count only while this equals the branch's present tip.
  std::string commit;
  std::vector<TargetBranchFile> entries;
  // Kept with the files, so a file that does not parse is reported again at each look, not just at
  // the one that read it.
  std::vector<std::string> problems;
};
// The shared pointer to a const value lets a look go on with its files after the lock is released,
// even if another look replaces the entry meanwhile.
bound::Guarded<std::map<std::pair<std::string, std::string>, std::shared_ptr<const FilesAtCommit>>>& files_read() {
  static bound::Guarded<std::map<std::pair<std::string, std::string>, std::shared_ptr<const FilesAtCommit>>> kept{
      65535};
  return kept;
}

// A branch's tip: from the mirror's refs snapshot (no git while its ref files
// stand as they did), else asked of git.
std::optional<std::string> branch_tip(const MirrorRefs* refs, const std::filesystem::path& mirror,
                                      std::string_view branch) {
  if (refs) {
    auto it = refs->heads.find(std::string(branch));
    if (it != refs->heads.end()) return it->second;
    // With a snapshot at hand, a branch it does not list counts as absent; git is not asked as a
    // second opinion.
    return std::nullopt;
  }
  return ref_commit(mirror, fmt::format("refs/heads/{}", branch));
}

std::shared_ptr<const MirrorRefs> trigger_mirror_refs(TenantService& service, const Repo& repo,
                                                      const std::filesystem::path& mirror) {
  return current_mirror_refs(mirror, stored_mirror_refs(service, repo.repo));
}

// Home and tenant together keep services in one process apart: home "/srv/h" and tenant "t1" give
// "/srv/h#t1".
std::string trigger_service_key(const TenantService& service) {
  return fmt::format("{}#{}", service.home.string(), service.tenant);
}

// The repo's pending list, loaded when this process has not yet. A file
// that cannot be read or parsed is an empty queue.
std::vector<Fire>& pending_of(Queues& q, const TenantService& service, std::string_view repo) {
  auto [it, fresh] = q.pending.try_emplace(QueueKey{trigger_service_key(service), std::string(repo)});
  // Only the call that creates the entry reads the store. From then on the list in memory leads,
  // and the store gets a copy at each change.
  if (fresh) {
    auto bytes = seam::store_read(service.tenant_store(), pending_key(repo));
    if (bytes && *bytes)
      if (auto fires = read_fires_text(**bytes)) it->second = std::move(*fires);
  }
  return it->second;
}

std::vector<StartedFire>& started_of(Queues& q, const TenantService& service, std::string_view repo) {
  auto [it, fresh] = q.started.try_emplace(QueueKey{trigger_service_key(service), std::string(repo)});
  if (fresh) {
    auto bytes = seam::store_read(service.tenant_store(), started_key(repo));
    if (bytes && *bytes)
      if (auto started = read_started_text(**bytes)) it->second = std::move(*started);
  }
  return it->second;
}

Status write_pending(const TenantService& service, std::string_view repo, const std::vector<Fire>& fires) {
  return seam::store_write(service.tenant_store(), pending_key(repo), write_fires(fires));
}

Status write_started_marks(const TenantService& service, std::string_view repo,
                           const std::vector<StartedFire>& started) {
  // No marks means no file, rather than a file with an empty list.
  if (started.empty()) return seam::store_remove(service.tenant_store(), started_key(repo));
  return seam::store_write(service.tenant_store(), started_key(repo), write_started(started));
}

void drop_started(TenantService& service, std::string_view repo, const Fire& fire) {
  auto q = trigger_queues().lock();
  std::vector<StartedFire>& started = started_of(*q, service, repo);
  const size_t before = started.size();
  // Compares whole fires, not labels, so the mark of another fire that shares the label stays.
  std::erase_if(started, [&](const StartedFire& s) { return s.fire == fire; });
  if (started.size() != before) (void)write_started_marks(service, repo, started);
}

std::string sha12(std::string_view sha) { return std::string(sha.substr(0, std::min<size_t>(12, sha.size()))); }

// Whether any line of the text begins with "on:".
bool has_on_line_start(std::string_view text) {
  // Only the first column counts, so an indented "on:" is not a match. target_branch_files uses
  // this to tell whether a file that does not parse was meant to have events.
  for (std::string_view line : base::split_at(text, '\n'))
    if (line.starts_with("on:")) return true;
  return false;
}

// A job of the repo in the table (running or ending) under the name.
bool trigger_job_in_table(TenantService& service, std::string_view repo, std::string_view name) {
  auto jobs = service.jobs.lock();
  for (const auto& [id, job] : *jobs)
    if (job.repo == repo && job.move == name) return true;
  return false;
}

void note_fire(TenantService& service, std::string_view repo, const std::string& label, std::string text) {
  core::Waiting w{text, text, {}};
  // One note per label: a newer reason to wait replaces the older one.
  service.fire_waits.lock()->insert_or_assign(RepoBranch{std::string(repo), label}, std::move(w));
}

// The entry's earlier record: under the new key when it is the entry's, else
// under the older key when that one is; the refusal when both keys hold
// other entries' records.
Result<std::optional<EventRun>> earlier_record(const seam::TenantStore& store, const Fire& fire,
                                               std::string_view repo, const std::string& key) {
  const std::string entry = fire_entry(fire);
  // The key alone is not trusted to name the entry: repo, target branch and entry inside the
  // record must agree as well.
  auto matches = [&](const EventRun& r) {
    return r.repo == repo && r.to == fire.to && event_run_entry(r.file, r.event) == entry;
  };
  HX_ASSIGN(std::optional<seam::Bytes> now, seam::store_read(store, key));
  // A record that does not parse counts as none, while a failed store read is returned as an
  // error.
  std::optional<EventRun> found = now ? read_event_run_text(*now) : std::nullopt;
  if (found && matches(*found)) return found;
  // True only for a readable record of another entry, since a matching one has returned above.
  const bool other_there = found.has_value();
  const std::string older = older_event_run_key(repo, fire.to, entry);
  HX_ASSIGN(std::optional<seam::Bytes> before, seam::store_read(store, older));
  std::optional<EventRun> old = before ? read_event_run_text(*before) : std::nullopt;
  if (old && matches(*old)) return old;
  if (old && other_there) return fail("{} and {} hold other events' results: this one is not run", older, key);
  return std::optional<EventRun>{};
}

// Whether the record is still the mark of a run under way: "running", or a
// blocking red held while its entry runs again.
bool record_under_way(const EventRun& r) {
  // finish_triggered_run writes this prefix into `why` when it holds a blocking red. The two texts
  // must stay the same, or a run under way would be taken for a booked result.
  return r.state == "running" || (r.state == "red" && r.why.starts_with("running again at "));
}

// Started marks whose job is gone (the daemon that ran it was killed, or the
// job's body ended without booking): the fire is put back, unless its
// result was booked before the mark could be dropped.
void settle_started_marks(TenantService& service, const Repo& repo) {
  std::vector<StartedFire> marks;
  {
    // The marks are copied and the lock released before the loop, because requeue_fire and
    // drop_started take the same lock themselves.
    auto q = trigger_queues().lock();
    marks = started_of(*q, service, repo.repo);
  }
  if (marks.empty()) return;
  const seam::TenantStore store = service.tenant_store();
  for (const StartedFire& mark : marks) {
    const std::string label = fire_label(mark.fire);
    if (trigger_job_in_table(service, repo.repo, label)) continue;
    bool booked = false;
    const std::string key = event_run_key(repo.repo, mark.fire.to, fire_entry(mark.fire));
    // A record proves the run was booked only if it is final, has the same commit and event, and
    // is no older than the mark. With a mark at 1000, a green at 1060 counts and the fire is
    // dropped; one at 900 is from an earlier run and the fire goes back.
    if (auto bytes = seam::store_read(store, key); bytes && *bytes)
      if (auto r = read_event_run_text(**bytes))
        booked = !record_under_way(*r) && r->sha == mark.fire.sha &&
                 r->event == config::event_display(fire_event(mark.fire)) && r->at >= mark.at;
    // The fire goes back before its mark is dropped, so a stop between the two leaves it in both
    // lists rather than in neither. A second requeue finds the label queued and does nothing.
    if (!booked) requeue_fire(service, repo.repo, mark.fire);
    drop_started(service, repo.repo, mark.fire);
  }
}

// The record's `blocks`: the event's flag in the branch file at the tip of
// the branch it was read on; false when either cannot be read.
bool fire_blocks(const std::filesystem::path& mirror, const Fire& fire) {
  const std::optional<std::string> at = ref_commit(mirror, fmt::format("refs/heads/{}", fire.cfg));
  if (!at) return false;
  auto file = config::load_branch_file_at(mirror, *at, fire.file);
  // When the fire's own file does not load at the tip, the file named "default" decides instead.
  if (!file) file = config::load_branch_file_at(mirror, *at, "default");
  return file && config::event_blocks(*file, fire_event(fire));
}

}  // namespace detail_triggered_runs

// ---- refs --------------------------------------------------------------------------

Result<std::map<std::string, std::string>> list_refs(const std::filesystem::path& mirror, std::string_view prefix) {
  HX_ASSIGN(std::string out,
            zazo::run_git(mirror, {"for-each-ref", "--format=%(refname)%09%(objectname)%09%(*objectname)",
                                   std::string(prefix)}));
  std::map<std::string, std::string> refs;
  for (std::string_view line : base::split_at(out, '\n')) {
    const std::vector<std::string_view> cols = base::split_at(line, '\t');
    // Drops the empty piece after the last newline, which has no columns.
    if (cols.size() < 2 || !cols[0].starts_with(prefix)) continue;
    const std::string_view name = cols[0].substr(prefix.size());
    // An annotated tag's own id is in the second column and the commit it points to in the third.
    // The third is empty for branches and lightweight tags, and then the second is used.
    const std::string_view peeled = cols.size() > 2 ? cols[2] : std::string_view();
    refs[std::string(name)] = std::string(peeled.empty() ? cols[1] : peeled);
  }
  return refs;
}

std::optional<std::string> ref_commit(const std::filesystem::path& mirror, std::string_view ref) {
  // The suffix makes git resolve a tag to its commit and refuse a ref that leads to none.
  auto out = zazo::run_git(mirror, {"rev-parse", "--verify", "-q", fmt::format("{}^{{commit}}", ref)});
  if (!out) return std::nullopt;
  if (out->empty()) return std::nullopt;
  return std::move(*out);
}

// ---- the branch files a look works on ---------------------------------------------

TargetBranchFiles target_branch_files(TenantService& service, const Repo& repo) {
  using namespace detail_triggered_runs;
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  const std::shared_ptr<const MirrorRefs> refs = trigger_mirror_refs(service, repo, mirror);
  TargetBranchFiles out;
  std::vector<std::string> branches;
  // With the configuration on the targets, each target branch is read for its own files; otherwise
  // one configuration branch holds the files for all of them.
  const bool on_targets = repo.config == ConfigSource::target;
  if (on_targets) branches = repo.targets;
  else branches.push_back(repo.config_branch);
  for (const std::string& branch : branches) {
    const std::optional<std::string> at = branch_tip(refs.get(), mirror, branch);
    // A branch with no tip in the mirror is passed over without being listed as a problem.
    if (!at) continue;
    const std::pair<std::string, std::string> key{mirror.string(), branch};
    std::shared_ptr<const FilesAtCommit> read;
    {
      // The lock covers just the lookup; the git reads below run without it. Two looks may then
      // read the same commit twice, which costs time but gives the same files.
      auto kept = files_read().lock();
      if (auto it = kept->find(key); it != kept->end() && it->second->commit == *at) read = it->second;
    }
    if (!read) {
      auto listed = zazo::run_git(mirror, {"ls-tree", "--name-only", *at, ".ci/"});
      // A failed listing is not cached, so the next look tries again.
      if (!listed) continue;
      auto made = std::make_shared<FilesAtCommit>();
      made->commit = *at;
      const std::vector<std::string> names = config::ci_branch_names(*listed);
      const std::vector<std::optional<std::string>> texts = config::branch_file_texts_at(mirror, *at, names);
      for (size_t i = 0; i < names.size() && i < texts.size(); ++i) {
        if (!texts[i]) continue;
        auto parsed = config::parse_branch_file(*texts[i]);
        if (!parsed) {
          // A file that does not parse is reported only if it seems to have events; others are
          // dropped here without a word.
          if (has_on_line_start(*texts[i]))
            made->problems.push_back(fmt::format("{}:.ci/{}.yaml does not parse, so its events never fire: {}",
                                                 branch, names[i], parsed.error().to_string()));
          continue;
        }
        // On target branches a file counts only where its `to` is the branch it was read from. A
        // file for "release" that also lies on "main" is skipped on "main", or its events would be
        // found on both branches.
        if (on_targets && parsed->to != branch) continue;
        made->entries.push_back(TargetBranchFile{names[i], branch, std::move(*parsed)});
      }
      read = made;
      files_read().lock()->insert_or_assign(key, std::move(made));
    }
    out.entries.insert(out.entries.end(), read->entries.begin(), read->entries.end());
    out.problems.insert(out.problems.end(), read->problems.begin(), read->problems.end());
  }
  // Sorting keeps the joined error text in the same order from look to look.
  std::sort(out.problems.begin(), out.problems.end());
  out.problems.erase(std::unique(out.problems.begin(), out.problems.end()), out.problems.end());
  return out;
}

// ---- the look ------------------------------------------------------------------------

void events_step(TenantService& service, const Repo& repo) {
  using namespace detail_triggered_runs;
  // The second half of this key is the journal's subject, such as "t1 lib: its events", not the
  // bare repo name the queue keys use.
  const QueueKey key{trigger_service_key(service), fmt::format("{} {}: its events", service.tenant, repo.repo)};
  if (Status looked = look_at_events(service, repo); !looked) {
    const std::string text = looked.error().to_string();
    seam::journal_line(key.second, text);
    trigger_look_errors().lock()->insert_or_assign(key, text);
  } else {
    trigger_look_errors().lock()->erase(key);
  }
  // Runs after a failed look too: fires queued earlier, or by this look before it reported its
  // problems, must not wait for a broken file to be mended.
  start_queued_fires(service, repo);
}

Status look_at_events(TenantService& service, const Repo& repo) {
  // Nothing is recorded while paused, so the first look afterwards compares with the state before
  // the pause. A branch pushed three times meanwhile gives one fire, at its newest tip.
  if (repo.paused || repo.shadow) return ok();
  const seam::TenantStore store = service.tenant_store();
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  // 2. The branch files; their problems start the list.
  TargetBranchFiles files = target_branch_files(service, repo);
  const std::shared_ptr<const MirrorRefs> refs = detail_triggered_runs::trigger_mirror_refs(service, repo, mirror);
  // Problems are collected, not returned at once, so one bad file does not stop the events of the
  // others.
  std::vector<std::string> problems = files.problems;
  // 3. The last look.
  HX_ASSIGN(SeenAt at, read_seen(store, repo.repo));
  const Seen& old = at.seen;
  // 0 means no look was recorded yet. Such a look only sets the baseline for schedules, tags and
  // upstream refs; without that, each existing tag would fire at once.
  const uint64_t last = old.looked;
  // 4. Tags, when some branch file has tag hooks.
  bool tags_wanted = false;
  bool schedules = false;
  for (const TargetBranchFile& e : files.entries) {
    if (!config::hooks_is_empty(config::effective_on(e.parsed).tag)) tags_wanted = true;
    if (!config::hooks_is_empty(config::effective_on(e.parsed).schedule)) schedules = true;
  }
  // Schedules decide by now (and their look is written at every pass);
  // otherwise now is only the look's stamp, written with a change.
  const uint64_t now = schedules ? service.now_secs() : service.clock->unnoted_secs();
  bool tags_listed = true;
  std::map<std::string, std::string> tags;
  if (tags_wanted) {
    GitEnv env;
    // Without a forge client the fetch runs with a default environment. Its failure is ignored:
    // the look goes on with the tags the mirror already has.
    if (auto conn = cached_forge_client(service, repo, false)) env = conn->git_env;
    (void)zazo::run_git_env(mirror, {"fetch", "-q", "origin", "+refs/tags/*:refs/tags/*"}, env);
    if (auto listed = list_refs(mirror, "refs/tags/")) {
      tags = std::move(*listed);
    } else {
      problems.push_back(fmt::format("listing the tags: {}", listed.error().to_string()));
      // Makes the code below keep the stored tags; an empty list in their place would make each
      // tag look new next time.
      tags_listed = false;
    }
  }
  // A record that does not say whether its tags are a baseline counts as one only if it holds
  // some.
  const bool tags_baseline = old.tags_known ? *old.tags_known : !old.tags.empty();

  std::vector<Fire> fires;
  std::map<std::string, std::string> new_tips;
  std::map<std::string, std::string> new_upstream;
  // The first set holds the upstream specs named in the files, the second those whose refs could
  // be read, and the third the repos whose stored refs are to be replaced.
  std::set<std::string> froms_present, froms_looked, upstreams_listed;
  // Each upstream repo's (heads, tags), listed once a look; none when either
  // listing failed.
  using RefMap = std::map<std::string, std::string>;
  // A failed listing is remembered as none as well, so several hooks on one repo do not repeat it
  // within a look.
  std::map<std::string, std::optional<std::pair<RefMap, RefMap>>> upstream_refs;

  // 5. Each entry.
  for (const TargetBranchFile& e : files.entries) {
    const config::On on = config::effective_on(e.parsed);
    const std::string& to = e.parsed.to;
    const std::optional<std::string> tip = detail_triggered_runs::branch_tip(refs.get(), mirror, to);
    // Skipping the entry leaves the branch's stored tip as it is, so a tip that comes back changed
    // still counts as a push.
    if (!tip) continue;
    new_tips[to] = *tip;
    auto fire = [&](std::string kind, std::string arg, std::string sha) {
      fires.push_back(Fire{e.file, e.cfg, to, std::move(kind), std::move(arg), std::move(sha)});
    };
    // Push: a changed tip the queue did not land.
    if (!config::hooks_is_empty(on.push))
      if (auto was = old.tips.find(to); was != old.tips.end() && was->second != *tip) {
        // Only the stored and the present tip are compared: a branch that went from A through B to
        // C between two looks fires once, at C. A branch with no stored tip is recorded without
        // firing.
        const auto landed = old.landed.find(to);
        const bool queue_landed = landed != old.landed.end() &&
                                  std::find(landed->second.begin(), landed->second.end(), *tip) != landed->second.end();
        if (!queue_landed) fire("push", "", *tip);
      }
    // Schedules whose time came since the last look.
    if (last != 0)
      for (const config::Hook& hook : on.schedule) {
        if (!hook.cron) continue;
        auto cron = config::parse_schedule_cron(*hook.cron);
        if (!cron) continue;
        // Asks whether a time fell due, not how many did: an hourly schedule looked at after three
        // hours gives one fire, at the present tip.
        if (config::last_schedule_fire(*cron, static_cast<int64_t>(last), static_cast<int64_t>(now)))
          fire("schedule", *hook.cron, *tip);
      }
    // Tags new or moved since a real baseline.
    if (last != 0 && tags_listed && tags_baseline && !tags.empty())
      for (const auto& [name, commit] : tags) {
        auto was = old.tags.find(name);
        if (was != old.tags.end() && was->second == commit) continue;
        // A tag for which the file selects no checks makes no fire, though it still enters the
        // record below.
        if (config::branch_file_for_event(e.parsed, config::Event::tag(name)).checks.empty()) continue;
        // The tag's own commit is judged here, while the other kinds of fire use the branch's tip.
        fire("tag", name, commit);
      }
    // Upstream refs that moved.
    for (const config::Hook& hook : on.upstream) {
      if (!hook.from) continue;
      const std::string& from = *hook.from;
      // Noted before the steps that may skip the hook, so an upstream that cannot be read this
      // time keeps its place in the record.
      froms_present.insert(from);
      auto split = config::parse_upstream_from(from);
      if (!split) continue;
      const auto& [up, glob] = *split;
      auto found = find_repo(store, up);
      // Upstream refs come from the mirror of a repo this store knows; for any other name the hook
      // does nothing.
      if (!found || !*found) continue;
      auto cached = upstream_refs.find(up);
      if (cached == upstream_refs.end()) {
        const std::filesystem::path up_mirror = repo_mirror_path(service, up);
        auto heads = list_refs(up_mirror, "refs/heads/");
        auto up_tags = list_refs(up_mirror, "refs/tags/");
        std::optional<std::pair<RefMap, RefMap>> refs;
        if (heads && up_tags) refs.emplace(std::move(*heads), std::move(*up_tags));
        cached = upstream_refs.emplace(up, std::move(refs)).first;
      }
      if (!cached->second) continue;
      // The search needs old.froms sorted, which step 6 sees to when it writes the record. A spec
      // not in the list is new, and its refs are taken as a baseline without firing.
      const bool known_from = std::binary_search(old.froms.begin(), old.froms.end(), from);
      const std::pair<const RefMap*, std::string_view> kinds[] = {
          {&cached->second->first, "refs/heads/"}, {&cached->second->second, "refs/tags/"}};
      for (const auto& [refs, prefix] : kinds)
        for (const auto& [name, commit] : *refs) {
          if (!config::event_glob_match(glob, name)) continue;
          // The ref prefix keeps a branch and a tag of one name apart: "lib@refs/heads/v1" and
          // "lib@refs/tags/v1". The fire's argument leaves it out and reads "lib@v1".
          const std::string key = fmt::format("{}@{}{}", up, prefix, name);
          auto was = old.upstream.find(key);
          // The commit to judge is this branch's tip; the upstream ref only gives the occasion.
          if (last != 0 && known_from && (was == old.upstream.end() || was->second != commit))
            fire("upstream", fmt::format("{}@{}", up, name), *tip);
          new_upstream[key] = commit;
        }
      upstreams_listed.insert(up);
      froms_looked.insert(from);
    }
  }

  // 6. The new record.
  Seen next = old;
  // The new record starts as a copy of the old one, so whatever this look could not read keeps its
  // stored value instead of seeming new later.
  next.repo = repo.repo;
  next.looked = now;
  for (const auto& [to, tip] : new_tips) next.tips[to] = tip;
  if (tags_listed) {
    // With no tag hooks the list is emptied and tags_known set to false. If tag hooks appear
    // later, the first listing is a fresh baseline and old tags do not fire.
    next.tags = tags;
    next.tags_known = tags_wanted;
  }
  // Stored refs of a listed upstream go before the new ones are added, so deleted refs do not
  // linger and one created again counts as new. The "@" keeps "lib" from matching the keys of
  // "lib2".
  std::erase_if(next.upstream, [&](const auto& kv) {
    for (const std::string& up : upstreams_listed)
      if (kv.first.starts_with(up + "@")) return true;
    return false;
  });
  for (const auto& [key, commit] : new_upstream) next.upstream[key] = commit;
  std::vector<std::string> froms;
  // A spec that is still in the files stays known even if its refs could not be read now. One
  // taken out of the files is forgotten, so adding it again starts from a new baseline.
  for (const std::string& f : old.froms)
    if (froms_present.contains(f)) froms.push_back(f);
  froms.insert(froms.end(), froms_looked.begin(), froms_looked.end());
  std::sort(froms.begin(), froms.end());
  froms.erase(std::unique(froms.begin(), froms.end()), froms.end());
  next.froms = std::move(froms);
  // 7.-8. Written, then the fires queued. A look that saw nothing new is not
  // written again at each pass: only schedules read when the last look was
  // (the others only whether there was one).
  Seen same_but_time = next;
  // Evens out the time stamp, which would otherwise make each look differ from the last.
  same_but_time.looked = old.looked;
  if (old.looked == 0 || schedules || same_but_time != old)
    HX_TRY(seam::store_write(store, at.key, write_seen(next)));
  // The fires are queued before the problems are reported, so the error returned below does not
  // lose them.
  HX_TRY(queue_fires(service, repo.repo, fires));
  // 9.
  if (!problems.empty()) return fail("{}", core::joined(problems, "; "));
  return ok();
}

// ---- the queue ------------------------------------------------------------------------

Status queue_fires(TenantService& service, std::string_view repo, const std::vector<Fire>& fires) {
  using namespace detail_triggered_runs;
  auto q = trigger_queues().lock();
  std::vector<Fire>& list = pending_of(*q, service, repo);
  const std::vector<Fire> before = list;
  for (const Fire& f : fires) {
    const std::string label = fire_label(f);
    // A fire replaces the queued one with its label and goes to the end. With a push to main at A
    // and then a tag queued, a push at B leaves the tag first and the push at B second.
    std::erase_if(list, [&](const Fire& queued) { return fire_label(queued) == label; });
    list.push_back(f);
  }
  // True when nothing came in, or when what came in already stood in the same order at the end;
  // the store is then left alone.
  if (list == before) return ok();
  return write_pending(service, repo, list);
}

std::vector<Fire> queued_fires(TenantService& service, std::string_view repo) {
  using namespace detail_triggered_runs;
  auto q = trigger_queues().lock();
  // The return value is a copy made under the lock, so a caller can loop over it while the queue
  // changes.
  return pending_of(*q, service, repo);
}

std::vector<StartedFire> started_fires(TenantService& service, std::string_view repo) {
  using namespace detail_triggered_runs;
  auto q = trigger_queues().lock();
  return started_of(*q, service, repo);
}

void requeue_fire(TenantService& service, std::string_view repo, const Fire& fire) {
  using namespace detail_triggered_runs;
  auto q = trigger_queues().lock();
  std::vector<Fire>& list = pending_of(*q, service, repo);
  const std::string label = fire_label(fire);
  // A queued fire with the same label came later than this one and takes its place, so the older
  // one is let go.
  if (std::any_of(list.begin(), list.end(), [&](const Fire& f) { return fire_label(f) == label; })) return;
  // Goes in ahead of the first queued fire of the same entry, or at the end if there is none, so
  // the entry's fires keep their order.
  auto at = std::find_if(list.begin(), list.end(), [&](const Fire& f) { return entry_matches(fire, fire_label(f)); });
  list.insert(at, fire);
  (void)write_pending(service, repo, list);
}

void start_queued_fires(TenantService& service, const Repo& repo) {
  using namespace detail_triggered_runs;
  // Comes before the queue is copied, so a fire put back here can start in this same pass.
  settle_started_marks(service, repo);
  const std::vector<Fire> copy = queued_fires(service, repo.repo);
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  // Labels of the fires that stay queued, with the present one last. A fire that starts is taken
  // off again, so those that follow are held back only by the ones still waiting.
  std::vector<std::string> waiting;
  for (const Fire& fire : copy) {
    const std::string label = fire_label(fire);
    waiting.push_back(label);
    // Asked anew for each fire, as an update may begin during the loop and each waiting fire needs
    // its own note.
    if (pause_marker_fresh(service.home, *service.clock)) {
      note_fire(service, repo.repo, label, "paused for a few seconds: an update is swapping the daemon");
      continue;
    }
    if (auto staged = staged_update_version(service)) {
      note_fire(service, repo.repo, label,
                fmt::format("engine {} is staged and would run this again: it runs after the update", *staged));
      continue;
    }
    // A second run under the same label would write the same record, so the fire waits even for a
    // job that is just ending.
    if (job_running_for(service, repo.repo, label) || trigger_job_in_table(service, repo.repo, label)) {
      note_fire(service, repo.repo, label, fmt::format("`{}` is running: this one runs when it ends", label));
      continue;
    }
    // Fires of one entry keep one result: they run one at a time, in order.
    std::optional<std::string> first;
    // The bound i + 1 leaves out the last label, which is the fire's own; with it in, each fire
    // would wait for itself.
    for (size_t i = 0; i + 1 < waiting.size() && !first; ++i)
      if (entry_matches(fire, waiting[i])) first = waiting[i];
    if (!first) {
      // No earlier fire is waiting, but one may be running. The entry is matched by the job's
      // name, so kind and target branch are compared separately to leave out other jobs.
      auto jobs = service.jobs.lock();
      for (const auto& [id, job] : *jobs)
        if (job.repo == repo.repo && job.spec.kind == kJobKindTriggered && job.spec.target == fire.to &&
            entry_matches(fire, job.move)) {
          first = job.move;
          break;
        }
    }
    if (first) {
      note_fire(service, repo.repo, label,
                fmt::format("`{}` of the same entry goes first (they keep one result): this one runs when it ends",
                            *first));
      continue;
    }
    WorkRequest work = work_request_of(move_work_request(service, repo, fire.file, fire.to));
    // Admission is asked last, when no other reason to wait is left. Once it is granted nothing
    // below skips the fire, which goes on to its worker.
    if (!admit_or_queue(service, repo, label, fire.sha, work, 0)) continue;
    // It starts: out of the queue, into the started marks, its note gone.
    waiting.pop_back();
    {
      // Both lists change under one hold of the lock, so no other thread sees the fire missing
      // from both.
      auto q = trigger_queues().lock();
      std::vector<Fire>& list = pending_of(*q, service, repo.repo);
      const size_t before = list.size();
      // Compares the whole fire: a newer one with the same label that came in since the copy was
      // made stays queued.
      std::erase_if(list, [&](const Fire& f) { return f == fire; });
      if (list.size() != before) (void)write_pending(service, repo.repo, list);
      std::vector<StartedFire>& started = started_of(*q, service, repo.repo);
      // Leaves one mark per fire, with the latest start time, which settle_started_marks compares
      // with the time of the booked record.
      std::erase_if(started, [&](const StartedFire& s) { return s.fire == fire; });
      started.push_back(StartedFire{fire, service.now_secs()});
      (void)write_started_marks(service, repo.repo, started);
    }
    service.fire_waits.lock()->erase(RepoBranch{repo.repo, label});
    (void)pin_commits(service, repo, mirror, {fire.sha});
    JobSpec spec;
    spec.target = fire.to;
    spec.second = label;
    spec.head = fire.sha;
    spec.kind = kJobKindTriggered;
    // The fire is captured by value because the worker may run the body after this loop has moved
    // on. The service and the repo come in through the arguments, not by reference from here.
    JobBody body = [fire](const ServiceHandle& svc, const JobContext& context, std::filesystem::path clone,
                          const JobHandle& handle, const TrailSink& trail) -> Status {
      Status done = finish_triggered_run(*svc, context.repo, fire, clone, handle, trail);
      // Dropped whatever the outcome: by now the result is booked, the failure is written, or the
      // fire is back in the queue. If the body does not get this far, the mark stays for
      // settle_started_marks.
      drop_started(*svc, context.repo.repo, fire);
      return done;
    };
    start_job_worker(service.shared_from_this(), repo, label, std::move(spec), std::move(body));
  }
}

// ---- a fire's run ------------------------------------------------------------------------

Status finish_triggered_run(TenantService& service, const Repo& repo, const Fire& fire,
                            const std::filesystem::path& work, const JobHandle& handle, const TrailSink& log) {
  using namespace detail_triggered_runs;
  const seam::TenantStore store = service.tenant_store();
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  // 1.-2. The entry and its earlier record.
  const config::Event event = fire_event(fire);
  const std::string shown = config::event_display(event);
  const std::string entry = fire_entry(fire);
  const std::string key = event_run_key(repo.repo, fire.to, entry);
  // A refusal or a failed read ends the run here, before anything is written, so the other entry's
  // record is not overwritten.
  HX_ASSIGN(std::optional<EventRun> earlier, earlier_record(store, fire, repo.repo, key));
  // A record left running by a run that never ended is no result.
  if (earlier && earlier->state == "running") earlier.reset();
  // 3. Running; a blocking red stays red (and holds moves) while it runs again.
  const uint64_t started = service.now_secs();
  EventRun run;
  run.repo = repo.repo;
  run.file = fire.file;
  run.to = fire.to;
  run.event = shown;
  run.sha = fire.sha;
  run.state = "running";
  run.at = started;
  if (earlier && earlier->state == "red" && earlier->blocks) {
    run.state = "red";
    run.blocks = true;
    run.reds = earlier->reds;
    run.why = fmt::format("running again at {}", sha12(fire.sha));
  }
  // Written before any judging, so that readers see the run under way; if the write fails the run
  // ends here.
  HX_TRY(seam::store_write(store, key, write_event_run(run)));

  // What is written when the judging fails with `error`.
  auto failed = [&](Error error) -> Status {
    // A failure keeps the earlier result if there is one: its state, reds and time stay and only
    // `why` tells of the attempt, so a blocking red goes on blocking. Without one, an "error"
    // record that blocks nothing is written.
    const core::Waiting said = infra_failure_text(
        error, "the judgement", fmt::format("{} {} {}: a triggered run", service.tenant, repo.repo, fire_label(fire)));
    const std::string text = fmt::format("error: {}", said.shown);
    EventRun out;
    if (earlier) {
      out = *earlier;
      out.why = fmt::format("could not run again at {}: {}", sha12(fire.sha), text);
    } else {
      out = run;
      out.state = "error";
      out.blocks = false;
      out.reds.clear();
      out.why = text;
      const uint64_t now = service.now_secs();
      // Subtracting unsigned values would wrap if the clock had stepped back, so such a run counts
      // as 0 seconds.
      out.secs = now > started ? now - started : 0;
      out.at = now;
    }
    HX_TRY(seam::store_write(store, key, write_event_run(out)));
    return fail(std::move(error));
  };

  // 4. A tag's run has the tags.
  if (fire.kind == "tag") (void)zazo::run_git(work, {"fetch", "-q", "origin", "+refs/tags/*:refs/tags/*"});
  // 5. What judging needs.
  auto backends = usable_backends(service, repo);
  if (!backends) return failed(std::move(backends.error()));
  auto budget = daily_budget_state(service, repo);
  if (!budget) return failed(std::move(budget.error()));
  // A refused budget is handled like a failure and leaves its refusal text in the record.
  if (budget->refused) return failed(Error::make("{}", budget->refusal));
  const std::string label = fire_label(fire);
  budget->move = fmt::format("{}/{}", repo.repo, label);
  JudgeResources resources;
  resources.budget = std::move(*budget);
  if (auto conn = cached_forge_client(service, repo, repo.shadow)) resources.git_env = conn->git_env;
  resources.roster = load_install_roster(service);
  resources.fair_key = repo_fair_key(service, repo);
  resources.boot = boot_handle(service);
  resources.store = store;
  resources.backends = std::move(*backends);
  resources.job = std::make_shared<JobHandle>(handle.clone_handle());
  // 6.
  const std::string heading = fmt::format("on {} at {}", shown, sha12(fire.sha));
  handle.note_progress(heading);
  log(heading);
  // 7. The commit judged, with the checks its event runs.
  JudgedMove move;
  move.tenant = service.tenant;
  move.git_dir = work;
  move.git_dir_fetched = true;
  move.repo = repo.repo;
  // There is no source branch in a triggered run; the fire's label stands in its place.
  move.from = label;
  move.to = fire.to;
  move.identity_name = repo.identity.name;
  move.identity_email = repo.identity.email;
  // Head and target are the same commit, so it is judged as it stands with nothing merged into it.
  move.head = fire.sha;
  move.to_sha = fire.sha;
  // Despite the field's name this is the name of the branch file; `governing` below is the branch
  // that file was read on.
  move.branch_file_branch = fire.file;
  move.governing = fire.cfg;
  move.event = event;
  // A steady clock measures the length, so changes to the system time during a long run do not
  // distort it.
  const auto clock_start = std::chrono::steady_clock::now();
  Result<Judgement> judged = judge_move_on_backend(service, move, resources, nullptr, log);
  const auto took = std::chrono::steady_clock::now() - clock_start;
  // 11. It must wait: as it was, and the fire back in the queue.
  if (!judged && error_is_waiting(judged.error())) {
    // Waiting is no result, so the record goes back to what it was before the run, or is removed
    // if there was none. The error still goes up, and the job's body then drops the started mark.
    requeue_fire(service, repo.repo, fire);
    if (earlier) (void)seam::store_write(store, key, write_event_run(*earlier));
    else (void)seam::store_remove(store, key);
    return fail(std::move(judged.error()));
  }
  // 12. Any other failure.
  if (!judged) return failed(std::move(judged.error()));
  // 8.-10. The result, booked with the run's usage in one step.
  const Judgement& j = *judged;
  // Starts from the running record, which may carry the reds, the blocking flag and the text of an
  // earlier red; these are set anew below.
  EventRun out = run;
  out.state = j.green ? "green" : "red";
  // Read after judging, so a change of the flag that reached the mirror during the run already
  // counts.
  out.blocks = fire_blocks(mirror, fire);
  out.checks.clear();
  out.reds.clear();
  for (const JudgeCheck& c : j.checks) {
    const std::string word(check_state_word(c.state));
    out.checks.emplace_back(c.name, word);
    // The reds are the checks whose state word counts as red, which is decided apart from the
    // overall state taken from the judgement.
    if (outcome_counts_red(word)) out.reds.push_back(c.name);
  }
  out.why = core::joined(j.notes, "; ");
  out.backend = j.backend;
  const uint64_t ended = service.now_secs();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  // Whole seconds, cut off rather than rounded: a run of 0.9 seconds is booked as 0.
  out.secs = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  out.at = ended;
  HX_TRY(book_usage_with(store, repo.repo, j.usage, key, write_event_run(out)));
  // Done for a green as well as a red, since a green may release moves that the earlier red was
  // holding.
  if (out.blocks) events::mark_repo_due(service, repo.repo, "mark");
  return ok();
}

std::map<std::pair<std::string, std::string>, std::string> event_look_failures() {
  // The map is copied while the temporary lock lives, until the end of this statement, so the
  // caller holds no lock.
  return *detail_triggered_runs::trigger_look_errors().lock();
}

// This is the first half of the keys in event_look_failures, by which a caller can pick out one
// service's failures.
std::string event_look_scope(const TenantService& service) { return detail_triggered_runs::trigger_service_key(service); }

}  // namespace halvorix::daemon
