/*
 * Issues job marks, keeps the set of live ones, and builds the shell scripts that find and end
 * processes by those marks. A mark is live from new_job_mark or keep_mark until drop_mark; a sweep
 * spares processes whose mark is live, while a reap targets one job by mark and directory. Scripts
 * are plain text, which run_cleanup_here can run on this machine and whose output reaped_pids
 * reads. The live set, the owner tag and the list of cleanup failures are process-wide, each under
 * its own lock.
 */
#include "exec/job_marks.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "bound/child_process.hpp"
#include "bound/guarded.hpp"
#include "core/text_helpers.hpp"
#include "exec/machine_backend.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_job_marks {

// The live set's lock is taken before the owner tag's, never the reverse.
struct LiveSet {
  std::set<std::string> marks;
  // The number the next mark gets; live_marks reports one less as the last issued.
  uint64_t counter = 1;
};
bound::Guarded<LiveSet>& live_set() {
  static auto* s = new bound::Guarded<LiveSet>(64500);
  return *s;
}

struct OwnerTag {
  bound::CheckedRwLock lock{64600};
  std::string tag;  // empty: never set
};
OwnerTag& owner() {
  static auto* o = new OwnerTag;
  return *o;
}

// Entries stay in the order they were booked until cleanup_failures_since drops the old ones.
bound::Guarded<std::vector<CleanupFailure>>& failures() {
  static auto* f = new bound::Guarded<std::vector<CleanupFailure>>(65535);
  return *f;
}

// Needs bash, for its arrays and process substitution. Both entry points collect process ids, then
// hvx_take sends TERM, waits a second, sends KILL and prints "reaped" with the ids, leaving out
// its own shell and that shell's parent. A process whose direct child carries another job's mark
// is spared in the search by mark. For instance, reaping mark a.1.2 takes an a.1.2 process outside
// the directory, unless it has a child marked a.1.3. Without /proc, later definitions of the same
// names replace the earlier ones, so changes to the rules belong in both halves.
constexpr std::string_view kLibrary = R"HVX(
hvx_mark() { tr '\0' '\n' < "/proc/${1}/environ" 2>/dev/null | sed -n 's/^HALVORIX_JOB=//p' | head -n 1; }
# The job a wrapper shell holds (`hold_reaping`): it carries the mark from its start, as another name.
hvx_hold() { tr '\0' '\n' < "/proc/${1}/environ" 2>/dev/null | sed -n 's/^HALVORIX_HOLD=//p' | head -n 1; }
hvx_shared() {
  for k in $(cat /proc/${1}/task/*/children 2>/dev/null); do
    o=$(hvx_mark "$k"); [ -n "$o" ] && [ "$o" != "${2}" ] && return 0
  done
  return 1
}
hvx_pid() { p=${1#/proc/}; echo "${p%%/*}"; }
hvx_ppid() { sed -n 's/^PPid:[[:space:]]*//p' "/proc/${1}/status" 2>/dev/null; }
# The job a process works for: `<pid> <mark>` of itself or its nearest ancestor with a mark.
hvx_owner() {
  q=${1}
  while [ -n "$q" ] && [ "$q" -gt 1 ] 2>/dev/null; do
    o=$(hvx_mark "$q"); [ -n "$o" ] && { echo "$q $o"; return 0; }
    q=$(hvx_ppid "$q")
  done
}
# The topmost process above ${1} that carries mark ${2}: that job's own shell.
hvx_root() {
  r=${1}; q=$(hvx_ppid "${1}")
  while [ -n "$q" ] && [ "$q" -gt 1 ] 2>/dev/null && [ "$(hvx_mark "$q")" = "${2}" ]; do r=$q; q=$(hvx_ppid "$q"); done
  echo "$r"
}
# Takes the processes listed; its status is 0 when it took any, 1 when there were none.
hvx_take() {
  case "${1}" in *[0-9]*) ;; *) return 1;; esac
  t=$(for x in ${1}; do case "$x" in ("$me"|"$PPID") ;; (*) echo "$x";; esac; done | sort -un | tr '\n' ' ')
  [ -n "$t" ] || return 1
  kill -TERM $t 2>/dev/null; sleep 1; kill -KILL $t 2>/dev/null; echo "reaped $t"
}
reap() {
  [ -d /proc/self ] || return 1
  m=${2}; me=$$; take=; d=
  # No dir: only the mark finds what the job left.
  [ -n "${1}" ] && { d=${1}; cd -P -- "${1}" 2>/dev/null && d=$PWD; }
  cd / 2>/dev/null
  # One look at /proc: who works in the dir and who carries the mark, side by side.
  pp=(/proc/[0-9]*)
  for x in $({ [ -z "$d" ] || find "${pp[@]/%//cwd}" -maxdepth 0 -user "$EUID" \( -lname "$d" -o -lname "$d/*" \) &
      grep -lzxF "HALVORIX_JOB=$m" "${pp[@]/%//environ}"; wait; } 2>/dev/null); do
    pid=${x#/proc/}; pid=${pid%%/*}
    case "$x" in
      */cwd)
        own=$(hvx_owner "$pid"); opid=${own%% *}; omark=${own#* }
        # Another job rooted in this dir works here now: its own, never this job's to take.
        if [ -n "$own" ] && [ "$omark" != "$m" ]; then
          case "$(readlink "/proc/$(hvx_root "$opid" "$omark")/cwd" 2>/dev/null)" in "$d"|"$d"/*) continue;; esac
        fi
        take="$take $pid";;
      *) hvx_shared "$pid" "$m" || take="$take $pid";;
    esac
  done
  hvx_take "$take"
}
sweep() {
  [ -d /proc/self ] || return 1
  o=${1}; cur=${2}; top=${3}; shift 3; live=" $* "; me=$$; take=
  cd / 2>/dev/null
  for e in $(grep -lzE "^HALVORIX_(JOB|HOLD)=$o[.]" /proc/[0-9]*/environ 2>/dev/null); do
    pid=$(hvx_pid "$e"); m=$(hvx_mark "$pid"); [ -n "$m" ] || m=$(hvx_hold "$pid")
    [ -n "$m" ] || continue; case "$live" in *" $m "*) continue;; esac
    # A job of this process that started after the live list was taken is live too.
    case "$m" in "$cur".*) [ "${m##*.}" -gt "$top" ] 2>/dev/null && continue;; esac
    hvx_shared "$pid" "$m" && continue
    take="$take $pid"
  done
  hvx_take "$take"
}
# No /proc (macOS): the same search through ps (a process's environment follows its command with
# `-E`), pgrep and lsof (working directories). It replaces the /proc functions above where /proc
# is absent, and reads only the user's own processes.
if [ ! -d /proc/self ]; then
hvx_marks() {
  /bin/ps -axww -E -u "$(id -u)" -o pid=,command= 2>/dev/null | awk '{ for (i = 2; i <= NF; i++) if (index($i, "HALVORIX_JOB=") == 1) { print $1, substr($i, 14); break } }'
}
# The job a wrapper shell holds (`hold_reaping`) carries its mark from its start, as another name.
hvx_holds() {
  /bin/ps -axww -E -u "$(id -u)" -o pid=,command= 2>/dev/null | awk '{ for (i = 2; i <= NF; i++) if (index($i, "HALVORIX_HOLD=") == 1) { print $1, substr($i, 15); break } }'
}
hvx_shared() {
  for k in $(/usr/bin/pgrep -P "${1}" 2>/dev/null); do
    o=$(echo "$marks" | awk -v k="$k" '$1 == k { print $2; exit }')
    [ -n "$o" ] && [ "$o" != "${2}" ] && return 0
  done
  return 1
}
hvx_cwd() {
  /usr/sbin/lsof -a -d cwd -u "$(id -u)" -Fpn 2>/dev/null | awk -v d="${1}" '/^p/ { p = substr($0, 2) } /^n/ { n = substr($0, 2); if (n == d || index(n, d "/") == 1) print p }'
}
reap() {
  m=${2}; me=$$; take=
  # No dir: only the mark finds what the job left.
  if [ -n "${1}" ]; then
    d=$(cd "${1}" 2>/dev/null && pwd -P) || d=${1}
    cd / 2>/dev/null
    take="$(hvx_cwd "$d")"
  fi
  cd / 2>/dev/null
  marks=$(hvx_marks)
  for pid in $(echo "$marks" | awk -v m="$m" '$2 == m { print $1 }'); do
    hvx_shared "$pid" "$m" || take="$take $pid"
  done
  hvx_take "$take"
}
sweep() {
  o=${1}; cur=${2}; top=${3}; shift 3; live=" $* "; me=$$; take=
  cd / 2>/dev/null
  marks=$(hvx_marks)
  held=$(hvx_holds)
  while read -r pid m; do
    [ -n "$pid" ] || continue
    case "$m" in "$o".*) ;; *) continue;; esac
    case "$live" in *" $m "*) continue;; esac
    # A job of this process that started after the live list was taken is live too.
    case "$m" in "$cur".*) [ "${m##*.}" -gt "$top" ] 2>/dev/null && continue;; esac
    hvx_shared "$pid" "$m" && continue
    take="$take $pid"
  done < <(printf '%s\n%s\n' "$marks" "$held")
  hvx_take "$take"
}
fi
)HVX";

}  // namespace detail_job_marks

// Without a tag, process 4242 gets "cli4242", so its first mark is "cli4242.4242.1".
std::string owner_tag() {
  auto& o = detail_job_marks::owner();
  auto g = o.lock.read();
  if (!o.tag.empty()) return o.tag;
  return fmt::format("cli{}", ::getpid());
}

// Set the tag before the first mark is issued: existing marks keep the tag they were made with,
// while sweep_script looks for the current one. An empty tag brings back the "cli" form.
void set_owner_tag(std::string_view tag) {
  auto& o = detail_job_marks::owner();
  auto g = o.lock.write();
  o.tag.assign(tag);
}

std::string new_job_mark() {
  auto live = detail_job_marks::live_set().lock();
  // One lock covers taking the number and adding the mark. Otherwise live_marks could report a top
  // that includes this number without the mark in its set, and a sweep would kill the new job.
  // owner_tag locks the tag while this lock is held, which is the order LiveSet asks for.
  const uint64_t n = live->counter++;
  std::string mark = fmt::format("{}.{}.{}", owner_tag(), ::getpid(), n);
  live->marks.insert(mark);
  return mark;
}

LiveMarks live_marks() {
  auto live = detail_job_marks::live_set().lock();
  // The set and the last number are copied under one lock, so they belong together. After marks 1,
  // 2 and 3 the counter is 4 and top is 3, even if some were dropped since.
  return LiveMarks{live->marks, live->counter - 1};
}

// Does not move the counter, so a mark from elsewhere can be kept without affecting the numbers
// issued here.
std::string keep_mark(std::string_view mark) {
  detail_job_marks::live_set().lock()->marks.emplace(mark);
  return std::string(mark);
}

void drop_mark(std::string_view mark) {
  auto live = detail_job_marks::live_set().lock();
  // An unknown mark is ignored. Numbers are not reused after a drop, because the counter stays
  // where it is.
  if (auto it = live->marks.find(std::string(mark)); it != live->marks.end()) live->marks.erase(it);
}

std::string_view reaping_library() { return detail_job_marks::kLibrary; }

std::string reap_call(std::string_view dir, std::string_view mark) {
  const std::string d = shell_quote(dir), m = shell_quote(mark);
  // The first reap succeeds when it took something, and then a second one looks again. If process
  // 812 is still found, the output gains "halvorix-cleanup-failed: reaped 812". When the first
  // finds nothing the second does not run, and the closing true keeps the status at zero either
  // way.
  return fmt::format("reap {} {} && {{ l=$(reap {} {}); [ -n \"$l\" ] && echo \"halvorix-cleanup-failed: $l\"; }}; true\n",
                     d, m, d, m);
}

std::string reap_script(std::string_view dir, std::string_view mark) {
  return fmt::format("{}\n{}", reaping_library(), reap_call(dir, mark));
}

// Pass live and top from the same live_marks result. With top 7, this process's mark number 8 is
// spared as newer than the list, while number 6 is swept unless it is in live. Marks with the same
// tag but another pid get no such allowance.
std::string sweep_script(const std::set<std::string>& live, uint64_t top) {
  const std::string tag = owner_tag();
  return fmt::format("{}\nsweep {} {} {} {}\ntrue\n", reaping_library(), shell_quote(tag),
                     shell_quote(fmt::format("{}.{}", tag, ::getpid())), top, fmt::join(live, " "));
}

// The sweep spares numbers above top for its second argument. new_job_mark puts a pid where this
// has "supervisor", so with top 0 its marks still get no such allowance and have to be in live to
// count as live.
std::string supervisor_sweep_script(std::string_view owner, const std::set<std::string>& live) {
  return fmt::format("{}\nsweep {} {} 0 {}\ntrue\n", reaping_library(), shell_quote(owner),
                     shell_quote(fmt::format("{}.supervisor", owner)), fmt::join(live, " "));
}

Result<std::string> run_cleanup_here(std::string_view script) {
  bound::Command c("bash", {"-c", std::string(script)});
  auto done = bound::run_bounded_no_input(c, std::chrono::seconds(30));
  if (!done) return fail(std::move(done.error()).context("cleanup"));
  // The script's exit status is not looked at here; callers judge by the output. Bytes that are
  // not valid UTF-8 are replaced rather than refused.
  return base::utf8_lossy(done->out);
}

void note_cleanup_failure(std::string_view what, std::string_view why) {
  // A string_view need not end in a null byte, so the lengths are passed along.
  std::fprintf(stderr, "cleanup failed for %.*s: %.*s\n", int(what.size()), what.data(), int(why.size()), why.data());
  book_cleanup_failure(CleanupFailure{std::string(what), std::string(why), now_secs()});
}

void book_cleanup_failure(CleanupFailure failure) {
  detail_job_marks::failures().lock()->push_back(std::move(failure));
}

std::vector<CleanupFailure> cleanup_failures_since(uint64_t since) {
  const uint64_t now = now_secs();
  // The times are unsigned, so a clock below one day must not be subtracted from. With now at
  // 100000 the cut is 13600; with now at 5000 it is 0.
  const uint64_t cut = now >= 86400 ? now - 86400 : 0;
  auto list = detail_job_marks::failures().lock();
  // Old entries are dropped here, on reading, whatever since is. Asking for more than a day back
  // therefore gives the last day.
  std::erase_if(*list, [&](const CleanupFailure& f) { return f.at < cut; });
  std::vector<CleanupFailure> out;
  for (const CleanupFailure& f : *list)
    if (f.at >= since) out.push_back(f);
  return out;
}

std::vector<std::string> reaped_pids(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view l : core::output_lines(output, true)) {
    // Only lines that begin with the word count: "reaped 12 34" gives "12" and "34", while a
    // "halvorix-cleanup-failed: reaped 12" line gives nothing.
    if (!l.starts_with("reaped ")) continue;
    for (std::string_view w : base::unicode_words(l.substr(7))) out.emplace_back(w);
  }
  return out;
}

}  // namespace halvorix::exec
