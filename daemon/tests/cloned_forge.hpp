/*
 * Wraps another forge::Forge and forwards REST calls to it, replacing two things: the clone
 * address of chosen repos and, on request, the listing of open changes. A repo given an address
 * through set_url gets that address from clone_url, while other repos fall through to the wrapped
 * client. Setting hold_listings makes list_open_changes fail with a held error before the wrapped
 * client is reached. The address map has its own mutex and the flag is atomic, so a test can
 * change either while other threads use the object.
 */
#pragma once
// The GitHub client with clone addresses of our own: REST calls go to the
// client (the fake GitHub in tests and benchmarks), git goes to the address
// set for the repo (a bare repository over file://).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "forge/forge.hpp"
#include "seam/held.hpp"

namespace halvorix::daemon::cloned_forge {

// The GitHub client with clone addresses of our own.
class ClonedForge final : public forge::Forge {
 public:
  // inner must not be null, because the forwarding methods dereference it without a check.
  explicit ClonedForge(std::shared_ptr<forge::Forge> inner) : inner_(std::move(inner)) {}
  // While set, listing the open changes is held back by the forge budget.
  std::atomic<bool> hold_listings{false};
  // Setting a repo again overwrites its address. Keys are compared exactly, so "a/b" and "A/b" are
  // separate entries.
  void set_url(const std::string& repo, const std::string& url) {
    std::lock_guard lock(mu_);
    urls_[repo] = url;
  }
  // The result is a copy made while the lock is held, so a later set_url can't change it under the
  // caller. On a miss the wrapped client is asked with mu_ still locked; it must not call back
  // into this object's clone_url or set_url, since std::mutex is not recursive.
  std::string clone_url(std::string_view repo) const override {
    std::lock_guard lock(mu_);
    // The map's default ordering has no lookup by string_view, hence the temporary std::string.
    auto it = urls_.find(std::string(repo));
    return it == urls_.end() ? inner_->clone_url(repo) : it->second;
  }

  using Str = std::string_view;
  // From here on, results and errors of the wrapped client pass through unchanged. A virtual
  // method with a default body in Forge that isn't forwarded here would run that default instead
  // of the wrapped client's version.
  forge::ForgeInfo describe() const override { return inner_->describe(); }
  Result<std::vector<forge::ForgeChange>> open_changes_with_statuses(Str r) override {
    return inner_->open_changes_with_statuses(r);
  }
  Result<forge::ForgeChange> open_change(Str r, Str h, Str b, Str t, Str body) override {
    return inner_->open_change(r, h, b, t, body);
  }
  Status set_status(Str r, Str sha, forge::StatusState s, Str d, const std::optional<std::string>& l) override {
    return inner_->set_status(r, sha, s, d, l);
  }
  Result<bool> approvals(Str r, uint64_t n) override { return inner_->approvals(r, n); }
  Status merge_change(Str r, const forge::ForgeChange& c, Str sha, std::optional<forge::MergeMethod> m) override {
    return inner_->merge_change(r, c, sha, m);
  }
  Status comment(Str r, uint64_t n, Str t) override { return inner_->comment(r, n, t); }
  Status set_label(Str r, uint64_t n, Str l, bool on) override { return inner_->set_label(r, n, l, on); }
  Result<bool> close_change(Str r, uint64_t n, Str c) override { return inner_->close_change(r, n, c); }
  Result<std::optional<std::string>> branch_tip(Str r, Str b) override { return inner_->branch_tip(r, b); }
  Result<std::optional<std::string>> read_file(Str r, Str ref, Str p) override { return inner_->read_file(r, ref, p); }
  // Five neighbouring arguments share one type, so a swapped pair would still compile; keep the
  // order the same on both sides.
  Result<std::string> write_file(Str r, Str b, Str p, Str c, Str m) override { return inner_->write_file(r, b, p, c, m); }
  Result<std::optional<std::string>> update_branch(Str r, Str b, Str s) override {
    return inner_->update_branch(r, b, s);
  }
  Status edit_change(Str r, uint64_t n, Str b) override { return inner_->edit_change(r, n, b); }
  Result<forge::TargetRules> branch_rules(Str r, Str b) override { return inner_->branch_rules(r, b); }
  std::optional<forge::TargetRules> rules_text(Str t) const override { return inner_->rules_text(t); }
  Result<std::vector<forge::MergeMethod>> merge_methods(Str r) override { return inner_->merge_methods(r); }
  Result<std::optional<forge::ForgeEvent>> parse_webhook(const forge::DeliveryHeaders& h, Str b, Str s) override {
    return inner_->parse_webhook(h, b, s);
  }
  Result<std::string> me() override { return inner_->me(); }
  Result<std::optional<uint64_t>> user(Str l) override { return inner_->user(l); }
  std::optional<std::pair<std::string, std::string>> delivery_headers(const forge::DeliveryHeaders& h) const override {
    return inner_->delivery_headers(h);
  }
  double pace_factor() override { return inner_->pace_factor(); }
  // Reports the wrapped client's cooldown alone: hold_listings doesn't show up here, even while
  // listings fail as held.
  std::optional<forge::ForgeDuration> cooldown_left() override { return inner_->cooldown_left(); }
  std::vector<std::string> hook_events() const override { return inner_->hook_events(); }
  Result<std::optional<std::vector<forge::ForgeHook>>> list_hooks(Str r) override { return inner_->list_hooks(r); }
  Result<std::optional<forge::RepoPermissions>> permissions(Str r) override { return inner_->permissions(r); }
  Result<std::string> put_hook(Str r, const std::optional<std::string>& id, Str u, Str s) override {
    return inner_->put_hook(r, id, u, s);
  }
  Status delete_hook(Str r, Str id) override { return inner_->delete_hook(r, id); }
  Result<std::vector<forge::ForgeChange>> list_open_changes(Str r) override {
    // The flag is read afresh on each call, so clearing it lets the next listing through, while a
    // call already past this check carries on. open_changes_with_statuses doesn't look at the flag
    // and still forwards.
    if (hold_listings) return fail(seam::held_error(seam::Held{std::nullopt, "test", "the listing is held"}));
    return inner_->list_open_changes(r);
  }
  Result<std::optional<forge::ForgeChange>> find_closed_change(Str r, Str h) override {
    return inner_->find_closed_change(r, h);
  }
  Result<std::vector<forge::OpenIssue>> open_issues(Str r, const std::optional<std::string>& l) override {
    return inner_->open_issues(r, l);
  }
  Result<std::vector<forge::IssueComment>> issue_comments(Str r, uint64_t n) override {
    return inner_->issue_comments(r, n);
  }
  Result<bool> close_issue(Str r, uint64_t n, Str c) override { return inner_->close_issue(r, n, c); }
  Result<std::vector<forge::ForgeReview>> reviews(Str r, uint64_t n) override { return inner_->reviews(r, n); }
  Result<std::optional<forge::StatusState>> combined_status(Str r, Str sha) override {
    return inner_->combined_status(r, sha);
  }
  std::optional<nlohmann::json> budget_report() override { return inner_->budget_report(); }
  Result<std::vector<forge::ForgeChange>> merged_changes(Str r, Str b, uint64_t s) override {
    return inner_->merged_changes(r, b, s);
  }
  Result<std::vector<forge::CheckResult>> check_states(Str r, Str sha) override { return inner_->check_states(r, sha); }
  Result<std::optional<forge::HistoryPage>> history(Str r, const forge::HistoryAsk& a) override {
    return inner_->history(r, a);
  }
  std::optional<forge::ForgeDuration> history_wait(const forge::HistoryAsk& a) override {
    return inner_->history_wait(a);
  }
  Result<std::vector<forge::ForgeRelease>> list_releases(Str r) override { return inner_->list_releases(r); }
  // As in write_file, the string views can be swapped without a compile error.
  Result<forge::ForgeRelease> create_release(Str r, Str t, Str tg, Str b) override {
    return inner_->create_release(r, t, tg, b);
  }
  Status upload_asset(Str r, const forge::ForgeRelease& rel, Str n, Str c) override {
    return inner_->upload_asset(r, rel, n, c);
  }
  Status edit_release(Str r, const forge::ForgeRelease& rel) override { return inner_->edit_release(r, rel); }
  Result<std::string> download_asset(Str r, const forge::ReleaseAsset& a) override {
    return inner_->download_asset(r, a);
  }

 private:
  // Set once in the constructor and not reassigned, so it is read without mu_. Concurrent
  // forwarded calls rely on the wrapped client's own locking.
  std::shared_ptr<forge::Forge> inner_;
  // Guards urls_; mutable because clone_url is const and still has to lock.
  mutable std::mutex mu_;
  // Entries are added or replaced, not removed. Lookup tests presence, so an empty address is
  // returned as it is and doesn't fall back to the wrapped client.
  std::map<std::string, std::string> urls_;
};

}  // namespace halvorix::daemon::cloned_forge
