/*
 * Judges a running job on repeated calls and turns its silence into a note that stops it.
 * check_progress looks for a posted service note first, then, at most once an interval, compares a
 * fresh sample of the job's processes with the figures the caller's ProgressWatch kept at the last
 * progress. sample_group builds that sample from /proc where it exists and from ps elsewhere. Note
 * and mark times come from the wall clock, while the quiet window runs on the steady clock.
 */
#include "exec/progress_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/list_builders.hpp"

namespace halvorix::exec {

namespace detail_progress_watch {

struct Seams {
  std::mutex mu;
  WatchSeams seams;
};
Seams& seams() {
  static auto* s = new Seams;
  return *s;
}

WatchClock::time_point watch_now() {
  // The function is copied under the lock and called after its release, so a seam may itself call
  // set_watch_seams without deadlock.
  std::function<WatchClock::time_point()> now;
  {
    std::lock_guard lock(seams().mu);
    now = seams().seams.now;
  }
  return now ? now() : WatchClock::now();
}

std::optional<WatchSample> watch_sample(uint32_t pgid) {
  std::function<std::optional<WatchSample>(uint32_t)> sample;
  {
    std::lock_guard lock(seams().mu);
    sample = seams().seams.sample;
  }
  return sample ? sample(pgid) : sample_group(pgid);
}

struct Tables {
  std::mutex notes_mu;
  std::map<std::string, std::pair<uint64_t, std::string>> notes;
  std::mutex marks_mu;
  // The first and the latest stall of each key, in milliseconds.
  std::map<std::string, std::pair<uint64_t, uint64_t>> marks;
};
Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

struct Proc {
  uint32_t pid = 0, ppid = 0, pgid = 0;
  uint64_t cpu = 0;
  // None when read from ps; one such process makes the waits of the whole sample unknown.
  std::optional<uint64_t> wait;
  std::optional<uint32_t> uid;
  bool running = false;
};

std::optional<uint32_t> read_u32_word(std::string_view w) {
  auto n = read_u64(w);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return uint32_t(*n);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::vector<Proc>> procs_from_proc() {
  std::vector<Proc> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto pid = read_u32_word(name);
    if (!pid || name.empty() || name[0] == '+') continue;
    const std::string stat = slurp(fmt::format("/proc/{}/stat", name));
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last closing one: f[0] is the state, f[1] the parent, f[2] the group,
    // f[11] and f[12] user and system time. A process that has gone meanwhile reads as empty text
    // and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const auto f = base::unicode_words(std::string_view(stat).substr(close + 1));
    if (f.size() < 13) continue;
    auto ppid = read_u32_word(f[1]);
    auto pgid = read_u32_word(f[2]);
    auto ut = read_u64(f[11]);
    auto st = read_u64(f[12]);
    if (!ppid || !pgid || !ut || !st) continue;
    Proc p;
    p.pid = *pid;
    p.ppid = *ppid;
    p.pgid = *pgid;
    p.cpu = *ut + *st;
    // CPU of children already waited for is added, so a job working through many short-lived
    // processes still shows its use after they are gone.
    if (f.size() > 13) p.cpu += read_u64(f[13]).value_or(0);
    if (f.size() > 14) p.cpu += read_u64(f[14]).value_or(0);
    p.running = f[0] == "R";
    const std::string sched = slurp(fmt::format("/proc/{}/schedstat", name));
    const auto sw = base::unicode_words(sched);
    // The second figure is the run queue wait in nanoseconds; 250,000,000 becomes 25 hundredths of
    // a second.
    if (sw.size() >= 2)
      if (auto ns = read_u64(sw[1])) p.wait = *ns / 10'000'000;
    struct stat meta {};
    if (::stat(fmt::format("/proc/{}", name).c_str(), &meta) == 0) p.uid = meta.st_uid;
    out.push_back(p);
  }
  return out;
}

std::optional<std::vector<Proc>> procs_from_ps() {
  bound::Command ps("ps", {"-A", "-o", "pid=,ppid=,pgid=,time=,state=,uid="});
  auto done = bound::run_bounded_no_input(ps, std::chrono::seconds(10));
  if (!done || done->code() != 0) return std::nullopt;
  std::vector<Proc> out;
  for (std::string_view line : core::output_lines(done->out, true)) {
    const auto w = base::unicode_words(line);
    if (w.size() < 4) continue;
    auto pid = read_u32_word(w[0]);
    auto ppid = read_u32_word(w[1]);
    auto pgid = read_u32_word(w[2]);
    auto t = read_ps_time(w[3]);
    if (!pid || !ppid || !pgid || !t) continue;
    Proc p{*pid, *ppid, *pgid, *t, std::nullopt, std::nullopt, w.size() > 4 && w[4].starts_with("R")};
    if (w.size() > 5) p.uid = read_u32_word(w[5]);
    out.push_back(p);
  }
  return out;
}

}  // namespace detail_progress_watch

void set_watch_seams(WatchSeams s) {
  auto& held = detail_progress_watch::seams();
  std::lock_guard lock(held.mu);
  held.seams = std::move(s);
}

ProgressWatch::ProgressWatch(std::optional<std::chrono::nanoseconds> quiet, std::string key_, uint64_t started)
    : key(std::move(key_)), started_ms(started), quiet_window(quiet) {
  // The first check is due at once, and as no sample is held yet, it only sets the baseline.
  last_progress = next_check = last_check = detail_progress_watch::watch_now();
}

std::optional<std::string> check_progress(ProgressWatch& w, uint32_t pgid, uint64_t out_len) {
  using namespace detail_progress_watch;
  using namespace std::chrono;
  const auto now = watch_now();
  {
    auto& t = tables();
    std::lock_guard lock(t.notes_mu);
    // A note stays until a newer one replaces it, so only those posted since the job's start
    // count. This comes before the interval test and needs no quiet window, so a failed service
    // stops the job on the next call.
    if (auto it = t.notes.find(w.key); it != t.notes.end() && it->second.first >= w.started_ms)
      return fmt::format("stalled: {}", it->second.second);
  }
  if (!w.quiet_window) return std::nullopt;
  if (now < w.next_check) return std::nullopt;
  // A 20 s window is looked at every 5 s, a 10 min one every 10 s.
  const nanoseconds interval = std::clamp<nanoseconds>(*w.quiet_window / 4, milliseconds(200), seconds(10));
  w.next_check = now + interval;
  w.last_check = now;

  const std::optional<WatchSample> sample = watch_sample(pgid);
  // Ends the quiet stretch, enters it into the longest, and makes this sample the one later looks
  // are compared with.
  auto progress = [&] {
    w.longest = std::max<nanoseconds>(w.longest, now - w.last_progress);
    w.last_progress = now;
    w.have_sample = sample.has_value();
    w.cpu = sample ? sample->cpu : 0;
    w.waits_known = sample && sample->waits_known;
    w.wait = sample ? sample->wait : 0;
    w.out_len = out_len;
    return std::nullopt;
  };
  // Without a sample nothing can be held against the job, so this counts as progress.
  if (!sample) {
    w.was_runnable = false;
    return progress();
  }
  const bool before_runnable = w.was_runnable;
  w.was_runnable = sample->runnable;
  if (!w.have_sample) return progress();
  const double q = duration<double>(now - w.last_progress).count();
  if (out_len != w.out_len) return progress();
  // Taken as a distance, because the sum falls when processes leave the group, and that too shows
  // activity.
  const uint64_t cpu_delta = sample->cpu > w.cpu ? sample->cpu - w.cpu : w.cpu - sample->cpu;
  // With hundredths of a second against seconds, the allowance is one percent of a processor plus
  // 3: after 60 quiet seconds the change must exceed 63.
  if (double(cpu_delta) > q + 3) return progress();
  if (now - w.last_progress < *w.quiet_window) return std::nullopt;
  // Runnable at two looks in a row with next to no CPU means the job wanted to run. Failing that,
  // queue waiting that grew beyond the same allowance tells it, if both samples know their waits.
  bool starved = before_runnable && sample->runnable;
  if (!starved && sample->waits_known && w.waits_known) {
    const uint64_t grew = sample->wait > w.wait ? sample->wait - w.wait : 0;
    starved = double(grew) > q + 3;
  }
  mark_stall(w.key);
  const auto secs = duration_cast<seconds>(now - w.last_progress).count();
  if (starved)
    return fmt::format(
        "starved: runnable but given no CPU for {} s (the host is short of CPU; it did not hang); no check result, "
        "it runs again on another machine",
        secs);
  return fmt::format("stalled: no output and no CPU for {} s (its quiet window); no check result, it runs again",
                     secs);
}

std::optional<std::chrono::nanoseconds> longest_quiet(const ProgressWatch& w) {
  if (!w.quiet_window) return std::nullopt;
  // The stretch still open counts up to the last look, not up to now.
  return std::max<std::chrono::nanoseconds>(w.longest, w.last_check - w.last_progress);
}

std::optional<uint64_t> read_ps_time(std::string_view text) {
  uint64_t days = 0;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto d = read_u64(text.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    text.remove_prefix(dash + 1);
  }
  // Each further part multiplies the total by 60. For 1-02:03:04 the parts give 7384 s, so 738,400
  // hundredths, and the day adds 8,640,000: 9,378,400 in all.
  double total = 0;
  // Running up to and including the end gives an empty text or a trailing colon an empty part,
  // which is refused.
  for (size_t at = 0; at <= text.size();) {
    size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) colon = text.size();
    const std::string part(text.substr(at, colon - at));
    if (part.empty() || part.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    if (end != part.c_str() + part.size()) return std::nullopt;
    total = total * 60 + v;
    at = colon + 1;
  }
  return days * 8'640'000 + uint64_t(total * 100 + 0.5);
}

std::optional<WatchSample> sample_group(uint32_t pid) {
  using namespace detail_progress_watch;
  std::error_code ec;
  std::optional<std::vector<Proc>> procs =
      std::filesystem::exists("/proc/self/stat", ec) ? procs_from_proc() : procs_from_ps();
  if (!procs) return std::nullopt;
  std::map<uint32_t, std::vector<size_t>> children;
  for (size_t i = 0; i < procs->size(); ++i) children[(*procs)[i].ppid].push_back(i);
  // Holds positions in the listing, so a process found by descent, group and user is still summed
  // once.
  std::set<size_t> set;
  std::set<uint32_t> visited;
  std::vector<uint32_t> stack{pid};
  for (size_t i = 0; i < procs->size(); ++i)
    if ((*procs)[i].pid == pid) set.insert(i);
  while (!stack.empty()) {
    const uint32_t p = stack.back();
    stack.pop_back();
    if (!visited.insert(p).second) continue;
    for (size_t c : children[p]) {
      set.insert(c);
      stack.push_back((*procs)[c].pid);
    }
  }
  // A process whose parent exited gets another parent and drops out of the walk above; its group
  // still finds it.
  for (size_t i = 0; i < procs->size(); ++i)
    if ((*procs)[i].pgid == pid) set.insert(i);
  std::optional<uint32_t> own_uid;
  const uint32_t self = uint32_t(::getpid());
  for (const Proc& p : *procs)
    if (p.pid == self) own_uid = p.uid;
  std::map<uint32_t, std::optional<uint32_t>> owners;
  for (const Proc& p : *procs) owners.emplace(p.pid, p.uid);
  std::vector<uint32_t> members;
  for (size_t i : set) members.push_back((*procs)[i].pid);
  const std::vector<uint32_t> others = other_ids(members, owners, own_uid);
  const std::set<uint32_t> uids(others.begin(), others.end());
  for (size_t i = 0; i < procs->size(); ++i)
    if (auto u = (*procs)[i].uid; u && uids.contains(*u)) set.insert(i);
  WatchSample s;
  s.waits_known = true;
  for (size_t i : set) {
    const Proc& p = (*procs)[i];
    s.cpu += p.cpu;
    s.runnable = s.runnable || p.running;
    if (p.wait) s.wait += *p.wait;
    else s.waits_known = false;
  }
  return s;
}

uint64_t now_ms() {
  using namespace std::chrono;
  const auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return uint64_t(duration_cast<milliseconds>(d).count());
}

void post_service_note(const std::string& key, std::string note) {
  auto& t = detail_progress_watch::tables();
  std::lock_guard lock(t.notes_mu);
  t.notes.insert_or_assign(key, std::pair{now_ms(), std::move(note)});
}

// The first mark stays, and the latest moves only forward, even if the wall clock is set back.
void mark_stall(const std::string& key) {
  const uint64_t now = now_ms();
  auto& t = detail_progress_watch::tables();
  std::lock_guard lock(t.marks_mu);
  auto [it, fresh] = t.marks.try_emplace(key, now, now);
  if (!fresh && now > it->second.second) it->second.second = now;
}

std::optional<uint64_t> first_stall_mark(const std::string& key) {
  auto& t = detail_progress_watch::tables();
  std::lock_guard lock(t.marks_mu);
  auto it = t.marks.find(key);
  if (it == t.marks.end()) return std::nullopt;
  return it->second.first;
}

// Takes back the stalls up to since_ms. With marks at 100 and 500, 50 changes nothing, 300 leaves
// 500 as both, and 500 or later drops the pair.
void settle_stall_marks(const std::string& key, uint64_t since_ms) {
  auto& t = detail_progress_watch::tables();
  std::lock_guard lock(t.marks_mu);
  auto it = t.marks.find(key);
  if (it == t.marks.end() || since_ms < it->second.first) return;
  if (since_ms >= it->second.second) t.marks.erase(it);
  else it->second.first = it->second.second;
}

}  // namespace halvorix::exec
