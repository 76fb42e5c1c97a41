/*
 * Builds shell text for judging runs and reads captured output back. A capture wraps the command
 * in two printed markers sharing one token, runs it through the backend, then cuts the text
 * between them out of the job's output. The other two builders only return script lines.
 */
#include "exec/judging_scripts.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "exec/machine_backend.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

std::string capture_token() {
  static std::atomic<uint64_t> seq{0};
  return fmt::format("{}.{}.{}", ::getpid(), now_secs(), seq.fetch_add(1));
}

// Empty output gives an empty string, not none: the end marker's leading newline then sits exactly
// at `b + begin.size()`. That newline comes from the marker's own printf, so the command's
// trailing newlines are kept as printed.
std::optional<std::string> captured_between(std::string_view output, std::string_view token) {
  const std::string begin = fmt::format("\nhalvorix-capture-{}-begin\n", token);
  const std::string end = fmt::format("\nhalvorix-capture-{}-end\n", token);
  const size_t b = output.find(begin);
  const size_t e = output.rfind(end);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b + begin.size()) return std::nullopt;
  return std::string(output.substr(b + begin.size(), e - b - begin.size()));
}

Result<std::string> capture_on_backend(ComputeBackend& backend, const RunRequest& place, std::string_view command,
                                       uint64_t limit_secs) {
  const std::string token = capture_token();
  std::string script = fmt::format("printf '\\n%s\\n' {}\n", shell_quote(fmt::format("halvorix-capture-{}-begin", token)));
  script += fmt::format("{{ {}\n", command);
  // The job script merges stderr into stdout, so without this the command's warnings would land
  // between the markers.
  script += "} 2>/dev/null\n";
  script += fmt::format("printf '\\n%s\\n' {}\n", shell_quote(fmt::format("halvorix-capture-{}-end", token)));
  RunRequest req = place;
  req.script = std::move(script);
  req.env.clear();
  req.limit_secs = limit_secs;
  HX_ASSIGN(RunResult r, backend.run(req));
  const std::string name = backend.profile().name;
  if (!r.exited || r.code != 0)
    return fail("`{}` on {} failed ({})", command, name, r.exited ? fmt::format("exit {}", r.code) : "no exit code");
  auto got = captured_between(r.output, token);
  if (!got) return fail("`{}` on {}: its output is not whole", command, name);
  return *got;
}

std::string reset_prefix(std::string_view script) {
  return fmt::format(
      "git reset -q --hard 2>/dev/null || {{ echo 'halvorix: infra: the tree could not be reset to the commit judged'; "
      "exit 97; }}\n{}",
      script);
}

// `unshallow` wins over `commits`. Merging b and c into a list of a and b leaves a, b, c; the mv
// puts the finished list in place only once sort has succeeded.
std::string shallow_lines(bool unshallow, const std::vector<std::string>& commits) {
  if (unshallow) return "rm -f .git/shallow\n";
  if (commits.empty()) return {};
  return fmt::format(
      "if [ -d .git ]; then {{ cat .git/shallow 2>/dev/null; printf '%s\\n' {}; }} | sort -u > .git/shallow.halvorix && mv "
      ".git/shallow.halvorix .git/shallow || exit 97; fi\n",
      fmt::join(commits, " "));
}

}  // namespace halvorix::exec
