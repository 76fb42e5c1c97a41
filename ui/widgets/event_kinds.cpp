/*
 * Keeps one fixed table of event kinds with their sentences and offers two ways to read it: the
 * whole table in order, or the sentence of a single kind. Both read the same array, so a list and
 * a lookup cannot disagree. The table is a compile-time constant, so views into it stay valid for
 * the whole run and reading needs no lock. Its length is written out and must change with the
 * rows: one row too many does not compile, while one too few leaves an empty row at the end, which
 * an empty kind would then match.
 */
#include "ui/widgets/event_kinds.hpp"

#include <array>

namespace halvorix::ui {

namespace detail_event_kinds {

// Every event kind a person may meet, with its sentence, in the order the
// hooks settings list them.
constexpr std::array<EventKind, 80> kEventKinds{{
    {"move.green", "A PR's checks passed."},
    {"move.merged", "A PR was merged into its target branch."},
    {"change.unseen", "A PR is open on the forge but Halvorix has not picked it up in time."},
    {"head.unseen", "A new push has no check result within the expected time."},
    {"move.age", "A PR has been failing or conflicted for a long time."},
    {"stall.move", "A PR has made no progress for longer than normal."},
    {"stall.flow", "Nothing has merged into a branch for longer than normal."},
    {"stall.live", "A merged change has not gone live within the normal time."},
    {"promotion.blocked", "A promotion between branches (dev to qa, qa to main) is held."},
    {"queue.paused", "A repo's merge queue is paused."},
    {"landed.failed", "A step that runs after a merge (a deploy, a release) failed."},
    {"landed.waiting", "A step that runs after a merge is waiting."},
    {"release.failed", "A release did not go out."},
    {"wait.unexplained", "A PR is waiting without saying why (a Halvorix bug)."},
    {"digest.daily", "The daily summary."},
    {"work.stale", "A PR's work item for agents is stale and nobody needs it, but it is still asked for."},
    {"move.red", "A PR's checks failed."},
    {"move.conflict", "A PR no longer merges cleanly into its target branch."},
    {"move.error", "Halvorix could not process a PR."},
    {"target.red", "The target branch itself is failing, so PRs into it wait."},
    {"check.flaky", "A check failed, then passed when it ran again on the same commit."},
    {"conflict.driver_undeclared", "A conflict names a merge driver (in .gitattributes) the repo's file does not declare, so it is left as it is."},
    {"flake.quarantine", "A test that passes and fails at random was quarantined."},
    {"conflict.person", "A merge conflict needs a person to resolve it."},
    {"conflict.stalled", "An attempt to resolve a merge conflict has stalled."},
    {"conflict.regenerate_refused", "A generated file in a conflict could not be regenerated."},
    {"work.item", "A failure or conflict was handed out as a work item to fix."},
    {"work.unclaimed", "A work item has waited with nobody to take it."},
    {"agent.stalled", "An agent working on a fix has stopped making progress."},
    {"agents.none", "Work items are waiting and no agent host is attached."},
    {"ladder.exhausted", "Every escalation step was tried and it still fails: a person takes over."},
    {"escalation", "A failure was escalated to the next step (an agent, then a person)."},
    {"question.asked", "An agent asked the repo's owner a question."},
    {"event.error", "A scheduled or event-triggered run could not start."},
    {"repo.error", "Halvorix could not read a repo or its CI config."},
    {"check.unplaceable", "A check needs something (a tool, a GPU) that no backend has."},
    {"backend.down", "A backend (a machine that runs checks) stopped answering."},
    {"backend.disk", "A backend is running out of disk."},
    {"backend.memory", "A backend is running out of memory."},
    {"backend.none", "No backend is enabled, so no checks can run."},
    {"backend.unisolated", "A backend runs checks as the daemon's own user."},
    {"backend.environment", "A backend is missing a tool or setting a check needs."},
    {"backend.isolation", "A backend cannot isolate checks as configured."},
    {"backend.healed", "A backend that was down is answering again."},
    {"host.outdated", "A machine joined to this install runs an older Halvorix than the daemon."},
    {"decisions.slow", "Halvorix is deciding more slowly than usual, so checks may start later."},
    {"supersede.latency", "Checks a newer push made pointless took too long to stop."},
    {"pass.empty", "Open PRs are waiting and Halvorix made no progress on any."},
    {"brain.champion_changed", "A different model now makes one of Halvorix's decisions (where checks run, how long they take, whether they pass), because it predicted better."},
    {"budget.warn", "Spending is close to the budget."},
    {"budget.exceeded", "Spending passed the budget."},
    {"agents.budget", "Agents' spending reached its budget."},
    {"agents.budget.warn", "Agents' spending is close to its daily budget."},
    {"api.budget", "The forge's API rate limit is running low."},
    {"forge.budget_low", "The forge's API allowance is nearly used up: optional reads yield to critical work."},
    {"forge.spend_growing", "One forge endpoint is being called far more than the work it serves needs."},
    {"waste.biggest", "The biggest source of wasted machine time this period."},
    {"ui.unreachable", "The web UI cannot be reached from where it should be."},
    {"service.down", "The Halvorix service stopped."},
    {"judging.paused", "Judging cannot progress now (an update is swapping in, no backend, or the loop stopped)."},
    {"update.available", "A verified release is waiting for the operator to apply."},
    {"repo.config", "A repo's .ci/repo.yaml is not believed, so the default ladders stand."},
    {"config.drift", "A repo's branch files have two sources that differ."},
    {"watchdog.restart", "The watchdog restarted Halvorix."},
    {"loop.restarted", "Halvorix's main loop was restarted after it stopped making progress."},
    {"stall.loop", "Halvorix's main loop has stopped making progress."},
    {"stall.rung", "An escalation step has run past its time."},
    {"panic", "Halvorix hit an internal error and recovered."},
    {"heal.failed", "Halvorix could not repair something by itself."},
    {"cleanup.failed", "Cleaning up after a check failed."},
    {"canary.failed", "The built-in health probe failed."},
    {"canary.slow", "The built-in health probe was slow."},
    {"update.rolled_back", "An update of Halvorix was rolled back."},
    {"update.unsigned", "An update was refused because it was not signed."},
    {"update.pause", "Updates are paused."},
    {"shadow.stall", "In side-by-side mode, the other CI's results are not being compared."},
    {"log.truncated", "The store ran short of room, so part of a check's log was dropped."},
    {"secret.stale", "A secret has gone unused for longer than ever before: rotate or remove it."},
    {"tls.expiring", "The web UI's certificate expires soon and was not renewed."},
    {"tls.reissued", "The web UI's certificate was issued again."},
}};

}  // namespace detail_event_kinds

// Gives a view of the table itself, without a copy, so the caller has nothing to free and cannot
// change a row through it. The sentences here still end in their full stop, unlike those from
// event_kind_text; a caller that mixes the two must expect "The daily summary." from one and "The
// daily summary" from the other.
std::span<const EventKind> event_kinds() { return detail_event_kinds::kEventKinds; }

// The result points into the table and not into the argument, so the caller may drop the text it
// asked with. For "move.green" it is "A PR's checks passed", ready to stand inside a longer line;
// "Move.green" finds nothing.
std::optional<std::string_view> event_kind_text(std::string_view kind) {
  // Goes through the rows from the top, at most 80 comparisons and no index to keep in step. If a
  // kind were entered twice, the first row would answer and the second would never be reached.
  for (const auto& row : detail_event_kinds::kEventKinds) {
    // The whole kind has to match, because some kinds begin with another one: "agents.budget" must
    // not answer for "agents.budget.warn", nor the other way round.
    if (row.kind != kind) continue;
    // This is a copy of the view, so trimming moves only its own end and the table keeps its full
    // stop. Stops inside a sentence stay, as in ".ci/repo.yaml"; only those at the very end go,
    // however many there are. A text of nothing but stops shrinks to empty and the loop ends
    // there, so no character is taken from an empty view.
    std::string_view text = row.text;
    while (text.ends_with('.')) text.remove_suffix(1);
    return text;
  }
  // An unknown kind gives no value rather than an empty text, so the caller can tell it apart and
  // choose its own wording, such as the bare kind.
  return std::nullopt;
}

}  // namespace halvorix::ui
