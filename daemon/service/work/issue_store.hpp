#pragma once
// The tenant's stored issue work (`issue-work/{repo}/{number}.json`, one
// forge issue taken as work each) and the ask texts of branches declared done
// (`ask-text/{repo}/{branch}.json`, the words a branch's change is opened
// with). No lock: each write replaces the whole file. Callers that read,
// change and write an issue item hold the open-work lock (level 300).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/issue_work.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// "issue-work/{repo dir}/{number}.json".
std::string issue_work_key(std::string_view repo, uint64_t number);

Status write_issue_work(const seam::TenantStore& store, const core::IssueWork& item);
// None when the file is absent; "{key} does not read" when it does not parse.
Result<std::optional<core::IssueWork>> read_issue_work(const seam::TenantStore& store, std::string_view repo,
                                                       uint64_t number);
// Every item of the tenant in key order, or only the repo's (its own folder
// listed). A tombstone is removed as it is met; a file that does not read is
// reported once and skipped.
Result<std::vector<core::IssueWork>> list_issue_work(const seam::TenantStore& store,
                                                     std::optional<std::string_view> repo = std::nullopt);
// Removes the file; when removal fails, writes the tombstone "null".
Status remove_issue_work(const seam::TenantStore& store, std::string_view repo, uint64_t number);

// The words an agent gave when it declared a branch done.
struct AskText {
  std::optional<std::string> title;
  std::optional<std::string> body;
  friend bool operator==(const AskText&, const AskText&) = default;
};

// The words of the optional `title` and `body` arguments, each trimmed and
// none when blank; none when both are.
std::optional<AskText> optional_title_body(const std::optional<std::string>& title,
                                           const std::optional<std::string>& body);

// "ask-text/{repo dir}/{escaped branch}.json".
std::string ask_text_key(std::string_view repo, std::string_view branch);
// With a text, writes it (compact JSON); with none, removes the file (a
// missing file is no error).
Status write_ask_text(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                      const std::optional<AskText>& text);
Result<std::optional<AskText>> read_ask_text(const seam::TenantStore& store, std::string_view repo,
                                             std::string_view branch);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::AskText> {
  using T = daemon::AskText;
  static constexpr std::string_view name = "AskText";
  static constexpr auto keys = KeyList{key("title", &T::title, omit_empty), key("body", &T::body, omit_empty)};
};

}  // namespace halvorix::base
