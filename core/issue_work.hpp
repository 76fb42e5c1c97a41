#pragma once
// Forge issues taken as work for agents: the IssueWork record (the issue's
// identity and text, its links, who holds it and until when, the change that
// resolves it and the attempts made on it) with its JSON form and store key;
// the urgency test and the order in which issue work is listed; and the
// reconciliation of a repo's stored items with the issues the forge lists.
// Pure: the daemon's issues thread and issue operations read and write the
// files and make the forge calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "core/work_item.hpp"

namespace halvorix::core {

// One issue, in the same repo or another.
struct IssueRef {
  std::string repo;
  uint64_t number = 0;
  friend bool operator==(const IssueRef&, const IssueRef&) = default;
};

struct IssueWork {
  std::string repo;  // owner/name
  uint64_t number = 0;
  // What the forge says of the issue.
  std::string title;
  std::string url;
  std::string body;
  std::string author;
  std::vector<std::string> labels;
  uint64_t opened = 0;  // Unix seconds
  std::vector<IssueRef> blocked_by;
  std::vector<IssueRef> blocking;
  // Kept by the daemon.
  uint64_t at = 0;  // when the issue became work
  std::optional<std::string> claimed_by;
  std::optional<uint64_t> claimed_at;
  std::optional<uint64_t> lease;  // seconds: the timeout the claim was made with
  std::optional<uint64_t> change;  // the change that resolves it
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> head;
  std::vector<Attempt> attempts;
  friend bool operator==(const IssueWork&, const IssueWork&) = default;
};

// "{repo}#{number}".
std::string issue_ref_text(const IssueRef& ref);

// ---- order -------------------------------------------------------------------

// A label that is "urgent" or "priority", ignoring the case of A-Z only.
bool is_urgent_label(std::string_view label);
bool has_urgent_label(const IssueWork& item);
// Urgent first, then more issues blocked, earlier opened, repo, number; stable.
void sort_issue_work(std::vector<IssueWork>& items);

// ---- claims ------------------------------------------------------------------

// The later of `claimed_at` and the holder's last call.
uint64_t issue_claim_heard(const IssueWork& item, const std::map<std::string, uint64_t>& last_calls);
// The claim deadline, or `lease` + 600 when that is longer.
uint64_t issue_claim_window(const IssueWork& item, uint64_t claim_deadline);
// Claimed, and the holder heard from within its window.
bool issue_claim_alive(const IssueWork& item, uint64_t now, uint64_t claim_deadline,
                       const std::map<std::string, uint64_t>& last_calls);

// ---- reconciliation ----------------------------------------------------------

struct IssueRefresh {
  std::vector<IssueWork> write;   // new or changed items, in the forge's order
  std::vector<uint64_t> retire;   // numbers no longer open work
};

// `fetched` holds the forge's view of each open issue (repo, number and the
// forge's fields; the daemon's fields are ignored); `stored` the repo's items.
IssueRefresh refresh_issue_work(std::string_view repo, const std::vector<IssueWork>& stored,
                                const std::vector<IssueWork>& fetched, uint64_t now,
                                const std::map<std::string, uint64_t>& last_calls, uint64_t claim_deadline);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::IssueRef> {
  using T = core::IssueRef;
  static constexpr std::string_view name = "IssueLink";
  static constexpr auto keys = KeyList{key("repo", &T::repo, must), key("number", &T::number, must)};
};

template <>
struct Shape<core::IssueWork> {
  using T = core::IssueWork;
  static constexpr std::string_view name = "IssueWork";
  static constexpr auto keys = KeyList{
      key("repo", &T::repo, must),
      key("number", &T::number, must),
      key("title", &T::title, must),
      key("url", &T::url, must),
      key("body", &T::body),
      key("author", &T::author),
      key("labels", &T::labels),
      key("opened", &T::opened, must),
      key("blocked_by", &T::blocked_by, omit_empty),
      key("blocking", &T::blocking, omit_empty),
      key("at", &T::at, must),
      // Written always (null when unclaimed); read as absent when missing.
      key("claimed_by", &T::claimed_by),
      key("claimed_at", &T::claimed_at),
      key("lease", &T::lease, omit_empty),
      key("change", &T::change, omit_empty),
      key("from", &T::from, omit_empty),
      key("to", &T::to, omit_empty),
      key("head", &T::head, omit_empty),
      key("attempts", &T::attempts, omit_empty)};
};

}  // namespace halvorix::base
