/*
 * Collects evidence about a hung daemon through two sides that talk by files in the run folder.
 * `hang_evidence` clears old answers, writes `stacks.request`, waits for `stacks.json`, then runs
 * the tracer and writes a report with a short summary. In the daemon, the thread of
 * `start_stacks_thread` sees the request, and `answer_stacks_request` writes its locks and
 * outbound calls and then permits the tracer to attach. If the daemon stays silent, the report
 * still has the tracer's result and whatever /proc shows.
 */
#include "daemon/boot/hang_dump.hpp"

#include "core/release_lists.hpp"

#include "daemon/boot/dir_listings.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "bound/child_process.hpp"
#include "bound/outbound.hpp"
#include "daemon/daemon_utils.hpp"
#include "core/clock.hpp"
#include "core/list_utils.hpp"
#include "daemon/boot/threads.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_hang_dump {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

fs::path run_dir(const fs::path& home) { return home / "run"; }

std::optional<json> read_object(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  // Parsing with exceptions off turns bad text into a discarded value, which fails the object test
  // below.
  auto parsed = json::parse(**text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// The atomic write matters because the other side polls for these files and must not read half of
// one. A failed write is dropped; the reader then sees no file and runs into its own time limit.
void write_json(const fs::path& path, const json& value) { (void)seam::write_file_atomic(path, value.dump(2)); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string trimmed_file(const fs::path& path) {
  return core::read_trimmed_file(path.parent_path(), path.filename().string());
}

// The tracer's shell: it says its own pid, waits up to 3 s for the daemon
// to let it in, then becomes the tracer with the same pid.
constexpr std::string_view kTracerScript =
    "echo $$ > \"$TRACER\"; i=0; while [ ! -e \"$LET_IN\" ] && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done; "
    "exec \"$@\"";

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

// Trailing line ends go first, so `a`, newline, `b`, newline gives `b` and not an empty text.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

// The tracer's output, or the reason there is none.
struct Stacks {
  // None means no stacks, and then `reason` says why.
  std::optional<std::string> output;
  std::string reason;
};

Stacks run_tracer(const fs::path& home, const std::optional<StackTracer>& tracer) {
  if (!tracer) return {std::nullopt, "no eu-stack or gdb on this host's PATH"};
  // The `sh` after the script becomes `$0`, so `"$@"` in the script begins at the tracer's
  // program.
  std::vector<std::string> args{"-c", std::string(kTracerScript), "sh", tracer->program};
  args.insert(args.end(), tracer->args.begin(), tracer->args.end());
  bound::Command command("sh", std::move(args));
  // The paths travel in the environment and not in the script text, so a home with spaces or
  // quotes needs no escaping.
  command.env["TRACER"] = fs::absolute(run_dir(home) / "stacks.tracer").string();
  command.env["LET_IN"] = fs::absolute(run_dir(home) / "stacks.let-in").string();
  // The 60 s cover the shell's wait to be let in as well as the trace.
  auto ran = bound::run_bounded_no_input(command, 60s);
  if (!ran) return {std::nullopt, ran.error().to_string()};
  const std::string output = base::utf8_lossy(ran->out) + base::utf8_lossy(ran->err);
  // A tracer that succeeds but prints only blanks counts as failed, so the report never shows an
  // empty stack section.
  if (!ran->success() || base::trim_unicode_space(output).empty()) {
    const std::string line = last_line(output);
    return {std::nullopt, fmt::format("{} {}: {}", tracer->program, exit_status_text(ran->status),
                                      line.empty() ? std::string("no output") : line)};
  }
  return {output, {}};
}

// "tid name state wchan" for each thread, sorted as texts.
std::vector<std::string> thread_rows(pid_t pid) {
  std::vector<std::string> rows = thread_lines(fs::path("/proc") / std::to_string(pid) / "task");
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A value that is not a string also gives the fallback, such as the null `last_broken` of a daemon
// with no broken rule.
std::string text_or(const json& object, const char* key, std::string_view fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Keeps the five newest evidence files of run/.
void prune_evidence(const fs::path& home) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(run_dir(home), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("hang-")) files.push_back(it->path());
  // The names carry Unix seconds of equal length, so text order is age order and the oldest come
  // first.
  std::sort(files.begin(), files.end());
  // With 7 files, indexes 0 and 1 are removed. Adding 5 on the left avoids the wrap that `size() -
  // 5` would have with fewer than five files.
  for (size_t i = 0; i + 5 < files.size(); ++i) remove_quietly(files[i]);
}

// Counts heading lines: eu-stack opens each thread with `TID `, gdb with `Thread `.
size_t thread_count(std::string_view output) {
  size_t n = 0;
  for (std::string_view line : base::split_at(output, '\n'))
    if (line.starts_with("TID ") || line.starts_with("Thread ")) ++n;
  return n;
}

}  // namespace detail_hang_dump

std::optional<std::filesystem::path> find_on_path(std::string_view path_value, std::string_view name) {
  for (std::string_view dir : base::split_at(path_value, ':')) {
    // An empty entry is the working directory, as the shell takes it.
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// eu-stack is preferred and gdb is the fallback. `-batch` makes gdb leave after its commands, and
// `-nx` keeps init files from changing its output.
std::optional<StackTracer> stack_tracer_for(pid_t pid) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  const std::string id = std::to_string(pid);
  if (auto eu = find_on_path(path, "eu-stack")) return StackTracer{eu->string(), {"-p", id}};
  if (auto gdb = find_on_path(path, "gdb"))
    return StackTracer{gdb->string(),
                       {"-p", id, "-batch", "-nx", "-ex", "set pagination off", "-ex", "thread apply all bt"}};
  return std::nullopt;
}

void answer_stacks_request(const std::filesystem::path& home) {
  namespace d = detail_hang_dump;
  using json = nlohmann::json;
  const auto run = d::run_dir(home);
  const std::optional<json> request = d::read_object(run / "stacks.request");
  // Removed as soon as it is read, or the polling thread would answer the same request again on
  // its next round.
  d::remove_quietly(run / "stacks.request");
  json ops = json::array();
  for (const bound::OutboundCall& call : bound::outbound_calls_snapshot())
    ops.push_back(outbound_op_value(call));
  const bound::LockViolationSummary broken = bound::lock_violation_summary();
  // Written before the wait for the tracer's pid, because `hang_evidence` starts the tracer only
  // after it sees this file or gives up. The other order would make each side wait for the other.
  d::write_json(run / "stacks.json", {{"at", core::now_unix_secs()},
                                      {"pid", static_cast<uint64_t>(::getpid())},
                                      {"locks", bound::lock_registry_rows()},
                                      {"ops", std::move(ops)},
                                      {"broken", broken.count},
                                      {"last_broken", broken.latest ? json(*broken.latest) : json(nullptr)}});
  if (!request || request->value("tracer", json()) != true) return;
  // The text is written to `stacks.let-in` whatever the outcome; the tracer's shell looks only for
  // the file, so a refusal does not keep it waiting.
  std::string let_in = "the debugger never said its pid";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() <= until) {
    const std::string text = d::trimmed_file(run / "stacks.tracer");
    const auto digits = base::decimal_whole(text);
    // A file not yet there reads as no number, and the loop tries again until the 5 s are over.
    if (digits) {
      // Where Yama restricts ptrace, a process that is not an ancestor may attach only if the
      // target itself names its pid, so this call has to come from the daemon. Pid 0 would
      // withdraw the permission instead of giving one.
      if (*digits == 0) let_in = "not let in: pid 0";
      else if (::prctl(PR_SET_PTRACER, static_cast<unsigned long>(*digits), 0, 0, 0) == 0) let_in = "ok";
      else let_in = fmt::format("not let in: {}", std::strerror(errno));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)seam::write_file_atomic(run / "stacks.let-in", let_in);
}

// A thread of its own that polls for the file every 200 ms, so a request can be noticed while
// other threads are stuck. The loop has no exit and runs as long as the process.
Status start_stacks_thread(const std::filesystem::path& home) {
  return spawn_named_thread("stacks", [home] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::error_code ec;
      if (std::filesystem::exists(detail_hang_dump::run_dir(home) / "stacks.request", ec)) answer_stacks_request(home);
    }
  });
}

HangEvidence hang_evidence(const std::filesystem::path& home, pid_t pid, std::string_view why,
                           std::chrono::milliseconds wait, const std::optional<StackTracer>& tracer) {
  namespace d = detail_hang_dump;
  using json = nlohmann::json;
  const auto run = d::run_dir(home);
  const uint64_t at = core::now_unix_secs();
  std::error_code ec;
  std::filesystem::create_directories(run, ec);
  // Must come before the request is written. An old `stacks.json` would pass for this answer, an
  // old tracer pid would be let in, and an old `stacks.let-in` would send the tracer off too
  // early.
  for (const char* stale : {"stacks.json", "stacks.tracer", "stacks.let-in"}) d::remove_quietly(run / stale);
  d::write_json(run / "stacks.request", {{"at", at}, {"tracer", tracer.has_value()}});

  // The daemon's own answer, when its stacks thread still runs.
  std::optional<json> answer;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    answer = d::read_object(run / "stacks.json");
    // The file is read before the time is checked, so even a wait of 0 looks once.
    if (answer || std::chrono::steady_clock::now() - started > wait) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const d::Stacks stacks = d::run_tracer(home, tracer);
  // Takes back a request the daemon never picked up, so that a daemon which recovers later does
  // not answer it when nobody is waiting.
  d::remove_quietly(run / "stacks.request");

  std::vector<std::string> lines{fmt::format("halvorix hang evidence: pid {}, at {}", pid, at),
                                 fmt::format("why: {}", why),
                                 "== Locks: what each thread holds and awaits (in-process)"};
  // The first row that tells of a waiting thread; it later opens the summary.
  std::optional<std::string> waiting;
  const json locks = answer ? answer->value("locks", json::array()) : json::array();
  const json ops = answer ? answer->value("ops", json::array()) : json::array();
  if (!answer) {
    lines.push_back(fmt::format("(the daemon did not answer within {} s)",
                                std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  } else {
    // Stays 0 too when `locks` is not an array or holds no strings, so the section always has a
    // line.
    size_t shown = 0;
    if (locks.is_array())
      for (const json& row : locks)
        if (row.is_string()) {
          const std::string text = row.get<std::string>();
          if (!waiting && text.find(" waits ") != std::string::npos) waiting = text;
          lines.push_back(text);
          ++shown;
        }
    if (shown == 0) lines.push_back("(no thread holds or awaits a lock)");
  }
  lines.emplace_back();
  lines.push_back("== Outbound calls in flight");
  if (answer)
    for (std::string& line : core::hang_call_lines(ops)) lines.push_back(std::move(line));
  if (answer)
    if (auto broken = answer->find("broken"); broken != answer->end() && broken->is_number_unsigned() &&
                                              broken->get<uint64_t>() > 0) {
      lines.emplace_back();
      lines.push_back(fmt::format("== Lock rules broken in this process: {} (last: {})", broken->get<uint64_t>(),
                                  d::text_or(*answer, "last_broken", "")));
    }
  lines.emplace_back();
  if (stacks.output) {
    lines.push_back(fmt::format("== Stacks ({})", tracer->program));
    lines.push_back(*stacks.output);
  } else {
    lines.push_back(fmt::format("== Stacks: none ({})", stacks.reason));
  }
  // Read from /proc by this process, so it needs no help from the daemon; the section is left out
  // when there are no rows, as when the process is gone.
  if (const std::vector<std::string> rows = d::thread_rows(pid); !rows.empty()) {
    lines.emplace_back();
    lines.push_back("== Threads (/proc: tid, name, state, wait channel)");
    lines.insert(lines.end(), rows.begin(), rows.end());
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const auto file = run / fmt::format("hang-{}.txt", at);
  (void)seam::write_file_atomic(file, text);
  // Runs after the write, so the new report counts among the five kept.
  d::prune_evidence(home);

  // A waiting thread comes first; failing that, the text tells a daemon that answered without one
  // from a daemon that did not answer.
  std::string summary = waiting ? *waiting : answer ? "no thread waits on a lock" : "the daemon did not answer";
  // The first call is named as the longest, so this rests on the order in which the daemon listed
  // them.
  if (answer && ops.is_array() && !ops.empty() && ops.front().is_object())
    summary += fmt::format("; longest call: {} `{}` for {} s", d::text_or(ops.front(), "kind", "?"),
                           d::text_or(ops.front(), "what", "?"), ops.front().value("secs", json()).dump());
  if (stacks.output)
    summary += fmt::format("; stacks: {} ({} threads)", std::filesystem::path(tracer->program).filename().string(),
                           d::thread_count(*stacks.output));
  else
    summary += fmt::format("; stacks: none ({})", stacks.reason);
  return HangEvidence{file, summary};
}

}  // namespace halvorix::daemon
