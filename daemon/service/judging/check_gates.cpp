/*
 * Decides whether a backend can run a check, and prepares the script and job context for the run.
 * The gate first compares the check's tools with the measured environment, then asks the backend
 * about commands it has no answer for, and turns anything missing into a waiting error. Answers
 * and PATHs gather in the caller's GateContext, so passing the same context to each gate of a
 * judgement saves lookups. Waiting errors carry two texts, and for the platform's own compute the
 * shown one uses a label in place of the backend's name.
 */
#include "daemon/service/judging/check_gates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/branch_queries.hpp"
#include "core/engine_stamp.hpp"
#include "core/error_records.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "exec/compute_backend.hpp"
#include "exec/container_script.hpp"
#include "exec/run_findings.hpp"

namespace halvorix::daemon {

namespace detail_check_gates {

std::string label_of(std::string_view backend) {
  return is_own_compute_name(backend) ? std::string(kOwnComputeLabel) : std::string(backend);
}

Error waiting(std::string_view backend, std::string why, std::string shown) {
  core::Waiting w;
  // Set before `why` is moved from on the next line. For other backends the `shown` argument is
  // dropped and both texts are the same.
  w.shown = is_own_compute_name(backend) ? std::move(shown) : why;
  w.why = std::move(why);
  return core::error_from(std::move(w));
}

void add_once(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace detail_check_gates

std::vector<std::string> missing_tools(const GateContext& ctx, const GatedCheck& check) {
  std::vector<std::string> out;
  for (const std::string& t : check.tools)
    if (!ctx.environment_tools.contains(t)) detail_check_gates::add_once(out, t);
  return out;
}

// Writes to `ctx` as it goes: lookup answers and the reported PATH are stored per backend. An
// answer lasts as long as the context, so a command found missing is not asked about again there.
Status environment_gate(GateContext& ctx, const GatedCheck& check, std::string_view backend) {
  using namespace detail_check_gates;
  const std::string name(backend);
  const std::vector<std::string> tools_missing = missing_tools(ctx, check);

  // 1. The measured environment lacks one of the check's tools.
  if (ctx.environment_measured && !tools_missing.empty()) {
    const std::string tools = fmt::format("{}", fmt::join(tools_missing, ", "));
    const char* form =
        "environment: {} not found on backend {} for these inputs; it runs again on a new head, a changed config or "
        "another environment (check {})";
    return fail(waiting(backend, fmt::format(fmt::runtime(form), tools, backend, check.name),
                        fmt::format(fmt::runtime(form), tools, label_of(backend), check.name)));
  }

  // 2. Ask the backend about what is not known yet: on the first gate every
  // command of the judgement, then this check's commands and tools.
  std::map<std::string, bool>& known = ctx.known[name];
  std::vector<std::string> ask;
  // For example, if the judgement's commands are cargo and git, the first gate asks about both. A
  // later check that needs git and jq then asks about jq alone.
  if (known.empty()) ask = ctx.all_commands;
  ask.insert(ask.end(), check.commands.begin(), check.commands.end());
  // Reached with tools missing only when the environment was not measured; the tools are then
  // looked up like commands.
  ask.insert(ask.end(), tools_missing.begin(), tools_missing.end());
  std::erase_if(ask, [&](const std::string& c) { return known.contains(c); });
  // `unique` drops only neighbouring duplicates, so the list has to be sorted first.
  std::stable_sort(ask.begin(), ask.end());
  ask.erase(std::unique(ask.begin(), ask.end()), ask.end());
  if (!ask.empty()) {
    if (!ctx.lookup) return fail("no way to look commands up on {}", backend);
    // When the lookup fails nothing is recorded, so on a backend without earlier answers the next
    // gate asks for the full list again.
    HX_ASSIGN(exec::CommandLookup found, ctx.lookup(backend, ask));
    if (found.path) ctx.paths[name] = *found.path;
    for (const std::string& c : ask)
      known[c] = std::find(found.missing.begin(), found.missing.end(), c) == found.missing.end();
  }

  // 3. The check's own missing commands.
  std::vector<std::string> own = check.commands;
  own.insert(own.end(), tools_missing.begin(), tools_missing.end());
  std::vector<std::string> missing;
  // Goes over this check's own needs only. A command that just another check of the judgement
  // lacks does not hold this one back.
  for (const std::string& c : own) {
    auto it = known.find(c);
    if (it != known.end() && !it->second) add_once(missing, c);
  }
  if (missing.empty()) return ok();

  // 4. Wait until the backend has them.
  const std::string path = ctx.paths.contains(name) ? ctx.paths[name] : std::string();
  const std::string note = exec::missing_tool_note(missing, backend, path).value_or("");
  return fail(waiting(backend, fmt::format("{} (check {})", note, check.name),
                      fmt::format("environment: {} not found on {} (check {}); it runs once it is there",
                                  fmt::join(missing, ", "), label_of(backend), check.name)));
}

std::string check_script_text(const config::Check& check, std::string_view prefix, std::string_view command,
                              const std::map<std::string, std::string>& env) {
  // Joined with nothing in between, so the prefix must bring its own separator.
  std::string joined = std::string(prefix) + std::string(command);
  if (check.image) return exec::container_script(*check.image, joined, env);
  return joined;
}

Result<CheckJobContext> build_job_context(const JudgementRun& run, const config::BranchFile& file,
                                          std::string_view name, std::string_view result_key,
                                          const std::vector<std::string>& tools, std::string_view commit,
                                          uint64_t start, bool pass_on) {
  auto entry = run.backends.find(run.backend);
  // Both names are looked up before any field is filled, so the later uses of `entry` and `check`
  // are valid.
  if (entry == run.backends.end())
    return fail("the job context of {} names backend {}, which the judgement does not hold", name, run.backend);
  auto check = file.checks.find(std::string(name));
  if (check == file.checks.end()) return fail("the branch file has no check {}", name);
  const exec::BackendProfile profile = exec::backend_profile(run.backend, entry->second);
  CheckJobContext c;
  c.tenant = run.tenant;
  c.repo = run.repo;
  c.move = run.move;
  c.config = run.config;
  c.check = std::string(name);
  c.key = std::string(result_key);
  c.commit = std::string(commit);
  c.head = run.head;
  c.backend = run.backend;
  c.engine = std::string(core::kProgramVersion);
  c.tools = tools;
  c.capabilities = config::check_capabilities(file, name);
  c.check_capabilities = !c.capabilities.empty();
  c.requires_ = check->second.requires_;
  // The tools join the declared requirements without repeats: `requires` of jq with tools jq and
  // node gives jq, node.
  for (const std::string& t : tools) detail_check_gates::add_once(c.requires_, t);
  c.cargo_aliases = run.cargo_aliases;
  // A plain text search in the check's run text, so the word counts wherever it stands there.
  c.nextest = check->second.run.find("nextest") != std::string::npos;
  c.price_per_minute = profile.price_per_min_micros;
  c.min_billed_secs = profile.min_billed_secs;
  c.size = usage_size_class(profile.size_class);
  c.backend_owner = is_own_compute_name(run.backend) ? core::BackendOwner::platform : core::BackendOwner::tenant;
  c.placed = run.placed;
  c.picker = run.picker;
  c.started = start;
  c.pass_on = pass_on;
  return c;
}

}  // namespace halvorix::daemon
