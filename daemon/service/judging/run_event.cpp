#include "daemon/service/judging/run_event.hpp"

#include <fmt/core.h>

#include "config/branch_queries.hpp"
#include "core/text_helpers.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/triggered_runs.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

Result<EventRunAsked> run_event(TenantService& service, const Repo& repo, std::string_view file,
                                std::string_view event) {
  // 1. The branch file among those the look works on.
  const TargetBranchFiles files = target_branch_files(service, repo);
  const TargetBranchFile* entry = nullptr;
  for (const TargetBranchFile& e : files.entries)
    if (e.file == file) {
      entry = &e;
      break;
    }
  if (!entry) {
    std::vector<std::string> names;
    for (const TargetBranchFile& e : files.entries) names.push_back(e.file);
    const std::string problems =
        files.problems.empty() ? std::string() : fmt::format("; {}", core::joined(files.problems, "; "));
    return fail("no .ci/{}.yaml with `on:` events (the files with events: {}){}", file, core::joined(names, ", "),
                problems);
  }
  // 2. The target's latest commit.
  const std::string& to = entry->parsed.to;
  const std::optional<std::string> at =
      ref_commit(repo_mirror_path(service, repo.repo), fmt::format("refs/heads/{}", to));
  if (!at) return fail("{} has no branch {}", repo.repo, to);
  // 3. The fires, built as the look builds them.
  const config::On on = config::effective_on(entry->parsed);
  std::vector<Fire> fires;
  auto fire = [&](std::string kind, std::string arg) {
    fires.push_back(Fire{entry->file, entry->cfg, to, std::move(kind), std::move(arg), *at});
  };
  if (event == "manual") {
    fire("manual", "");
  } else if (event == "schedule") {
    for (const config::Hook& hook : on.schedule) fire("schedule", hook.cron.value_or(""));
  } else {
    return fail("`{}`: run_event runs `manual` or `schedule` (the others fire on their own)", event);
  }
  // 4. Only those whose event runs a check.
  std::erase_if(fires, [&](const Fire& f) {
    return config::branch_file_for_event(entry->parsed, fire_event(f)).checks.empty();
  });
  if (fires.empty()) return fail("{}: no check runs on `{}`", entry->file, event);
  // 5. Queued; a queue that is not written still runs, but not across a
  // restart.
  EventRunAsked asked;
  for (const Fire& f : fires) asked.queued.push_back(fire_label(f));
  asked.at = *at;
  if (Status queued = queue_fires(service, repo.repo, fires); !queued)
    fmt::print(stderr, "halvorix: {}: the queued run is not kept across a restart: {}\n", repo.repo,
               queued.error().to_string());
  // 6. The next pass, which starts queued fires, comes soon.
  events::mark_repo_due(service, repo.repo, "mark");
  return asked;
}

}  // namespace halvorix::daemon
