/*
 * Maps issue items and the ask texts of branches to keys in the tenant's store, and reads, lists,
 * writes and removes the records there. Single-record calls build their key through issue_work_key
 * or ask_text_key, so a writer and a reader with the same arguments meet at the same file. Listing
 * goes by folder instead and hands the result to issue_work_in together with the repo.
 */
#include "daemon/service/work/issue_store.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "daemon/service/work/work_filters.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string issue_work_key(std::string_view repo, uint64_t number) {
  return fmt::format("issue-work/{}/{}.json", store::repo_record_dir(repo), number);
}

Status write_issue_work(const seam::TenantStore& store, const core::IssueWork& item) {
  return store::write_record_pretty(store, issue_work_key(item.repo, item.number), item);
}

Result<std::optional<core::IssueWork>> read_issue_work(const seam::TenantStore& store, std::string_view repo,
                                                       uint64_t number) {
  return store::read_record<core::IssueWork>(store, issue_work_key(repo, number));
}

Result<std::vector<core::IssueWork>> list_issue_work(const seam::TenantStore& store,
                                                     std::optional<std::string_view> repo) {
  // The folder must be built as in issue_work_key, through repo_record_dir, or items written there
  // would not be listed. Without a repo the parent folder takes in the items of all repos.
  const std::string dir = repo ? fmt::format("issue-work/{}/", store::repo_record_dir(*repo)) : "issue-work/";
  HX_ASSIGN(auto listed, store::list_records<core::IssueWork>(store, dir));
  std::vector<core::IssueWork> out;
  out.reserve(listed.size());
  for (auto& [key, item] : listed) out.push_back(std::move(item));
  return issue_work_in(std::move(out), repo);
}

Status remove_issue_work(const seam::TenantStore& store, std::string_view repo, uint64_t number) {
  return store::close_record(store, issue_work_key(repo, number));
}

std::optional<AskText> optional_title_body(const std::optional<std::string>& title,
                                           const std::optional<std::string>& body) {
  // Absent and blank come out alike: a title of two spaces with the body " Fix it " gives no title
  // and the body "Fix it".
  const auto words = [](const std::optional<std::string>& given) -> std::optional<std::string> {
    if (!given) return std::nullopt;
    const std::string_view trimmed = base::trim_unicode_space(*given);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  AskText text{words(title), words(body)};
  if (!text.title && !text.body) return std::nullopt;
  return text;
}

std::string ask_text_key(std::string_view repo, std::string_view branch) {
  // A branch name may contain "/", as in "fix/login"; unescaped it would add a folder level to the
  // key.
  return fmt::format("ask-text/{}/{}.json", store::repo_record_dir(repo), store::escape_name(branch));
}

Status write_ask_text(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                      const std::optional<AskText>& text) {
  const std::string key = ask_text_key(repo, branch);
  // None is an instruction to clear: words stored earlier for the branch are removed rather than
  // left to stand.
  if (!text) return seam::store_remove(store, key);
  return store::write_record_compact(store, key, *text);
}

Result<std::optional<AskText>> read_ask_text(const seam::TenantStore& store, std::string_view repo,
                                             std::string_view branch) {
  return store::read_record<AskText>(store, ask_text_key(repo, branch));
}

}  // namespace halvorix::daemon
