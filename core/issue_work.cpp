#include "core/issue_work.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

#include <fmt/core.h>

#include "base/text.hpp"

namespace halvorix::core {

namespace detail_issue_work {

// urgent, issues blocked, opened, repo, number, place in the list.
struct OrderKey {
  bool urgent = false;
  size_t blocking = 0;
  uint64_t opened = 0;
  std::string repo;
  uint64_t number = 0;
  size_t place = 0;
};

bool key_before(const OrderKey& a, const OrderKey& b) {
  if (a.urgent != b.urgent) return a.urgent;
  if (a.blocking != b.blocking) return a.blocking > b.blocking;
  return std::tie(a.opened, a.repo, a.number, a.place) < std::tie(b.opened, b.repo, b.number, b.place);
}

constexpr size_t insertion_sort_limit = 20;

}  // namespace detail_issue_work

std::string issue_ref_text(const IssueRef& ref) { return fmt::format("{}#{}", ref.repo, ref.number); }

bool is_urgent_label(std::string_view label) {
  return base::ascii_iequals(label, "urgent") || base::ascii_iequals(label, "priority");
}

bool has_urgent_label(const IssueWork& item) {
  return std::ranges::any_of(item.labels, [](const std::string& l) { return is_urgent_label(l); });
}

void sort_issue_work(std::vector<IssueWork>& items) {
  namespace d = detail_issue_work;
  if (items.size() < 2) return;
  std::vector<d::OrderKey> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    keys.push_back(d::OrderKey{has_urgent_label(items[i]), items[i].blocking.size(), items[i].opened, items[i].repo,
                               items[i].number, i});
  if (keys.size() <= d::insertion_sort_limit) {
    for (size_t i = 1; i < keys.size(); ++i)
      for (size_t j = i; j > 0 && d::key_before(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
  } else {
    std::sort(keys.begin(), keys.end(), d::key_before);  // the place makes every key distinct
  }
  // Follow the permutation's cycles: place i takes the record from keys[i].place.
  std::vector<bool> done(items.size(), false);
  for (size_t start = 0; start < items.size(); ++start) {
    if (done[start]) continue;
    IssueWork held = std::move(items[start]);
    size_t at = start;
    for (;;) {
      done[at] = true;
      const size_t source = keys[at].place;
      if (source == start) {
        items[at] = std::move(held);
        break;
      }
      items[at] = std::move(items[source]);
      at = source;
    }
  }
}

uint64_t issue_claim_heard(const IssueWork& item, const std::map<std::string, uint64_t>& last_calls) {
  uint64_t heard = item.claimed_at.value_or(0);
  if (item.claimed_by)
    if (auto it = last_calls.find(*item.claimed_by); it != last_calls.end()) heard = std::max(heard, it->second);
  return heard;
}

uint64_t issue_claim_window(const IssueWork& item, uint64_t claim_deadline) {
  return item.lease ? std::max(claim_deadline, *item.lease + 600) : claim_deadline;
}

bool issue_claim_alive(const IssueWork& item, uint64_t now, uint64_t claim_deadline,
                       const std::map<std::string, uint64_t>& last_calls) {
  if (!item.claimed_by) return false;
  const uint64_t heard = issue_claim_heard(item, last_calls);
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
