#pragma once
// The records that cross the Forge interface: changes, commit statuses,
// checks, reviews, merge methods, the forge's self-description, branch rules,
// permissions, webhooks and their deliveries, issues and releases.
//
// Every record is a plain value that owns its texts and lists. Readers of
// forge answers fill them leniently (see answer_readers.hpp): an absent or
// ill-typed member gives the empty text, 0, false or none.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::forge {

// The state of a commit status. The codes are part of stored forms.
enum class StatusState : uint8_t { pending = 0, success = 1, failure = 2 };

// "pending", "success", "failure".
std::string_view status_word(StatusState state);
// The words GitHub and Gitea use: "pending", "PENDING", "EXPECTED";
// "success", "SUCCESS"; "failure", "FAILURE", "error", "ERROR". Exact, case
// sensitive; any other word is none.
std::optional<StatusState> read_status_state(std::string_view word);

// The state of a foreign check or status on a commit. Its order differs from
// StatusState.
enum class CheckState : uint8_t { failed = 0, passed = 1, pending = 2 };

// How a change is merged. `none` (code 0) means no merge commit: the base
// branch is moved to the tested commit (on Gitea the fast-forward-only merge).
enum class MergeMethod : uint8_t { none = 0, merge = 1, squash = 2, rebase = 3 };

// "merge", "squash", "rebase"; the empty text for none.
std::string_view merge_method_word(MergeMethod method);

// How a change that lands by a push of its tested commit to its base comes
// to be merged on the forge: the forge sees it by itself (GitHub; Gitea
// with "autodetect manual merge"), it is marked merged when told so (Gitea
// with "allow manual merge"), or neither, so that a pushed change would stay
// open and changes are better merged through the forge.
enum class PushMerge : uint8_t { detected = 0, marked = 1, none = 2 };

// One change (pull request) as the forge reports it.
struct ForgeChange {
  uint64_t number = 0;
  std::string url;
  std::string head;
  std::string head_sha;
  std::string base;
  bool draft = false;
  bool cross_repo = false;
  std::string author;
  std::optional<uint64_t> author_id;
  std::vector<std::string> labels;
  std::string title;
  std::string body;
  // The program's own status (context "ci") on the head commit, when the
  // reader saw it.
  std::optional<StatusState> own_status;
  std::string base_sha;

  friend bool operator==(const ForgeChange&, const ForgeChange&) = default;
};

// A listing of a repo's open changes, shared by whoever reads it and never
// changed once made: a listing that differs is another list, so two holders
// of the same list hold the same listing.
using OpenList = std::shared_ptr<const std::vector<ForgeChange>>;

// A check run's name or a status's context, with its state.
struct CheckResult {
  std::string name;
  CheckState state = CheckState::pending;

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// The latest deciding review of one reviewer.
struct ForgeReview {
  std::string login;
  std::string commit_id;
  bool approved = false;  // false: changes requested
  bool bot = false;

  friend bool operator==(const ForgeReview&, const ForgeReview&) = default;
};

struct ForgeInfo {
  std::string kind;         // "github" or "gitea"
  std::string change_word;  // "pull request"
  uint32_t hourly_calls = 0;

  friend bool operator==(const ForgeInfo&, const ForgeInfo&) = default;
};

// What a forge's rules demand of changes into one branch.
struct TargetRules {
  std::vector<std::string> required_contexts;  // required status contexts, no duplicates
  std::vector<MergeMethod> merge_methods;  // empty: not restricted
  std::map<std::string, std::string> context_apps;  // context -> "app {}" or "the {} app"
  uint32_t required_approvals = 0;
  bool via_change_request = false;
  bool code_owner_review = false;
  bool linear_history = false;
  bool signed_commits = false;
  bool merge_queue = false;

  friend bool operator==(const TargetRules&, const TargetRules&) = default;
};

// The rules so far combined with a further rule set.
TargetRules merge_target_rules(const TargetRules& first, const TargetRules& second);

// What the token may do on a repository.
struct RepoPermissions {
  bool pull = false;
  bool push = false;
  bool admin = false;

  friend bool operator==(const RepoPermissions&, const RepoPermissions&) = default;
};

// The forge refused a call outright: 401 (it does not take the token), 403
// (it refuses this token; not a rate limit) or 404 (no such repo, or one the
// token cannot see). It travels as the payload of the call's error.
struct Refusal {
  uint16_t status = 0;
  std::string message;  // the forge's own words ("Bad credentials")
  std::string repo;     // "owner/name" the call was about; empty when none
};

// The refusal an answer's status and message make, if they make one; `path`
// is the call's path under the API root ("repos/o/n/pulls").
std::optional<Refusal> refusal_of(uint16_t status, std::string_view message, std::string_view path);

// The "permissions" member of a repository answer: none unless it is an
// object; each flag true only for the JSON true.
std::optional<RepoPermissions> read_repo_permissions(const nlohmann::json& value);

// One webhook registered on a repository.
struct ForgeHook {
  std::string id;  // decimal; empty when the forge gave none
  std::string url;
  std::vector<std::string> events;
  std::optional<std::string> last_response;
  bool active = false;

  friend bool operator==(const ForgeHook&, const ForgeHook&) = default;
};

// What one webhook delivery means. Every variant carries the delivery's
// repository "owner/name" (empty when absent).
namespace event {

struct Push {
  std::string repo;
  std::string branch;
  std::string after;
  friend bool operator==(const Push&, const Push&) = default;
};
// Any other delivery about a change.
struct ChangeTouched {
  std::string repo;
  uint64_t number = 0;
  uint64_t updated_at = 0;
  friend bool operator==(const ChangeTouched&, const ChangeTouched&) = default;
};
struct ChangeOpen {
  std::string repo;
  ForgeChange change;
  uint64_t updated_at = 0;
  friend bool operator==(const ChangeOpen&, const ChangeOpen&) = default;
};
struct ChangeClosed {
  std::string repo;
  uint64_t number = 0;
  uint64_t updated_at = 0;
  friend bool operator==(const ChangeClosed&, const ChangeClosed&) = default;
};
struct Review {
  std::string repo;
  uint64_t number = 0;
  friend bool operator==(const Review&, const Review&) = default;
};
// A status under the program's own context that this client did not just post.
struct OwnStatus {
  std::string repo;
  std::string sha;
  friend bool operator==(const OwnStatus&, const OwnStatus&) = default;
};
// A check run, check suite or foreign status changed on a commit.
struct ChecksChanged {
  std::string repo;
  std::string sha;
  friend bool operator==(const ChecksChanged&, const ChecksChanged&) = default;
};

}  // namespace event

using ForgeEvent = std::variant<event::Push, event::ChangeTouched, event::ChangeOpen, event::ChangeClosed,
                                event::Review, event::OwnStatus, event::ChecksChanged>;

// One open issue, possibly in another repository.
struct IssueRef {
  std::string repo;
  uint64_t number = 0;

  friend bool operator==(const IssueRef&, const IssueRef&) = default;
};

struct OpenIssue {
  std::string url;
  std::string title;
  std::string body;
  std::string author;
  std::vector<std::string> labels;
  std::vector<IssueRef> blocked_by;
  std::vector<IssueRef> blocking;
  uint64_t number = 0;
  int64_t created_at = 0;

  friend bool operator==(const OpenIssue&, const OpenIssue&) = default;
};

struct IssueComment {
  std::string author;
  std::string body;
  uint64_t created_at = 0;

  friend bool operator==(const IssueComment&, const IssueComment&) = default;
};

struct ReleaseAsset {
  std::string name;
  uint64_t id = 0;

  friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

struct ForgeRelease {
  std::string tag;
  std::string target;
  std::string body;
  std::vector<ReleaseAsset> assets;
  uint64_t id = 0;
  bool draft = false;

  friend bool operator==(const ForgeRelease&, const ForgeRelease&) = default;
};

// The first asset whose name is exactly `name` (case and length included).
const ReleaseAsset* find_entry_by_name(std::span<const ReleaseAsset> assets, std::string_view name);

}  // namespace halvorix::forge
