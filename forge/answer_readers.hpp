#pragma once
// How one element of a forge's JSON answer becomes one record or list entry,
// once for both forges.
//
// Before an answer is read, its call checks the answer's shape: the top level
// the call expects (an object, or an array of objects) and the members each
// record cannot be read without, with their types (check_members,
// check_items). An answer that fails is an error of that call, never an empty
// answer. Past that check the readers never fail: an optional member that is
// absent or of another type reads as the empty text, 0, false, none or an
// empty list, and an unreadable element of a list is skipped where the reader
// says so.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/json_member.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {

// ---- answer shapes ----------------------------------------------------------

// The JSON type a member must have.
enum class Want : uint8_t {
  text,   // a string
  whole,  // a non-negative integer
  flag,   // a boolean
  object,
  array,  // an array; with `items`, of objects each holding them
};

// One member a record cannot be read without.
struct Need {
  std::string_view path;  // dotted: "head.sha"
  Want want;
  bool or_null = false;              // null stands for "none" here
  std::span<const Need> items = {};  // for Want::array
};

// `value` is an object holding every need. The error says what was expected
// and what was found: "expected `head.sha` to be a string, found nothing".
Status check_members(const nlohmann::json& value, std::span<const Need> needs);
// `value` is an array of objects, each holding every need: "expected an
// array, found an object", "item 3: expected `number` to be a whole number,
// found a string".
Status check_items(const nlohmann::json& value, std::span<const Need> needs);

// The error of a call whose answer failed its shape check:
// "{forge} {method} {path}: an answer of the wrong shape: {what}".
Error shape_error(std::string_view forge, std::string_view method, std::string_view path, const Error& what);

// The error of a call the forge did not answer with success:
// "{forge} {method} {path}: {status} {message}", carrying the forge's
// `Refusal` when the answer is one (forge_records.hpp).
Error failed_call_error(std::string_view forge, std::string_view method, std::string_view path, uint16_t status,
                        std::string_view message);

// An answer's body as JSON: a blank body is null; a body that is not JSON is
// null, except on a status in 200-299, where it fails with "a {status}
// whose body is not JSON: {why}" under the context "{forge} {method} {path}".
// The bytes are read as they came (a string that is not UTF-8 is the
// reader's own error).
Result<nlohmann::json> answer_json(std::string_view forge, std::string_view method, std::string_view path,
                                   uint16_t status, std::string_view body);

// ---- member reading ---------------------------------------------------------

// The readers of members shared with every other reader of outside JSON
// (base/json_member.hpp).
using base::json_at;
using base::json_member;
using base::json_text;
using base::json_true;
using base::json_u64;
using base::json_whole;
// A forge timestamp text as Unix seconds; 0 for anything else.
uint64_t json_time(const nlohmann::json& value);

// A REST pull-request object as a change (both forges answer one alike;
// `own_status` none): head and base branches and commits, the author, the
// labels, and cross_repo unless the head's and the base's repositories have
// one full name.
ForgeChange change_from_rest(const nlohmann::json& pull);

// ---- list readers -------------------------------------------------------------

// The string elements of an array member, in order.
std::vector<std::string> text_list(const nlohmann::json& member);
// The text `name` of each element of an array of objects (labels).
std::vector<std::string> name_list(const nlohmann::json& array);
// Every element as a comment: `user`.`login`, `body`, `created_at`.
std::vector<IssueComment> comment_list(const nlohmann::json& array);
// One review per reviewer not cleared (none), in ascending order of login.
std::vector<ForgeReview> review_list(const std::map<std::string, std::optional<ForgeReview>>& by_login);
// "merge" 1, "squash" 2, "rebase" 3; anything else skipped.
std::vector<MergeMethod> rule_merge_methods(const nlohmann::json& allowed);
// The methods a GitHub repository allows: each unless its flag is false.
std::vector<MergeMethod> github_repo_merge_methods(const nlohmann::json& repository);
// The methods a Gitea repository allows (fast-forward-only listed as none).
std::vector<MergeMethod> gitea_repo_merge_methods(const nlohmann::json& repository);
// Open GraphQL issue nodes as references.
std::vector<IssueRef> github_blockers(const nlohmann::json& nodes);
// One element of a Gitea issue dependency answer.
std::optional<IssueRef> gitea_issue_ref(const nlohmann::json& element, std::string_view asking_repo);
// The open elements of a Gitea dependency answer.
std::vector<IssueRef> gitea_blockers(const nlohmann::json& array, std::string_view asking_repo);
std::vector<ReleaseAsset> asset_list(const nlohmann::json& array);
ForgeRelease release_from_json(const nlohmann::json& release);
std::vector<ForgeRelease> release_list(const nlohmann::json& array);

// A contents answer's file: its "content" (the empty text when absent)
// base64-decoded, invalid UTF-8 replaced by U+FFFD; none when it is not
// base64.
std::optional<std::string> file_content_text(const nlohmann::json& answer);

// One element of a hook listing, kept only when its "type" or "name" equals
// `kind_word` ("web" on GitHub).
std::optional<ForgeHook> hook_from_json(std::string_view kind_word, const nlohmann::json& element);

// A signed delivery as its reader needs it, read as the body streams: of
// the top-level object, the members named in `whole` are kept as they are
// and those named in `inner` (an object each) with only their own member of
// the name paired with them; every other member is checked as a JSON value
// and dropped, never built. A body whose top level is no object is read
// whole. The errors are those of the project's JSON reader.
Result<nlohmann::json> delivery_outline(std::string_view body, std::initializer_list<std::string_view> whole,
                                        std::initializer_list<std::pair<std::string_view, std::string_view>> inner);

}  // namespace halvorix::forge
