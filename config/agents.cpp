// Checking failure ladders against the declared agents.

#include "config/agents.hpp"


#include "base/utf8.hpp"
#include "config/duration.hpp"

namespace halvorix::config {

namespace detail_agents {

Rung named_rung(std::string name) {
  Rung r;
  // Compared before the move below, which leaves `name` unspecified. The match is exact and
  // case-sensitive.
  r.owner = name == "owner";
  r.name = std::move(name);
  return r;
}

std::string agent_names(const std::map<std::string, Agent>& agents) {
  if (agents.empty()) return "none declared";
  std::string out;
  // The map iterates in key order, so the names come out sorted.
  for (const auto& [name, agent] : agents) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Stops at the first fault, so a rung yields one message. `owner` stays false even for a map whose
// name is "owner": only named_rung sets it, so a map rung does not end a ladder.
Result<Rung> check_full(const std::map<std::string, Agent>& agents, const std::string& label, const FullRung& f) {
  if (f.prompt && f.file) return fail("{}: an escalation step's prompt is inline or a file, not both", label);
  if (f.file && !is_repo_inner_path(*f.file))
    return fail("{}: `file: {}` must be a path inside the repo", label, *f.file);
  if (f.agent && !agents.contains(*f.agent))
    return fail("{}: no agent `{}` (agents: {})", label, *f.agent, agent_names(agents));
  // NaN fails too: it is not more than 0.
  if (f.budget && !(*f.budget > 0)) return fail("{}: a budget is more than 0 dollars", label);
  Rung r;
  if (f.timeout) {
    auto secs = parse_deadline_secs(*f.timeout);
    if (!secs) return fail(std::move(secs).error().context(fmt::format("{}: timeout", label)));
    r.timeout = *secs;
  }
  r.budget = f.budget;
  // An unnamed rung with file `ci/fix.md` is called `ci/fix.md`; with neither name nor file it is
  // `custom`.
  r.name = f.name ? *f.name : f.file ? *f.file : std::string("custom");
  r.agent = f.agent;
  r.prompt = f.prompt;
  r.file = f.file;
  return r;
}

}  // namespace detail_agents

std::string_view ladder_name(LadderKind kind) {
  switch (kind) {
    case LadderKind::red: return "red";
    case LadderKind::conflict: return "conflict";
    case LadderKind::stale: return "stale";
  }
  return {};
}

const std::optional<std::vector<Rung>>& Ladders::of(LadderKind kind) const {
  switch (kind) {
    case LadderKind::conflict: return conflict;
    case LadderKind::stale: return stale;
    case LadderKind::red: break;
  }
  // Red's ladder is also the answer for a value outside the enum. The reference points into this
  // object and must not outlive it.
  return red;
}

bool is_repo_inner_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    // Compares whole parts between slashes: `a/../b` is refused, while `a..b` and `..c/d` pass.
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<std::optional<std::vector<Rung>>> check_ladders(const std::map<std::string, Agent>& agents,
                                                       std::string_view name,
                                                       const std::optional<std::vector<RawRung>>& ladder) {
  if (!ladder) return std::optional<std::vector<Rung>>{};
  std::vector<Rung> rungs;
  rungs.reserve(ladder->size());
  for (size_t i = 0; i < ladder->size(); ++i) {
    const std::string label = fmt::format("ladder.{}[{}]", name, i);
    const RawRung& raw = (*ladder)[i];
    if (const auto* text = std::get_if<std::string>(&raw)) {
      // Trimmed before named_rung compares it, so ` owner ` still counts as `owner`.
      std::string_view trimmed = base::trim_unicode_space(*text);
      if (trimmed.empty()) return fail("{}: an empty escalation step", label);
      rungs.push_back(detail_agents::named_rung(std::string(trimmed)));
    } else {
      HX_ASSIGN(Rung r, detail_agents::check_full(agents, label, std::get<FullRung>(raw)));
      rungs.push_back(std::move(r));
    }
  }
  // Owner may only sit last: in `[fix, owner]` it has i = 1 and i + 1 equals the size, 2, so it
  // passes. `[owner, fix]` is refused, and so is a second `owner`.
  for (size_t i = 0; i < rungs.size(); ++i)
    if (rungs[i].owner && i + 1 != rungs.size())
      return fail("ladder.{}: `owner` ends the escalation; a step after it never runs", name);
  return std::optional<std::vector<Rung>>(std::move(rungs));
}

std::vector<Rung> ladder_rungs(const Ladders& ladders, LadderKind kind) {
  // Tests whether a ladder was written, not whether it has rungs: a written empty list comes back
  // empty and does not fall to the default.
  if (const auto& written = ladders.of(kind)) return *written;
  std::vector<Rung> out;
  switch (kind) {
    case LadderKind::red:
      for (const char* n : {"fix", "fix", "stalled"}) out.push_back(detail_agents::named_rung(n));
      break;
    case LadderKind::conflict:
      for (const char* n : {"rebase", "rebase"}) out.push_back(detail_agents::named_rung(n));
      break;
    case LadderKind::stale: break;
  }
  return out;
}

}  // namespace halvorix::config
