/*
 * Splits a job's output into the text to pass on and the observation lines in it, and keeps what
 * those lines say in one process-wide table by backend. Parsing runs without the lock, which is
 * taken only to swap in the finished record; lookups copy a record out under the same lock, so no
 * reference into the table escapes. Records are replaced whole, so a tool absent from the newer
 * output is gone.
 */
#include "exec/remote/runner_observations.hpp"

#include <mutex>

#include <fmt/core.h>

#include "exec/capability_probe.hpp"

namespace halvorix::exec {

namespace detail_runner_observations {

struct Table {
  std::mutex lock;
  std::map<std::string, RunnerObservation, std::less<>> by_backend;
};
Table& table() {
  // Never freed, so it stays usable for threads still running while static objects are destroyed
  // at exit.
  static auto* t = new Table();
  return *t;
}

constexpr std::string_view kPrefix = "halvorix-observed ";

}  // namespace detail_runner_observations

std::string strip_observations(std::string_view backend, std::string_view output, uint64_t now) {
  using namespace detail_runner_observations;
  std::string out;
  out.reserve(output.size());
  RunnerObservation seen;
  size_t at = 0;
  while (at < output.size()) {
    size_t nl = output.find('\n', at);
    const size_t end = nl == std::string_view::npos ? output.size() : nl + 1;
    std::string_view line = output.substr(at, end - at);
    at = end;
    if (!line.starts_with(kPrefix)) {
      out += line;
      continue;
    }
    std::string_view text = line.substr(kPrefix.size());
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    // Takes the next word off text; when no space is left, the whole rest is the word and text
    // becomes empty.
    auto word = [&]() {
      const size_t sp = text.find(' ');
      std::string_view w = text.substr(0, sp);
      text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
      return w;
    };
    const std::string_view kind = word();
    if (kind == "has") {
      const std::string_view name = word();
      const std::string_view answer = word();
      // Any answer but yes is stored as false, and a tool named twice keeps its last answer.
      if (!name.empty()) seen.tools[std::string(name)] = answer == "yes";
    } else if (kind == "fact") {
      const std::string_view name = word();
      if (name == "git-shallow") {
        seen.facts["git-shallow"] = std::string(text);
      } else if (!name.empty() && text.starts_with("version ")) {
        // The 8 skips "version ", so "fact git version 2.4" is stored as "git version" with the
        // value "2.4".
        seen.facts[fmt::format("{} version", name)] = std::string(text.substr(8));
      }
    }
  }
  if (seen.tools.empty() && seen.facts.empty()) return out;
  seen.at = now;
  auto& t = table();
  std::lock_guard g(t.lock);
  t.by_backend.insert_or_assign(std::string(backend), std::move(seen));
  return out;
}

std::optional<RunnerObservation> runner_observation(std::string_view backend) {
  auto& t = detail_runner_observations::table();
  std::lock_guard g(t.lock);
  auto it = t.by_backend.find(backend);
  if (it == t.by_backend.end()) return std::nullopt;
  return it->second;
}

std::string tool_probe_text() { return observation_script(wanted_capabilities()); }

}  // namespace halvorix::exec
