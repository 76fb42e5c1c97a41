/*
 * Turns the absence of a work item into a class word, a sentence and a JSON object of facts. The
 * move is looked up in the list the caller passes in, then its state picks the answer; states the
 * chain does not name fall through to the stored dismissal and to the verdict booked for the
 * move's exact head. Verdicts or a dismissal that cannot be read count as absent, so a failed read
 * still ends in an answer.
 */
#include "daemon/service/work/no_work.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/booking/verdict_index.hpp"
#include "daemon/service/judging/work_helpers.hpp"
#include "daemon/service/train/carried_changes.hpp"
#include "daemon/service/work/dismissals.hpp"

namespace halvorix::daemon {

namespace detail_no_work {

// Empty without a reason, so the sentence it is appended to does not end in a bare colon.
std::string why_suffix(const MoveView& m) { return m.why.empty() ? std::string() : ": " + m.why; }

// An absent value becomes JSON null, which a reader can tell from an empty string.
nlohmann::json opt_text(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

}  // namespace detail_no_work

core::NoWorkWhy why_no_work(TenantService& service, std::string_view repo, std::string_view from,
                            const std::vector<MoveView>& moves) {
  using namespace detail_no_work;
  core::NoWorkWhy out;
  auto found = std::find_if(moves.begin(), moves.end(), [&](const MoveView& m) { return m.repo == repo && m.from == from; });
  if (found == moves.end()) {
    out.class_ = "unknown";
    out.why = fmt::format("no open change from {} in {} is known here (closed, merged, or not read from the forge yet)",
                          from, repo);
    // An empty object: this early return skips the `class` key that the other answers get at the
    // end.
    out.details = nlohmann::json::object();
    return out;
  }
  const MoveView& m = *found;
  const seam::TenantStore store = service.tenant_store();
  const std::vector<MoveVerdict> verdicts =
      branch_verdicts(store, repo, from, kAllVerdicts).value_or(std::vector<MoveVerdict>{});
  // Stays null when the move has no head or its head has no verdict; the last branch below then
  // answers `not_judged`.
  const MoveVerdict* judged = nullptr;
  if (m.head)
    for (const MoveVerdict& v : verdicts)
      if (v.head == *m.head) {
        judged = &v;
        break;
      }
  // Takes the front entry as the newest, so it relies on the order in which branch_verdicts lists
  // them.
  const MoveVerdict* newest = verdicts.empty() ? nullptr : &verdicts.front();
  const std::string head = m.head ? short_commit(*m.head) : std::string();
  nlohmann::json details{{"state", m.state},
                         {"head", opt_text(m.head)},
                         {"verdict_head", judged ? nlohmann::json(judged->head) : nlohmann::json()}};
  const std::string& s = m.state;
  // These states answer by themselves and serve as the class word too. A `paused` move with the
  // reason "on hold" reads "it is paused (on hold): nothing to fix".
  if (s == "gone" || s == "draft" || s == "paused" || s == "landed" || s == "opening") {
    out.class_ = s;
    out.why = fmt::format("it is {}{}: nothing to fix", s, m.why.empty() ? std::string() : fmt::format(" ({})", m.why));
  } else if (s == "green") {
    out.class_ = "green";
    out.why = fmt::format("it is green at {}: nothing to fix", head);
  } else if (s == "blocked") {
    out.class_ = "blocked";
    out.why = fmt::format("it is blocked, with no red of its own at {}{}", head, why_suffix(m));
  } else if (s == "conflict") {
    out.class_ = "conflict";
    out.why = fmt::format("its conflict at {} is not handed out{}", head, why_suffix(m));
  } else if (s == "superseded") {
    out.class_ = "superseded";
    std::string note;
    // The moot record is looked up by head, so a move without one gets no cover and no claim
    // command.
    if (m.head)
      if (auto moot = moot_record_for(service, repo, from, *m.head); moot && !moot->by_from.empty()) {
        details["cover"] = moot->by_from;
        note = fmt::format("; its reds are its cover's: `halvorix call claim --repo {} --from {}`", repo, moot->by_from);
      }
    out.why = fmt::format("it is superseded{}{}", why_suffix(m), note);
  } else {
    // Asked before the verdict, so a red whose item was dismissed is not reported as pending. The
    // lookup is by head, so a dismissal at an earlier head does not answer for this one.
    std::optional<core::Dismissed> dismissed;
    if (m.head) dismissed = read_dismissal(store, repo, from, *m.head).value_or(std::nullopt);
    if (dismissed) {
      out.class_ = "dismissed";
      out.why = fmt::format("{} dismissed its item at {}: {}; a new push is a new red", dismissed->by, head,
                            dismissed->reason);
    } else if (judged && judged->green) {
      out.class_ = "green";
      out.why = fmt::format("it is judged green at {}: nothing to fix", head);
    } else if (judged && !judged->items.empty()) {
      out.class_ = "pending";
      out.why = fmt::format("its own red at {} ({}) has no item yet: it is raised on the next pass", head,
                            core::joined(judged->reds, ", "));
    } else if (judged) {
      // What remains is a red verdict that charged the move with no item. All three lists go into
      // the details, even empty ones, while the sentence names only the filled ones, joined by ";
      // ".
      const auto [standing, blocked, infra] = split_blocked_checks(judged->checks);
      details["standing"] = standing;
      details["blocked"] = blocked;
      details["infra"] = infra;
      std::vector<std::string> parts;
      if (!standing.empty()) parts.push_back(fmt::format("standing (red on {} too): {}", judged->to, core::joined(standing, ", ")));
      if (!blocked.empty()) parts.push_back(fmt::format("blocked (a check it needs is red): {}", core::joined(blocked, ", ")));
      if (!infra.empty()) parts.push_back(fmt::format("infra (judged nothing): {}", core::joined(infra, ", ")));
      out.class_ = "not_its_own";
      out.why = fmt::format("its red at {} names no failure of its own, so nothing goes to an agent: {}", head,
                            core::joined(parts, "; "));
    } else {
      // No verdict matches the head. An older red one is mentioned and replaces the null
      // `verdict_head`, which then differs from `head`; an older green one adds nothing.
      std::string note;
      if (newest && !newest->green) {
        details["verdict_head"] = newest->head;
        note = fmt::format("; the newest check result, red on {}, is of an earlier head {}", core::joined(newest->reds, ", "),
                           short_commit(newest->head));
      }
      out.class_ = "not_judged";
      out.why = fmt::format("its head {} is not judged yet ({}{}){}", head, s, why_suffix(m), note);
    }
  }
  details["class"] = out.class_;
  out.details = std::move(details);
  return out;
}

}  // namespace halvorix::daemon
