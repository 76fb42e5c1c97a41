/*
 * Builds sample webhook bodies as owned strings, with no I/O and no shared mutable state, so the
 * functions can be called in any order. Each builder writes the start of a JSON object, and
 * with_repo finishes it with the repository and sender members. Apart from the ping, the bodies
 * tell one story: branch spin-fast at one head commit, pull request 42 against main, and its
 * review, checks and statuses. A reader can therefore be tested on whether it ties different
 * events to the same commit. The hashes, ids and times are repeated by hand across the literals,
 * so a change to one has to be carried to the others.
 */
#pragma once
// Webhook deliveries as a GitHub repository sends them (the event header and
// the JSON body), for acme/widget: a push, a pull request opened and closed,
// a review, a check run, a check suite, a foreign status and the program's
// own status, and the ping a new hook gets. Bodies keep GitHub's shape
// (nested users and repositories, nulls, escaped and non-ASCII text); the
// fields the reader does not use are kept short.

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::daemon::github_deliveries {

// The event alone does not tell deliveries apart: the opened and closed pulls both have
// `pull_request`, and every status has `status`. The name is distinct for each entry of all_kinds,
// so it can label a failing case.
struct Delivery {
  std::string name;
  std::string event;  // X-GitHub-Event
  std::string body;
};

// This is a bare member, key included, not a JSON document: it parses only inside an object. In a
// raw string the backslashes stay in the text, so the JSON parser, not the C++ compiler, turns \"
// into a quote.
inline constexpr std::string_view kRepository = R"("repository": {
    "id": 702941123, "node_id": "R_kgDOKeZ8ww", "name": "widget", "full_name": "acme/widget", "private": true,
    "owner": {"login": "acme", "id": 1451927, "node_id": "O_kgDOABYo1w", "type": "Organization", "site_admin": false},
    "html_url": "https://github.com/acme/widget", "description": "Widgets, \"fast\" — and small",
    "fork": false, "url": "https://api.github.com/repos/acme/widget",
    "created_at": "2023-10-02T08:11:54Z", "updated_at": "2024-05-01T10:00:00Z", "pushed_at": "2024-05-01T10:02:11Z",
    "default_branch": "main", "visibility": "private", "topics": [], "archived": false, "open_issues_count": 4
  })";

inline constexpr std::string_view kSender = R"("sender": {"login": "ann-dev", "id": 6021113, "node_id": "MDQ6VXNlcjYwMjExMTM=",
    "avatar_url": "https://avatars.githubusercontent.com/u/6021113?v=4", "type": "User", "site_admin": false})";

// The pull request record that the pull_request and review deliveries carry.
inline constexpr std::string_view kPull = R"({
    "url": "https://api.github.com/repos/acme/widget/pulls/42", "id": 1862077420, "node_id": "PR_kwDOKeZ8w85u_Q7s",
    "html_url": "https://github.com/acme/widget/pull/42", "number": 42, "state": "open", "locked": false,
    "title": "Make the widget spin faster ⚡", "user": {"login": "ann-dev", "id": 6021113, "type": "User"},
    "body": "Closes #41.\r\n\r\n- spins at 2x\r\n- keeps \"quiet\" mode", "created_at": "2024-05-01T09:58:02Z",
    "updated_at": "2024-05-01T10:02:13Z", "closed_at": null, "merged_at": null, "merge_commit_sha": null,
    "assignee": null, "assignees": [], "requested_reviewers": [], "labels": [{"id": 6612, "name": "speed", "color": "f29513"}],
    "milestone": null, "draft": false,
    "head": {"label": "acme:spin-fast", "ref": "spin-fast", "sha": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c",
             "user": {"login": "acme", "id": 1451927}, "repo": {"id": 702941123, "name": "widget", "full_name": "acme/widget"}},
    "base": {"label": "acme:main", "ref": "main", "sha": "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b",
             "user": {"login": "acme", "id": 1451927}, "repo": {"id": 702941123, "name": "widget", "full_name": "acme/widget"}},
    "author_association": "MEMBER", "auto_merge": null, "active_lock_reason": null,
    "merged": false, "mergeable": null, "rebaseable": null, "mergeable_state": "unknown", "merged_by": null,
    "comments": 0, "review_comments": 0, "maintainer_can_modify": false, "commits": 2, "additions": 41,
    "deletions": 7, "changed_files": 3
  })";

// The head must start with `{`, hold at least one member and stop before its closing brace,
// without a trailing comma: `{"a": 1` becomes `{"a": 1, "repository": {...}, "sender": {...} }`. A
// head that closes itself, or a lone `{`, gives invalid JSON, and nothing here checks for it.
inline std::string with_repo(std::string_view head) {
  return std::string(head) + ",\n  " + std::string(kRepository) + ",\n  " + std::string(kSender) + "\n}";
}

// The bodies spell this hash out instead of using the constant, so both must change together. It
// is the push's `after`, the pull's head sha and the sha of the review, checks and statuses.
inline constexpr std::string_view kHead = "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c";
// The push's `before` and the pull's base sha, likewise written out in the bodies.
inline constexpr std::string_view kBefore = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";

// The ref here is the full `refs/heads/spin-fast`, while the pull and check bodies give the bare
// `spin-fast`, so a reader has to strip the prefix to match them. The commit time carries an
// offset: 12:02:09+02:00 is the 10:02:09Z that the status body gives for the same commit.
inline Delivery push() {
  return {"push", "push", with_repo(R"({
  "ref": "refs/heads/spin-fast", "before": "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b",
  "after": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c", "created": false, "deleted": false, "forced": false,
  "base_ref": null, "compare": "https://github.com/acme/widget/compare/1a2b3c4d5e6f...9f1c2d3e4f5a",
  "commits": [{"id": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c", "tree_id": "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00",
    "distinct": true, "message": "Spin faster\n\nCo-authored-by: Bø <bo@example.org>",
    "timestamp": "2024-05-01T12:02:09+02:00", "url": "https://github.com/acme/widget/commit/9f1c2d3e4f5a",
    "author": {"name": "Ann Dev", "email": "ann@example.org", "username": "ann-dev"},
    "committer": {"name": "GitHub", "email": "noreply@github.com", "username": "web-flow"},
    "added": ["src/spin.rs"], "removed": [], "modified": ["src/lib.rs", "README.md"]}],
  "head_commit": {"id": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c", "message": "Spin faster",
    "timestamp": "2024-05-01T12:02:09+02:00", "author": {"name": "Ann Dev", "email": "ann@example.org"}},
  "pusher": {"name": "ann-dev", "email": "ann@example.org"})")};
}

inline Delivery pull_opened() {
  return {"pull_request opened", "pull_request",
          with_repo(std::string(R"({
  "action": "opened", "number": 42,
  "pull_request": )") + std::string(kPull))};
}

// Closed without merging: only the state and the closing time change, so `merged` stays false and
// `merged_at` null.
inline Delivery pull_closed() {
  std::string pull(kPull);
  // The counts are the exact lengths of the searched texts, 15 and 17 characters, and must follow
  // any change to them. If kPull were respaced so that a text was no longer found, find would give
  // npos and replace would throw std::out_of_range rather than leave the pull open.
  pull.replace(pull.find(R"("state": "open")"), 15, R"("state": "closed")");
  pull.replace(pull.find(R"("closed_at": null)"), 17, R"("closed_at": "2024-05-01T10:30:00Z")");
  return {"pull_request closed", "pull_request",
          with_repo(R"({
  "action": "closed", "number": 42,
  "pull_request": )" + pull)};
}

// Two objects here have a `state`: the review's is `approved`, the pull's is `open`. The reviewer
// is bob, but the sender that with_repo adds is ann-dev, so the reviewer can only be read from
// `review.user`.
inline Delivery review() {
  return {"pull_request_review", "pull_request_review", with_repo(std::string(R"({
  "action": "submitted",
  "review": {"id": 2031987311, "node_id": "PRR_kwDOKeZ8w855HHNv", "user": {"login": "bob", "id": 77, "type": "User"},
    "body": null, "commit_id": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c", "submitted_at": "2024-05-01T10:20:00Z",
    "state": "approved", "html_url": "https://github.com/acme/widget/pull/42#pullrequestreview-2031987311",
    "author_association": "MEMBER"},
  "pull_request": )") + std::string(kPull))};
}

// The run names its pull request in `pull_requests` and also nests the suite it belongs to, with
// the same id as in check_suite.
inline Delivery check_run() {
  return {"check_run", "check_run", with_repo(R"({
  "action": "completed",
  "check_run": {"id": 24480041231, "name": "build / ubuntu-latest", "node_id": "CR_kwDOKeZ8w88AAAAFs4h",
    "head_sha": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c", "external_id": "ca395085-040a-526b-2ce8-bdc85f692774",
    "status": "completed", "conclusion": "failure", "started_at": "2024-05-01T10:03:00Z",
    "completed_at": "2024-05-01T10:05:41Z", "output": {"title": "1 error", "summary": "exit code 1", "text": null,
    "annotations_count": 1},
    "check_suite": {"id": 23041955731, "head_branch": "spin-fast", "head_sha": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c",
      "status": "completed", "conclusion": null},
    "app": {"id": 15368, "slug": "github-actions", "name": "GitHub Actions"},
    "pull_requests": [{"number": 42, "head": {"ref": "spin-fast", "sha": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c"},
      "base": {"ref": "main", "sha": "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b"}}]})")};
}

// Here `pull_requests` is empty, so the suite can be tied to pull 42 only through its head sha or
// branch.
inline Delivery check_suite() {
  return {"check_suite", "check_suite", with_repo(R"({
  "action": "completed",
  "check_suite": {"id": 23041955731, "node_id": "CS_kwDOKeZ8w88AAAAFXWs", "head_branch": "spin-fast",
    "head_sha": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c", "status": "completed", "conclusion": "failure",
    "before": "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b", "after": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c",
    "pull_requests": [], "app": {"id": 15368, "slug": "github-actions", "name": "GitHub Actions"},
    "created_at": "2024-05-01T10:02:20Z", "updated_at": "2024-05-01T10:05:42Z", "latest_check_runs_count": 3})")};
}

// The context is pasted in unescaped between quotes that belong to the two literals around it, so
// it must hold no quote, backslash or control character. status("lint") is named `status lint` and
// carries `"context": "lint"`; the state is `pending` whatever the context.
inline Delivery status(std::string_view context) {
  return {std::string("status ") + std::string(context), "status", with_repo(std::string(R"({
  "id": 29183701823, "sha": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c", "name": "acme/widget",
  "target_url": "https://ci.example.org/acme/widget/runs/7", "avatar_url": null,
  "context": ")") + std::string(context) + R"(", "description": "2 of 3 checks passed", "state": "pending",
  "commit": {"sha": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c", "node_id": "C_kwDOKeZ8w9oAKDlmMWMyZDNl",
    "commit": {"message": "Spin faster", "author": {"name": "Ann Dev", "date": "2024-05-01T10:02:09Z"}}},
  "branches": [{"name": "spin-fast", "commit": {"sha": "9f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c"}, "protected": false}],
  "created_at": "2024-05-01T10:06:00Z", "updated_at": "2024-05-01T10:06:00Z")")};
}

// The delivery a new hook gets at once.
inline Delivery ping() {
  // There is no `action` and no commit here, only the hook and the members with_repo adds.
  return {"ping", "ping", with_repo(R"({
  "zen": "Keep it logically awesome.", "hook_id": 482910731,
  "hook": {"type": "Repository", "id": 482910731, "name": "web", "active": true, "events": ["push", "pull_request"],
    "config": {"content_type": "json", "insecure_ssl": "0", "url": "https://ci.example.org/hook/acme"}})")};
}

// Every kind a repository sends for changes, pushes, reviews and checks.
inline std::vector<Delivery> all_kinds() {
  // The two statuses differ only in name and context, which leaves the context as the one thing to
  // tell them apart by. The ping is not in the list, so a test that wants it has to call ping()
  // itself.
  return {push(), pull_opened(), pull_closed(), review(), check_run(), check_suite(), status("lint"), status("ci")};
}

}  // namespace halvorix::daemon::github_deliveries
