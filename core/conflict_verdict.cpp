/*
 * Walks a fixed ladder of tests over one conflict case, where the first match decides: a fork,
 * source files, then the state of the mechanical attempt. Where rules cannot finish the job,
 * escalate words the verdict from the agent's state instead. The actions in the verdict are
 * requests to the caller; none is carried out here. The order of the tests is part of the
 * behaviour, since later ones rely on earlier ones having returned.
 */
#include "core/conflict_verdict.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text_helpers.hpp"

namespace halvorix::core {

std::string short_commit(const std::string& id) { return id.size() <= 7 ? id : id.substr(0, 7); }

// The name is quoted, never made possessive: a login reads as one ("me",
// "ci-bot") whatever its word.
std::string agent_presence_text(const AgentPresence& presence) {
  if (presence.away_since) return fmt::format("the agent of `{}` away since {}", presence.name, *presence.away_since);
  return fmt::format("no agent of `{}` ever attached", presence.name);
}

namespace detail_conflict_verdict {

// Words a conflict that the mechanical route did not carry through. `shown` holds the files to
// name and `reason` goes into the detail text. With `source_case` set, `shown` is the source
// files, which changes the status line and adds the remaining files to the list. The result is
// red, except for a pushed resolution, which returns early as pending.
ConflictVerdict escalate(const ConflictCase& c, const std::string& reason, const std::vector<std::string>& shown,
                         bool source_case) {
  ConflictVerdict v;
  const std::string tip = short_commit(c.tip);
  const std::string work = fmt::format("{}@{}", c.branch, short_commit(c.head));
  std::string list = joined(shown, ", ");
  if (source_case) {
    // The files of the case that are not in `shown` are those a rule may still settle. With files
    // a, b, c and source file b, the list becomes "b (and the mechanical a, c, settled by rule
    // once these are fixed)".
    std::vector<std::string> mechanical;
    for (const std::string& f : c.files)
      if (std::find(shown.begin(), shown.end(), f) == shown.end()) mechanical.push_back(f);
    if (!mechanical.empty())
      list = fmt::format("{} (and the mechanical {}, settled by rule once these are fixed)", list,
                         joined(mechanical, ", "));
  }
  // Work is asked for from the no-work state alone, so work that is open, claimed, pushed or
  // exhausted is not raised a second time. A fork's conflict raises none.
  if (std::holds_alternative<AgentNoWork>(c.agent_state) && !c.fork)
    v.actions.push_back({ConflictActionKind::RaiseWork, {}});

  std::string prefix;
  bool person = false;
  // Shared by the paths that end with a person: agents switched off, or attempts used up. It
  // writes prefix, detail and the person flag by reference. Exhausted with 3 attempts reads "3
  // agent attempts did not resolve it"; the other states say that no agent takes the work.
  auto person_verdict = [&] {
    person = true;
    const auto* ex = std::get_if<AgentExhausted>(&c.agent_state);
    const std::string no_agent =
        ex ? fmt::format("{} agent attempts did not resolve it", ex->attempts) : "no agent takes this repo's work";
    prefix = fmt::format("conflict with {}: needs a person (merge {} in, resolve, push) \u2014 ", c.target, c.target);
    v.detail = fmt::format("conflicts with {} ({}) in {}: {}; {}. A person must merge {} into {}, resolve {}, and push",
                           c.target, tip, list, reason, no_agent, c.target, c.branch, list);
  };
  // No work yet and open work read alike: nobody has claimed it. The order matters, since `handed`
  // is tested before `agent`, and `agent` is dereferenced in the last branch after the test that
  // it is set.
  if (std::holds_alternative<AgentNoWork>(c.agent_state) || std::holds_alternative<AgentOpen>(c.agent_state)) {
    if (!c.agents_on) {
      person_verdict();
    } else if (c.handed) {
      prefix = fmt::format("conflict with {}: handed to an agent (work {}) \u2014 ", c.target, work);
      v.detail = fmt::format("conflicts with {} ({}) in {}: {}; handed to an agent as work {}", c.target, tip, list,
                             reason, work);
    } else if (!c.agent) {
      prefix = fmt::format("conflict with {}: waiting for an agent (none attached) \u2014 ", c.target);
      v.detail = fmt::format("conflicts with {} ({}) in {}: {}; waiting for an agent: none attached (work {})",
                             c.target, tip, list, reason, work);
    } else {
      prefix = fmt::format("conflict with {}: waiting for the agent of `{}` (none attached) \u2014 ", c.target,
                           c.agent->name);
      v.detail = fmt::format("conflicts with {} ({}) in {}: {}; waiting for an agent: none attached ({}; work {})",
                             c.target, tip, list, reason, agent_presence_text(*c.agent), work);
    }
  } else if (const auto* claimed = std::get_if<AgentClaimed>(&c.agent_state)) {
    if (c.agents_on) {
      prefix = fmt::format("conflict with {}: agent {} resolving \u2014 ", c.target, claimed->agent);
      v.detail = fmt::format("conflicts with {} ({}) in {}: {}; agent {} is resolving it (work {})", c.target, tip,
                             list, reason, claimed->agent, work);
    } else {
      person_verdict();
    }
  } else if (std::holds_alternative<AgentPushed>(c.agent_state)) {
    // Leaves before the red state and the person flag are set below: a resolution exists, so the
    // verdict waits for its test as pending. This holds even when agents are switched off.
    v.status = join_within_plain(fmt::format("conflict with {}: an agent pushed a resolution \u2014 ", c.target), shown, 140);
    v.detail = fmt::format("conflicts with {} in {}: an agent pushed a resolution, tested once its head is seen",
                           c.target, list);
    v.state = StatusState::pending;
    return v;
  } else {
    // Exhausted is the one state left, and it needs a person whether or not agents are on.
    person_verdict();
  }
  v.needs_person = person;
  v.state = StatusState::red;
  // A source conflict's status leaves out the prefix, so the agent's state then shows in the
  // detail text alone.
  v.status = source_case ? join_within("source conflict in ", shown, ": needs a fix", 140)
                         : join_within_plain(prefix, shown, 140);
  return v;
}

}  // namespace detail_conflict_verdict

ConflictVerdict describe_conflict(const ConflictCase& c) {
  using detail_conflict_verdict::escalate;
  const std::string tip = short_commit(c.tip);
  // Tested first, so that a fork never reaches the Push action below, even when its mechanical
  // attempt settled.
  if (c.fork) return escalate(c, "a fork's branch is never pushed", c.files, false);
  // Comes before the mechanical outcome: while one file needs a hand fix, no auto-merge is asked
  // for and no settled commit is pushed.
  if (!c.source_files.empty())
    return escalate(c, "source code conflicts in files no rule settles", c.source_files, true);
  if (std::holds_alternative<MechNotTried>(c.mechanical) || std::holds_alternative<MechRunning>(c.mechanical)) {
    ConflictVerdict v;
    // A running attempt gets the same text but no action, so asking again meanwhile does not start
    // a second one.
    if (std::holds_alternative<MechNotTried>(c.mechanical)) v.actions.push_back({ConflictActionKind::AutoMerge, {}});
    v.status = join_within_plain("auto-merging ", c.files, 140);
    v.detail = fmt::format(
        "conflicts with {} ({}) only in files a rule may settle ({}): auto-merging them by their language's rules",
        c.target, tip, joined(c.files, ", "));
    return v;
  }
  if (const auto* settled = std::get_if<MechSettled>(&c.mechanical)) {
    const std::string short_settled = short_commit(settled->commit);
    const std::string files = joined(settled->files, ", ");
    const std::string explanation = fmt::format("conflicts with {} ({}) only where a rule settles it ({}): settled in commit {}",
                                                c.target, tip, files, short_settled);
    ConflictVerdict v;
    // Nothing is pushed to the branch in this mode, so the worker, the push error and the push
    // permission below do not matter and are not looked at.
    if (c.test_off_branch) {
      v.status = join_within_plain(fmt::format("conflict with {}: settled; testing the merge on Halvorix's ref \u2014 ", c.target),
                             c.files, 140);
      v.detail = fmt::format("{}, tested as the merge on Halvorix's own ref and merged from there: {} is untouched",
                             explanation, c.branch);
      return v;
    }
    if (c.worker) {
      v.actions.push_back({ConflictActionKind::Hold, {}});
      v.status = join_within_plain(
          fmt::format("conflict with {}: settled; held while {} works on the branch \u2014 ", c.target, *c.worker),
          c.files, 140);
      v.detail = fmt::format(
          "{}; not pushed: {} is working on {}, and Halvorix never writes to a branch someone is working on. Merging {} "
          "in is part of that work item",
          explanation, *c.worker, c.branch, c.target);
      return v;
    }
    // The attempt still counts as settled after a refused push, so without this return the same
    // push would be asked for again.
    if (c.push_error)
      return escalate(c, fmt::format("resolved mechanically, but the push to {} was refused: {}", c.branch, *c.push_error),
                      c.files, false);
    if (!c.push_allowed)
      return escalate(c, "resolved mechanically, but this repo does not let Halvorix push to change branches", c.files,
                      false);
    // The action carries the full commit id; the 7-character form is for the texts.
    v.actions.push_back({ConflictActionKind::Push, settled->commit});
    v.status = join_within_plain(fmt::format("conflict with {}: resolved, pushing {} \u2014 ", c.target, short_settled),
                                 c.files, 140);
    const std::string resolved = fmt::format("conflicts with {} ({}) only where a rule settles it ({}): resolved in commit {}",
                                             c.target, tip, files, short_settled);
    v.detail = fmt::format("{}; Halvorix merges {} into your branch {} at {}: pull before pushing. It gets the full checks next",
                           resolved, c.target, c.branch, short_settled);
    return v;
  }
  // An empty list of unsettled files falls back to all conflicted files, so the text still names
  // where the conflict is.
  if (const auto* unsettled = std::get_if<MechUnsettled>(&c.mechanical))
    return escalate(c, "no rule settles these files", unsettled->files.empty() ? c.files : unsettled->files, false);
  // The other four outcomes have returned by now. A new alternative in the variant needs its own
  // branch above, or std::get throws here.
  const auto& failed = std::get<MechFailed>(c.mechanical);
  return escalate(c, fmt::format("the mechanical attempt failed: {}", failed.error), c.files, false);
}

}  // namespace halvorix::core
