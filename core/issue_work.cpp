/*
 * Orders issue work, decides whether a claim on it still holds, and compares a repo's stored items
 * with the issues just fetched. The claim test takes the last sign of the holder, measures the
 * silence since then and holds it against a window that a long lease widens. The refresh relies on
 * that test: a stored item missing from the fetched list is retired only when it has no change and
 * no living claim.
 */
#include "core/issue_work.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

#include <fmt/core.h>

#include "base/text.hpp"
#include "core/value_order.hpp"

namespace halvorix::core {

std::string issue_ref_text(const IssueRef& ref) { return fmt::format("{}#{}", ref.repo, ref.number); }

bool is_urgent_label(std::string_view label) {
  return base::ascii_iequals(label, "urgent") || base::ascii_iequals(label, "priority");
}

bool has_urgent_label(const IssueWork& item) {
  return std::ranges::any_of(item.labels, [](const std::string& l) { return is_urgent_label(l); });
}

void sort_issue_work(std::vector<IssueWork>& items) {
  sort_in_value_order(items, [](const IssueWork& w) {
    return ValueKey{has_urgent_label(w), w.blocking.size(), w.opened, w.repo, w.number, {}, 0};
  });
}

uint64_t issue_claim_heard(const IssueWork& item, const std::map<std::string, uint64_t>& last_calls) {
  // A missing claim time counts as 0, and a holder without an entry in `last_calls` leaves the
  // claim time standing.
  uint64_t heard = item.claimed_at.value_or(0);
  if (item.claimed_by)
    if (auto it = last_calls.find(*item.claimed_by); it != last_calls.end()) heard = std::max(heard, it->second);
  return heard;
}

uint64_t issue_claim_window(const IssueWork& item, uint64_t claim_deadline) {
  // With a deadline of 900, a lease of 1200 gives a window of 1800, while a lease of 100 leaves it
  // at 900.
  return item.lease ? std::max(claim_deadline, *item.lease + 600) : claim_deadline;
}

bool issue_claim_alive(const IssueWork& item, uint64_t now, uint64_t claim_deadline,
                       const std::map<std::string, uint64_t>& last_calls) {
  if (!item.claimed_by) return false;
  const uint64_t heard = issue_claim_heard(item, last_calls);
  // A sign later than `now` counts as no silence; the unsigned subtraction would wrap to a huge
  // number and end the claim.
  const uint64_t silence = now > heard ? now - heard : 0;
  return silence <= issue_claim_window(item, claim_deadline);
}

IssueRefresh refresh_issue_work(std::string_view repo, const std::vector<IssueWork>& stored,
                                const std::vector<IssueWork>& fetched, uint64_t now,
                                const std::map<std::string, uint64_t>& last_calls, uint64_t claim_deadline) {
  IssueRefresh out;
  std::set<uint64_t> listed;
  for (const IssueWork& f : fetched) {
    listed.insert(f.number);
    const auto old = std::ranges::find_if(stored, [&](const IssueWork& s) { return s.number == f.number; });
    IssueWork built;
    if (old != stored.end()) {
      // Starting from the stored copy carries over the claim, the change and the attempts, because
      // the lines below overwrite just the forge's fields.
      built = *old;
    } else {
      built.at = now;
    }
    built.repo = std::string(repo);
    built.number = f.number;
    built.title = f.title;
    built.url = f.url;
    built.body = f.body;
    built.author = f.author;
    built.labels = f.labels;
    built.opened = f.opened;
    built.blocked_by = f.blocked_by;
    built.blocking = f.blocking;
    if (old != stored.end() && *old == built) continue;
    out.write.push_back(std::move(built));
  }
  for (const IssueWork& s : stored) {
    if (listed.contains(s.number)) continue;
    if (s.change) continue;
    if (issue_claim_alive(s, now, claim_deadline, last_calls)) continue;
    out.retire.push_back(s.number);
  }
  return out;
}

}  // namespace halvorix::core
