/*
 * Nearly all operations return through one macro that builds a not-available error carrying the
 * operation's name, so a call the test did not expect comes back to the code under test as a
 * failure that says which call it was. The operations whose return type has no room for an error
 * give nullopt, an empty string or an empty vector instead. The class holds no state and leaves
 * its arguments unnamed, so answers do not depend on input or on the order of calls.
 */
#pragma once
// A forge for tests that answers nothing: every operation that can fail says
// it is not here, the rest give empty answers. A test's fake derives from it
// and overrides only the operations its code under test calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/forge.hpp"

namespace halvorix::testing {

// Each method is marked override, so a changed signature in forge::Forge stops the build here
// instead of leaving a stub that no call reaches.
class StubForge : public forge::Forge {
 public:
  // The one answer with real content. The values fill ForgeInfo by position, so a change in the
  // order of its members has to be followed here.
  forge::ForgeInfo describe() const override { return {"github", "pull request", 5000}; }

// Expands to an expression, so one form serves methods returning Result of different types and
// those returning Status. The name is a plain string that the compiler does not compare with the
// method, so a rename must change both. The macro is undefined again at the end of the class, to
// keep it out of the files that include this one.
#define HX_NOT_HERE(name) fail(forge::not_available("fake", name))
  // An error rather than an empty vector: code that takes an empty list as "nothing open" would
  // otherwise carry on as if the test had supplied that answer.
  Result<std::vector<forge::ForgeChange>> list_open_changes(std::string_view) override {
    return HX_NOT_HERE("list_open_changes");
  }
  Result<std::vector<forge::ForgeChange>> open_changes_with_statuses(std::string_view) override {
    return HX_NOT_HERE("open_changes_with_statuses");
  }
  Result<forge::ForgeChange> open_change(std::string_view, std::string_view, std::string_view, std::string_view,
                                         std::string_view) override {
    return HX_NOT_HERE("open_change");
  }
  Status set_status(std::string_view, std::string_view, forge::StatusState, std::string_view,
                    const std::optional<std::string>&) override {
    return HX_NOT_HERE("set_status");
  }
  // Failing keeps "not asked for by this test" apart from a plain false, which the code under test
  // could act on.
  Result<bool> approvals(std::string_view, uint64_t) override { return HX_NOT_HERE("approvals"); }
  Status merge_change(std::string_view, const forge::ForgeChange&, std::string_view,
                      std::optional<forge::MergeMethod>) override {
    return HX_NOT_HERE("merge_change");
  }
  Status comment(std::string_view, uint64_t, std::string_view) override { return HX_NOT_HERE("comment"); }
  Status set_label(std::string_view, uint64_t, std::string_view, bool) override { return HX_NOT_HERE("set_label"); }
  Result<bool> close_change(std::string_view, uint64_t, std::string_view) override {
    return HX_NOT_HERE("close_change");
  }
  // Result of optional has two ways to hold nothing: the call failed, or it succeeded without a
  // value. The stub gives the first, so a fake that wants the second must override this and return
  // std::nullopt.
  Result<std::optional<std::string>> branch_tip(std::string_view, std::string_view) override {
    return HX_NOT_HERE("branch_tip");
  }
  Result<std::optional<std::string>> read_file(std::string_view, std::string_view, std::string_view) override {
    return HX_NOT_HERE("read_file");
  }
  Result<std::string> write_file(std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view) override {
    return HX_NOT_HERE("write_file");
  }
  Result<std::optional<std::string>> update_branch(std::string_view, std::string_view, std::string_view) override {
    return HX_NOT_HERE("update_branch");
  }
  Status edit_change(std::string_view, uint64_t, std::string_view) override { return HX_NOT_HERE("edit_change"); }
  Result<forge::TargetRules> branch_rules(std::string_view, std::string_view) override {
    return HX_NOT_HERE("branch_rules");
  }
  // There is no Result around this optional, so nullopt is the only way to give nothing, and a
  // caller cannot tell the stub from a forge without such a text.
  std::optional<forge::TargetRules> rules_text(std::string_view) const override { return std::nullopt; }
  Result<std::vector<forge::MergeMethod>> merge_methods(std::string_view) override {
    return HX_NOT_HERE("merge_methods");
  }
  // An empty string carries no error, so a test whose code uses the URL notices a missing override
  // only later, where the URL is put to use.
  std::string clone_url(std::string_view) const override { return {}; }
  // Independent of delivery_headers below: this one fails while that one gives nullopt. A fake for
  // code that calls both has to override both.
  Result<std::optional<forge::ForgeEvent>> parse_webhook(const forge::DeliveryHeaders&, std::string_view,
                                                         std::string_view) override {
    return HX_NOT_HERE("parse_webhook");
  }
  Result<std::string> me() override { return HX_NOT_HERE("me"); }
  Result<std::optional<uint64_t>> user(std::string_view) override { return HX_NOT_HERE("user"); }
  std::optional<std::pair<std::string, std::string>> delivery_headers(const forge::DeliveryHeaders&) const override {
    return std::nullopt;
  }
  // Nullopt on each call, so the stub never reports a wait.
  std::optional<forge::ForgeDuration> cooldown_left() override { return std::nullopt; }
  // A loop over this list runs zero times, without any failure to show that it was left out.
  std::vector<std::string> hook_events() const override { return {}; }
  Result<std::optional<std::vector<forge::ForgeHook>>> list_hooks(std::string_view) override {
    return HX_NOT_HERE("list_hooks");
  }
  Result<std::optional<forge::RepoPermissions>> permissions(std::string_view) override {
    return HX_NOT_HERE("permissions");
  }
  Result<std::string> put_hook(std::string_view, const std::optional<std::string>&, std::string_view,
                               std::string_view) override {
    return HX_NOT_HERE("put_hook");
  }
  Status delete_hook(std::string_view, std::string_view) override { return HX_NOT_HERE("delete_hook"); }
  Result<std::optional<forge::ForgeChange>> find_closed_change(std::string_view, std::string_view) override {
    return HX_NOT_HERE("find_closed_change");
  }
  Result<std::vector<forge::OpenIssue>> open_issues(std::string_view, const std::optional<std::string>&) override {
    return HX_NOT_HERE("open_issues");
  }
  Result<std::vector<forge::IssueComment>> issue_comments(std::string_view, uint64_t) override {
    return HX_NOT_HERE("issue_comments");
  }
  Result<bool> close_issue(std::string_view, uint64_t, std::string_view) override {
    return HX_NOT_HERE("close_issue");
  }
  Result<std::vector<forge::ForgeReview>> reviews(std::string_view, uint64_t) override {
    return HX_NOT_HERE("reviews");
  }
  Result<std::optional<forge::StatusState>> combined_status(std::string_view, std::string_view) override {
    return HX_NOT_HERE("combined_status");
  }
  Result<std::vector<forge::ForgeChange>> merged_changes(std::string_view, std::string_view, uint64_t) override {
    return HX_NOT_HERE("merged_changes");
  }
  Result<std::vector<forge::CheckResult>> check_states(std::string_view, std::string_view) override {
    return HX_NOT_HERE("check_states");
  }
  Result<std::optional<forge::HistoryPage>> history(std::string_view, const forge::HistoryAsk&) override {
    return HX_NOT_HERE("history");
  }
  Result<std::vector<forge::ForgeRelease>> list_releases(std::string_view) override {
    return HX_NOT_HERE("list_releases");
  }
  // Neither this nor list_releases yields a ForgeRelease from the stub. A test that reaches
  // upload_asset, edit_release or another step needing one must override one of them or build the
  // release itself.
  Result<forge::ForgeRelease> create_release(std::string_view, std::string_view, std::string_view,
                                             std::string_view) override {
    return HX_NOT_HERE("create_release");
  }
  Status upload_asset(std::string_view, const forge::ForgeRelease&, std::string_view, std::string_view) override {
    return HX_NOT_HERE("upload_asset");
  }
  Status edit_release(std::string_view, const forge::ForgeRelease&) override { return HX_NOT_HERE("edit_release"); }
  Result<std::string> download_asset(std::string_view, const forge::ReleaseAsset&) override {
    return HX_NOT_HERE("download_asset");
  }
#undef HX_NOT_HERE
};

}  // namespace halvorix::testing
