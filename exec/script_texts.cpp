#include "exec/script_texts.hpp"

#include <unistd.h>

#include "base/utf8.hpp"
#include "exec/job_marks.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_script_texts {

template <class First, class Next>
std::string free_marker(std::string_view script, First first, Next next) {
  std::string m = first();
  for (uint64_t n = 1; script.find(m) != std::string_view::npos; ++n) m = next(n);
  return m;
}

// The lines that read the rest of standard input, up to the marker line, into `s`.
// Given the byte length of what comes before the marker, a bash of version 5
// or later takes it in one read of that many bytes (the C locale counts bytes),
// and the marker line after it: no program is started for it, and the text is
// not taken a byte at a time. Others take the text through sed, or through
// their own read loop where there is no sed.
std::string reader(std::string_view marker, std::optional<size_t> length = std::nullopt) {
  std::string t;
  if (length)
    t += fmt::format(
        "if [ \"${{BASH_VERSINFO[0]:-0}}\" -ge 5 ] 2>/dev/null; then\n"
        "s=; LC_ALL=C IFS= read -r -N {1} s && IFS= read -r l && [ \"$l\" = \"{0}\" ] || exit 127\n"
        "el",
        marker, *length);
  t += fmt::format(
      "if command -v sed >/dev/null 2>&1; then\n"
      "s=$(LC_ALL=C sed -n -e '/^{0}$/q' -e p && echo .) || exit 127; s=${{s%.}}\n"
      "else\n"
      "s=\n"
      "while IFS= read -r l; do [ \"$l\" = \"{0}\" ] && break; s=\"$s$l\n"
      "\"; done\n"
      "fi\n",
      marker);
  return t;
}

// The script and its end marker. The marker must start a line of its own, or
// the reader never finds it and waits for input that never comes: a script
// whose last line has no line feed gets one before the marker.
std::string script_then_marker(std::string_view script, std::string_view marker) {
  std::string out(script);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += marker;
  out += '\n';
  return out;
}

// The largest script handed to bash as an argument (`-c`), well below the
// kernel's bound on one argument (128 KiB): bash takes such a script from
// memory, where a script on a pipe is read a byte at a time (bash must not
// read past its own script there). A larger one goes on the pipe.
constexpr size_t kArgumentScriptMax = 64 * 1024;

}  // namespace detail_script_texts

std::string job_end_marker(std::string_view script) {
  const pid_t pid = ::getpid();
  return detail_script_texts::free_marker(
      script, [&] { return fmt::format("__HALVORIX_END_{}__", pid); },
      [&](uint64_t n) { return fmt::format("__HALVORIX_END_{}_{}__", pid, n); });
}

std::string here_doc_marker(std::string_view script) {
  return detail_script_texts::free_marker(
      script, [] { return std::string("HALVORIX_SCRIPT_END"); },
      [](uint64_t n) { return fmt::format("HALVORIX_SCRIPT_END_{}", n); });
}

std::string kept_end_marker(std::string_view script) {
  const pid_t pid = ::getpid();
  return detail_script_texts::free_marker(
      script, [&] { return fmt::format("__HALVORIX_KEEP_{}__", pid); },
      [&](uint64_t n) { return fmt::format("__HALVORIX_KEEP_{}_{}__", pid, n); });
}

std::string wrap_job_script(std::string_view script, const std::optional<WrappedJob>& job) {
  // With a job, the reaping library travels in front of the script, read in
  // one go with it (bash reads the block itself a byte at a time), and is
  // taken off again by its length: it is ASCII, so characters are bytes.
  const std::string_view library = job ? reaping_library() : std::string_view();
  const std::string text = fmt::format("{}{}", library, script);
  const std::string marker = job_end_marker(text);
  std::string hold, prefix, split, cleanup = "\n";
  if (job) {
    const std::string m = shell_quote(job->mark);
    hold = fmt::format(
        "[ -n \"$HALVORIX_HOLD\" ] || {{ export HALVORIX_HOLD={}; exec \"$BASH\" --noprofile --norc -s; }}\n", m);
    prefix = fmt::format("HALVORIX_JOB={} ", m);
    split = fmt::format("r=${{s:0:{0}}}; s=${{s:{0}}}\n", library.size());
    // The reap starts programs: in a room the job keeps full, bash gives up
    // such a fork after its retries and leaves the block, and the trap
    // still ends the wrapper with the job's status.
    cleanup = "trap 'exit $c' EXIT\neval \"$r\"\n" + reap_call(job->dir, job->mark);
  }
  std::string t = hold;
  t += "{\n";
  // What the reader takes: the text with its last line ended.
  const size_t length = text.size() + (!text.empty() && text.back() != '\n' ? 1 : 0);
  const bool no_nul = text.find('\0') == std::string::npos;
  t += detail_script_texts::reader(marker, no_nul ? std::optional<size_t>(length) : std::nullopt);
  t += split;
  t += "{ set -m; } 2>/dev/null\n";
  // Descriptor 9: a pipe the wrapper holds both ends of, opened before the
  // job starts. Its waits after the job's end are reads on it that time out,
  // so they start no program: a job that fills its process room leaves the
  // wrapper no fork. Where it is not such a pipe (an older bash, a /dev/fd
  // that gives back the read end only), the read does not time out and
  // `sleep` waits instead.
  t += "{ exec 9<> <(:); } 2>/dev/null\n";
  // The watcher tells the wrapper of the runner's stop with USR1 before it
  // stops the job. The signal cuts a wait short (a status above 128), so the
  // wrapper waits again for the job's own end; where that gives no status (a
  // job already waited for answers 127, one whose end came during the trap
  // can answer -1), the status in hand stands: a stopped job's is not judged.
  t += "stop=; trap 'stop=1' USR1\n";
  // The job's login shell takes its script as an argument where it fits one,
  // with nothing to read on its standard input, as when the script ended there.
  if (script.size() <= detail_script_texts::kArgumentScriptMax)
    t += prefix + "bash -lc \"$s\" bash </dev/null 9<&- &\n";
  else
    t += prefix + "bash -ls < <(printf %s \"$s\") 9<&- &\n";
  t += "p=$!\n";
  t += "s=\n";
  t += "( while read -r _; do :; done; kill -USR1 $$; kill -TERM -- -$p ) 2>/dev/null &\n";
  t += "w=$!\n";
  t += "wait $p\n";
  t += "c=$?\n";
  t += "[ -n \"$stop\" ] && [ $c -gt 128 ] && { wait $p 2>/dev/null; x=$?; case $x in 127|-*) ;; *) c=$x;; esac; }\n";
  t += "# A TERM or KILL that Halvorix's own stop did not send ended it: said as Halvorix's own line.\n";
  t += "if [ -z \"$stop\" ] && { [ $c -eq 143 ] || [ $c -eq 137 ]; }; then echo \"halvorix: signalled: $((c-128))\"; fi\n";
  t += "exec 2>/dev/null\n";
  t += "if kill -0 -- -$p; then\n";
  t += "  kill -TERM -- -$p\n";
  t += "  i=0; while [ $i -lt 10 ] && kill -0 -- -$p; do read -t 0.5 -u 9 _; [ $? -gt 128 ] || sleep 0.5; i=$((i+1)); done\n";
  t += "  kill -KILL -- -$p\n";
  t += "fi\n";
  t += "kill -KILL -- -$w\n";
  t += cleanup;
  t += "exit $c\n";
  t += "}\n";
  t += detail_script_texts::script_then_marker(text, marker);
  return t;
}

std::string here_doc_script(std::string_view command, std::string_view script) {
  const std::string marker = here_doc_marker(script);
  std::string t = fmt::format("{} /dev/fd/3 3<<'{}' </dev/null\n", command, marker);
  t += "exec 3<&-\n";
  t += detail_script_texts::script_then_marker(script, marker);
  return t;
}

std::string argument_script(std::string_view command, std::string_view script) {
  if (script.size() > detail_script_texts::kArgumentScriptMax) return here_doc_script(command, script);
  // The text as the here-document holds it (its first line closes descriptor
  // 3, which is not open here), so its lines keep their numbers; named as the
  // here-document names it.
  std::string text = "exec 3<&-\n";
  text += script;
  if (!script.empty() && script.back() != '\n') text += '\n';
  return fmt::format("{} -c {} /dev/fd/3 </dev/null\n", command, shell_quote(text));
}

std::string kept_script(std::string_view script, std::string_view exit_file,
                        const std::optional<std::string>& wrapper) {
  const std::string marker = kept_end_marker(script);
  const std::string command =
      wrapper ? fmt::format("{} < <(printf %s \"$s\"; while kill -0 \"$$\" 2>/dev/null; do sleep 1; done)", *wrapper)
              : std::string("bash -s < <(printf %s \"$s\")");
  std::string t = "{\n";
  t += detail_script_texts::reader(marker);
  t += command + "\n";
  t += "c=$?\n";
  t += "s=\n";
  t += fmt::format("echo \"$c\" > {}\n", shell_quote(exit_file));
  t += "exit $c\n";
  t += "}\n";
  t += detail_script_texts::script_then_marker(script, marker);
  return t;
}

std::string temp_name_suffix(const std::optional<std::string_view>& name) {
  if (name) return base::utf8_lossy(*name);
  return std::to_string(::getpid());
}

}  // namespace halvorix::exec
