/*
 * Holds the list of operations and answers questions about an op from its row. A row joins a name
 * and its help to a parameter list, a scope and a few marks; the functions at the end derive the
 * rest from these, such as the path the op takes, whether it changes state, whether a GET may call
 * it and the schema shown to clients. lookup_op is the way in by name, and many of the helpers
 * take the row it returns. The table is constant, so there is no set-up order and no lock.
 * Parameter names and type words steer behaviour too, in op_takes_change and in check_op_reach.
 */
#include "daemon/api/op_table.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/error_records.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_op_table {

using S = TokenScope;

// ---- parameters, one list an op -----------------------------------------------------

constexpr OpParam k_watch[] = {
    {"since", "number", false, "the `next` of the last answer"},
    {"wait", "number", false, "seconds to wait for news; default 25; `read_feed_since` never waits more than 25 s, so a larger value counts as 25"},
    {"mine", "boolean", false, "mine"},
    {"repo", "string", false, "only this repo's events; not looked up in the registry"},
    {"from", "string", false, "only this branch's events"},
    {"type", "string|array", false, "`pr`, `issue` or a list of them"},
    {"kind", "string", false, "fix, rebase or issue (older form of `type`)"},
    {"agent", "string", false, "the agent the call is made for, when one token fronts several"},
};
// The `agent` entry stands word for word in the lists of `watch`, `my_work`, `work`, `done`,
// `claim`, `report` and `ask`, so a change to its type or wording has to be made in all seven.
constexpr OpParam k_my_work[] = {
    {"author", "string", false, "a forge login whose changes' work is wanted instead of the caller's"},
    {"repo", "string", false, "owner/name"},
    {"type", "string|array", false, "`pr`, `issue` or a list of them"},
    {"kind", "string", false, "fix, rebase or issue (older form of `type`)"},
    {"agent", "string", false, "the agent the call is made for, when one token fronts several"},
};
// Nothing is marked required because the op has two uses: naming needs `forge_login`, removing
// does not. `repo` only picks the forge, yet for a project-limited token it is checked like any
// other: a single repo in reach is filled in, and with several the call is refused unless it names
// one.
constexpr OpParam k_me_update[] = {
    {"forge_login", "string", false, "the caller's login on the forge; required when naming"},
    {"repo", "string", false, "the repo whose forge resolves the login; needed when the tenant's repos are on more than one forge"},
    {"remove", "boolean", false, "drop the named login"},
    {"who", "string", false, "whose named login to remove"},
};
// No `repo` is declared, so for a project-limited token check_op_reach looks the job up itself and
// compares the job's repo with the reach.
constexpr OpParam k_job_cancel[] = {
    {"job", "integer", true, "the job, as `jobs` lists it"},
};
// `from` is marked required, yet a caller may give `change` in its place: the change is resolved
// before the arguments are checked. That is why op_params_schema leaves `from` out of its
// `required` list. The same holds for the other ops with a required text `from`, such as `move`
// and `rejudge`.
constexpr OpParam k_move_cancel[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
    {"drain", "boolean", false, "paused by the operator, resumes automatically: no hold"},
};
// With `reason` and `fix` both required, a hold cannot be asked for without saying what is wrong
// and what settles it. `fix` is a single text with two forms, a pull request as `#177` or a
// version as `0.4.30`.
constexpr OpParam k_hold_known[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
    {"reason", "string", true, "what is wrong in the install's own engine"},
    {"fix", "string", true, "the pull request that fixes it, `#177`, or the engine version, `0.4.30`"},
};
// This list has `change` and no `from`. The type `integer` is what makes op_takes_change answer
// true, for a `change` typed `string` does not count there. The schema still offers a text as
// well, since `#741` is one, and keeps `change` in `required`, as only `from` is exempt.
constexpr OpParam k_prioritize[] = {
    {"repo", "string", true, "owner/name"},
    {"change", "integer", true, "the change: `owner/name#741`, `#741` or `741`"},
    {"off", "boolean", false, "back in the automatic order"},
};
constexpr OpParam k_brain[] = {
    {"repo", "string", false, "owner/name, for an estimate"},
    {"check", "string", false, "the check, for an estimate"},
};
// `target` may hold a repo inside its text, but check_op_reach looks for a parameter called
// `repo`. As none is declared and `rate` has no rule of its own there, a project-limited token is
// refused.
constexpr OpParam k_rate[] = {
    {"target", "string", true, "a decision id, `d-17` as a pick's why names it, or `owner/repo:check`, its latest placement"},
    {"rating", "string", true, "`up` or `down`"},
    {"note", "string", false, "why, in a few words; a down's note says which way, `too slow` or `too expensive`"},
};
// `from` says what is measured, `onto` whose checks are used. For a branch that goes through `dev`
// to `main`, `onto: main` takes the checks of the hop into `main` and merges onto the tip of
// `main`; without it the branch's own next hop counts.
constexpr OpParam k_measure[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch; a change's branch, or a target that moves on itself, measured with the checks of its own hop"},
    {"onto", "string", false, "a later target of the branch's chain: measure with the checks of the hop into that target, merged onto its tip"},
    {"check", "string", true, "the check's name as the branch file names it"},
    {"again", "boolean", false, "run it again at the same head"},
};
// Long output is read in pages: start at 0 and give each answer's `next` as the following
// `offset`. As the type is `number`, a fraction is accepted and cut, so 10.7 starts at byte 10,
// and -5 starts at 0.
constexpr OpParam k_artifact[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
    {"check", "string", true, "the check measured"},
    {"onto", "string", false, "the `onto` it was measured with"},
    {"offset", "number", false, "the byte to start at, a page's `next`; default 0; a negative number counts as 0, a fraction is cut"},
    {"raw", "boolean", false, "write the kept bytes as they are to standard output"},
};
// The upper bound of 1488 hours is 62 days of 24 hours. A value outside the range is moved to its
// nearer end and not refused: 0 counts as 1, and 2000 as 1488.
constexpr OpParam k_flow[] = {
    {"repo", "string", false, "one repo only"},
    {"hours", "integer", false, "one window of this many hours instead of 1 h, 24 h and 7 days; clamped to 1..1488"},
    {"project", "string", false, "one project only, by id or name"},
};
// `hours` is a `number` here and an `integer` in `flow`, and the bounds differ as well, so the two
// entries cannot be shared. The default of 168 hours is seven days.
constexpr OpParam k_unshipped[] = {
    {"repo", "string", false, "one repo only"},
    {"hours", "number", false, "the window throughput is measured over; when given, at least 1 and at most 8,784 (366 days); when absent the view's default of 168 applies"},
};
// No `repo` is declared, so a project-limited token is neither given one nor asked for one.
// check_op_reach passes `moves` by its name, and the changes of hidden repos are dropped from the
// answer afterwards.
constexpr OpParam k_moves[] = {
    {"state", "string", false, "a state word such as `red`, `green`, `judging`, `waiting`, `conflict`"},
};
constexpr OpParam k_move[] = {
    {"repo", "string", true, "owner/name; the repo-not-registered error otherwise"},
    {"from", "string", true, "the branch moving"},
};
// The branch is called `to` because it is a target. With neither `from` nor `change` in the list,
// op_takes_change answers false and the schema adds no `change`.
constexpr OpParam k_train[] = {
    {"repo", "string", true, "owner/name"},
    {"to", "string", true, "the target branch; \"`{}` is required\" naming `to`"},
};
constexpr OpParam k_changes_touching[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", false, "a change's branch: what touches it (or give `change`)"},
    {"paths", "string", false, "paths, comma-separated: path grain"},
    {"lines", "string", false, "`path:start-end` or `path:line`, comma-separated, in the target tip's lines: hunk grain"},
    {"target", "string", false, "only changes into this target (default: every target)"},
};
// `limit` is a `number`, so a fraction is accepted: 20.9 is read as 20.
constexpr OpParam k_verdicts[] = {
    {"limit", "number", false, "default 20, at least 1, at most 200; a fraction is cut to a whole number"},
    {"repo", "string", false, "only this repo"},
};
// Each argument narrows the answer further: without `check` the checks are listed, with it the log
// of the latest result is given, and `head` picks the result of another head by its prefix. `tail`
// is held to its range, so 0 gives one line and 9000 gives 5000.
constexpr OpParam k_log[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving, or a measurement as above"},
    {"check", "string", false, "the check; none lists the checks"},
    {"head", "string", false, "a prefix of the tested source head; none: the latest check result"},
    {"tail", "number", false, "lines from the end; default 200; below 1 counts as 1, above 5000 as 5000; a fraction is cut to a whole number"},
    {"full", "boolean", false, "the whole log"},
};
constexpr OpParam k_tenant_title[] = {
    {"title", "string", false, "the title; the empty string clears it"},
};
// `project` decides between two acts: with it the named project is changed, without it a new one
// is made. A rename that forgets `project` therefore makes a second project.
constexpr OpParam k_project_set[] = {
    {"project", "string", false, "the project to change, by id or name; none makes a project"},
    {"name", "string", false, "the name"},
    {"title", "string", false, "the title"},
    {"repos", "string", false, "repos, comma-separated"},
};
constexpr OpParam k_branch_files[] = {
    {"repo", "string", true, "owner/name"},
};
constexpr OpParam k_branch_file[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch the file is for; `default` names `.ci/default.yaml`"},
};
// The file is given without its folder and ending: `file: main` means `.ci/main.yaml`. Because the
// parameter is not called `from`, op_takes_change answers false and no change can stand for it. A
// value of the wrong type falls back to the default, so `event: 5` runs the manual checks.
constexpr OpParam k_run_event[] = {
    {"repo", "string", true, "owner/name"},
    {"file", "string", false, "the branch file `.ci/<file>.yaml`; absent or not a string means \"default\""},
    {"event", "string", false, "\"manual\" (the default when absent or not a string) or \"schedule\""},
};
constexpr OpParam k_branch_file_check[] = {
    {"text", "string", true, "the YAML"},
};
// Without `kind` the op turns into a listing of the importers, which is why nothing is marked
// required. It works on text the caller sends and declares no `repo`; check_op_reach passes it,
// like `branch_file_check`, by its name.
constexpr OpParam k_import_workflow[] = {
    {"kind", "string", false, "the importer (none: list them)"},
    {"name", "string", false, "the workflow's file name, for the report"},
    {"text", "string", false, "the workflow's YAML"},
    {"to", "string", false, "the target branch (default main)"},
};
// Today counts as the first day: 1 is today alone, and 7 is today with the six days before it.
constexpr OpParam k_spend[] = {
    {"days", "integer", false, "days back, today included; default 1, 1..366"},
};
// The default of every repo does not hold for a project-limited token. A single repo in reach is
// filled in; with several, the call is refused unless it names one, because `advice` is not among
// the reads that check_op_reach passes by name. The same goes for `flow`, `unshipped`, `verdicts`
// and `ladders`.
constexpr OpParam k_advice[] = {
    {"days", "integer", false, "days of records to measure; default 7, 1..366"},
    {"repo", "string", false, "one repo; default every repo"},
};
// `since` takes either a time or a record id, told apart by the JSON type: a number is unix
// seconds, a text is an id. `before` takes an id alone and pages backwards from it.
constexpr OpParam k_usage[] = {
    {"limit", "integer", false, "at most this many records; default 500, 1..1000"},
    {"since", "number|string", false, "unix seconds, or a record id"},
    {"before", "string", false, "a record id: the page before it"},
};
// The window is half open: `from` 100 with `to` 200 takes the seconds 100 to 199, so windows laid
// end to end count no fact twice. Here `from` is a time and `change` a commit, and only their
// types, `integer` and `string`, keep op_takes_change from answering true. Typing `from` as
// `string`, or `change` as anything else, would turn that round.
constexpr OpParam k_facts[] = {
    {"summary", "boolean", false, "count by kind and source instead of listing; no other argument is read"},
    {"limit", "integer", false, "at most this many; default 500, held to 1..5000"},
    {"from", "integer", false, "the window's start, inclusive, in unix seconds"},
    {"to", "integer", false, "the window's end, exclusive, in unix seconds"},
    {"kind", "string", false, "kinds, comma-separated"},
    {"repo", "string", false, "owner/name"},
    {"change", "string", false, "a change's head commit"},
    {"source", "string", false, "where the facts came from (live, backfill, operator, ...)"},
    {"newest", "boolean", false, "with `limit`: the last facts rather than the first"},
    {"by_known", "boolean", false, "bound the window by when each fact became known"},
};
// Leaving `since` out goes on from what the last pass covered, so calling again with the same
// arguments resumes the work. `derive` spends no API call, as it reads only the archive. `wait`
// changes when the answer comes, not what the pass does.
constexpr OpParam k_backfill[] = {
    {"repo", "string", true, "owner/name"},
    {"since", "integer", false, "unix seconds: fetch only what changed since (default: what the last pass covered, or everything)"},
    {"budget", "integer", false, "the API calls this pass may spend (default: what the budget's pacing leaves)"},
    {"derive", "boolean", false, "derive the facts from what is archived, fetching nothing"},
    {"wait", "boolean", false, "answer when the pass is done, not at once"},
};
// `to` is exclusive, so the default of now + 1 keeps the present second inside the window. With no
// argument the window is 7 × 86,400 = 604,800 seconds long. `from` is a time here, and its type
// `integer` keeps it from being taken for a branch.
constexpr OpParam k_metrics[] = {
    {"to", "integer", false, "the window's end, exclusive; default now + 1"},
    {"days", "integer", false, "the window's length back from `to`; default 7; clamped to 1..3660"},
    {"from", "integer", false, "the window's start, inclusive; default `to` − `days` × 86,400, or 0 when that would be negative"},
};
// `repo` does not open this op to a project-limited token: check_op_reach refuses `autofix` by its
// name before it looks at `repo`.
constexpr OpParam k_autofix[] = {
    {"days", "integer", false, "days back, today included"},
    {"repo", "string", false, "owner/name"},
    {"project", "string", false, "one project, by id or name; `all` means every project"},
};
constexpr OpParam k_fix_feedback[] = {
    {"verdict", "string", true, "`right` or `wrong`"},
    {"signature", "string", true, "the fingerprint as `autofix` lists it"},
    {"note", "string", false, "what was wrong"},
};
// Only `why` is required, so a fact need not concern a repo. For a project-limited token it must:
// the op's scope is `operate`, so a single repo in reach is filled in, and with several the call
// is refused until it names one.
constexpr OpParam k_fact[] = {
    {"at", "integer", false, "when it happened; default now"},
    {"kind", "string", false, "the kind"},
    {"why", "string", true, "why it was needed"},
    {"what", "string", false, "what was done"},
    {"repo", "string", false, "the repo it concerns, taken as written"},
    {"change", "string", false, "a change's head commit"},
};
constexpr OpParam k_costs[] = {
    {"days", "integer", false, "days back, today included; default 7, 1..366"},
};
constexpr OpParam k_whatif[] = {
    {"days", "integer", false, "days back, today included; default 7, 1..366"},
    {"profile", "string", false, "only this price profile"},
};
constexpr OpParam k_ladders[] = {
    {"repo", "string", false, "owner/name"},
};
// Without `scope` the token can only read, so an argument forgotten here gives away little.
// `admin` is not among the words offered; it is the scope that op_class sends to the host's ops.
constexpr OpParam k_member_add[] = {
    {"who", "string", true, "who holds it"},
    {"scope", "string", false, "a scope word: read, operate, agent or manage; default read"},
    {"days", "number", false, "days until it expires"},
    {"logins", "string", false, "forge logins this token also stands for, comma-separated, read by `read_logins_arg`"},
};
// The logins given replace the ones linked before. To add `b` to a token linked to `a`, send
// `a,b`; sending `b` alone drops `a`, and leaving `logins` out drops both.
constexpr OpParam k_member_link[] = {
    {"id", "string", true, "the token's id, as `tenant_tokens` lists it"},
    {"logins", "string", false, "comma-separated; none unlinks"},
};
constexpr OpParam k_member_remove[] = {
    {"id", "string", true, "the id"},
};
constexpr OpParam k_join_token[] = {
    {"who", "string", true, "the host's name"},
    {"hours", "number", false, "default 24"},
};
constexpr OpParam k_hub_bind[] = {
    {"user", "string", true, "the hub user"},
    {"scope", "string", false, "`read` or `operate`, default `read`"},
};
constexpr OpParam k_hub_unbind[] = {
    {"user", "string", true, "user"},
};
constexpr OpParam k_org_create[] = {
    {"org", "string", true, "the org's name"},
};
// Shared by `org`, `members` and `fleet`: a parameter added here is offered by all three.
constexpr OpParam k_hub_org[] = {
    {"org", "string", true, "the org"},
};
// `who` is a label and does not bind the invite to a person; `invite_accept` asks for the token
// and nothing else. Without `role` the invite is for a `member`.
constexpr OpParam k_invite[] = {
    {"org", "string", true, "the org"},
    {"who", "string", true, "who it is for (a label for the list)"},
    {"role", "string", false, "viewer, member, admin or owner (default member)"},
};
constexpr OpParam k_invite_accept[] = {
    {"token", "string", true, "the invite token"},
};
// A call gives either `role` or `remove`. A list like this can mark a parameter as required or
// not, but it cannot say `one of these two`, so neither is marked and the schema does not show the
// rule. `ask` has the same case with `from` and `issue`; there the help text says it.
constexpr OpParam k_member_set[] = {
    {"org", "string", true, "the org"},
    {"user", "string", true, "the member"},
    {"role", "string", false, "the new role"},
    {"remove", "boolean", false, "remove them instead"},
};
constexpr OpParam k_link_claim[] = {
    {"org", "string", true, "the org"},
    {"hash", "string", true, "the link code"},
    {"name", "string", true, "the daemon's name (a DNS label)"},
};
constexpr OpParam k_hosts[] = {
    {"token", "string", false, "only the hosts that joined with this join token, by its id"},
};
constexpr OpParam k_host_set[] = {
    {"id", "string", true, "the host's id as `hosts` lists it"},
    {"state", "string", true, "only this state"},
};
constexpr OpParam k_host_remove[] = {
    {"id", "string", true, "the id"},
};
constexpr OpParam k_join_token_mint[] = {
    {"uses", "number", false, "how many machines may join with it"},
    {"hours", "number", false, "hours until it expires"},
    {"labels", "string", false, "`key=value,key=value`, every joining host gets them"},
    {"cidrs", "string", false, "the addresses a join may come from; none: any"},
    {"approve", "boolean", false, "each joining host waits for `host_set` `active` before it takes work"},
};
constexpr OpParam k_join_token_revoke[] = {
    {"id", "string", true, "the id"},
    {"remove_hosts", "boolean", false, "remove hosts"},
};
constexpr OpParam k_cloud_binds[] = {
    {"days", "integer", false, "days of audit; default 7"},
};
constexpr OpParam k_cloud_console[] = {
    {"ceiling", "string", false, "`read` or `operate`"},
};
constexpr OpParam k_account_add[] = {
    {"name", "string", true, "1 to 64 of a-z, 0-9 and - _ . @"},
    {"password", "string", true, "at least 12 characters"},
    {"scope", "string", false, "a scope word: read, operate, agent or manage; default read"},
};
constexpr OpParam k_account_remove[] = {
    {"name", "string", true, "the name"},
};
// `name` is required even for one's own password. A project-limited token is refused whatever it
// names, since this is one of the ops that check_op_reach turns away first.
constexpr OpParam k_account_password[] = {
    {"name", "string", true, "the name"},
    {"password", "string", true, "at least 12 characters"},
};
constexpr OpParam k_standing[] = {
    {"repo", "string", true, "owner/name"},
    {"base", "string", false, "the target branch; default the repo's first target"},
    {"days", "number", false, "how far back to look; default 1"},
};
// `claimable` has three states: true, false and absent each give a different list. Filling in
// false for a caller that left it out would hide the items it can claim. `repo` is compared as
// text, so for a caller whose reach is not limited a misspelt name matches no item and is not
// reported as unregistered.
constexpr OpParam k_work[] = {
    {"type", "string|array", false, "`pr`, `issue` or a list of them"},
    {"kind", "string", false, "fix, rebase or issue (older form of `type`)"},
    {"claimable", "boolean", false, "when present, true keeps only the items a claim by this caller gets now, false only those it does not; absent keeps both"},
    {"repo", "string", false, "only this repo's items, compared by name, not looked up in the registry"},
    {"brief", "boolean", false, "each item without its diff, log excerpt or attempts"},
    {"agent", "string", false, "the agent the call is made for, when one token fronts several"},
};
// The window is held to 1 to 62 days and never refused: 0 is read as 1, and 90 as 62.
constexpr OpParam k_releases[] = {
    {"days", "integer", false, "the window; default 30; a value below 1 counts as 1, one above 62 as 62"},
};
constexpr OpParam k_shadow[] = {
    {"repo", "string", true, "owner/name"},
};
constexpr OpParam k_limits[] = {
    {"provider", "string", false, "only this provider"},
};
constexpr OpParam k_latency[] = {
    {"repo", "string", true, "owner/name"},
};
// `limit` shortens the list, not the counts: of a test with 800 runs, 50 are listed by default
// while the counts cover all 800. `test` may start at any `::` boundary, so `b::c` and `c` both
// name `a::b::c`.
constexpr OpParam k_test_history[] = {
    {"repo", "string", true, "owner/name"},
    {"test", "string", true, "the test's name as the log prints it, or its path from any `::` boundary, `module::test_name`"},
    {"limit", "number", false, "how many runs to list; default 50, at least 1, at most 500; the counts always cover every run"},
};
constexpr OpParam k_shadow_replay[] = {
    {"repo", "string", true, "owner/name"},
    {"base", "string", false, "the branch the changes merged into; any JSON string is taken as it is; default the repo's first target"},
    {"days", "number", false, "how far back; default 7, at least 1, at most 90; a fraction is cut"},
};
constexpr OpParam k_unquarantine[] = {
    {"test", "string", true, "the test, as the ledger names it"},
};
// `from`, `head` and `change` are ways to say what is to be explained, so none is marked required.
// `change` is typed `number` here; the schema widens it to an integer or a text, as it does for
// every parameter of that name.
constexpr OpParam k_explain[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", false, "the branch moving: its check order, and why"},
    {"head", "string", false, "the compared head, 7 characters or more; or give `change`"},
    {"change", "number", false, "the change number: its latest compared head"},
    {"cause", "string", false, "the cause"},
};
// Only `repo` is required, because the same op changes a repo that is registered already, and what
// is left out keeps its value. For `forge` this means the stored kind first, and `github` only
// when there is none. `merge_name` and `merge_email` go together.
constexpr OpParam k_repo_add[] = {
    {"repo", "string", true, "owner/name"},
    {"forge", "string", false, "github, gitea or forgejo; default the stored one, else github"},
    {"root", "string", false, "the forge's URL for Gitea or GitHub Enterprise"},
    {"config_branch", "string", false, "the branch whose .ci/ holds the branch files"},
    {"config", "string", false, "`branch` or `target`"},
    {"shadow", "boolean", false, "watch beside another CI without acting"},
    {"theirs", "string", false, "the other CI's checks, comma-separated"},
    {"targets", "string", false, "target branches, comma-separated"},
    {"agents", "boolean", false, "agents may take its work"},
    {"issues", "string", false, "off, all, or a label"},
    {"webhook", "boolean", false, "keep a forge webhook (default: on, off for a shadow repo)"},
    {"merge_name", "string", false, "the name of tested merge commits (with merge_email)"},
    {"merge_email", "string", false, "the e-mail of tested merge commits (with merge_name)"},
    {"conflict_push", "boolean", false, "push a mechanical conflict's resolution to the change's branch (default true)"},
    {"conflict_off_branch", "boolean", false,
     "test a settled conflict on Halvorix's own ref and merge it from there, never writing to the change's branch, "
     "where the target takes a fast-forward push (default true)"},
    {"project", "string", false, "project"},
};
// Leaving `secret` out reads the one kept, giving it sets a new one. Both acts go through one row,
// so both need the scope `manage` and count as changing state.
constexpr OpParam k_webhook_secret[] = {
    {"repo", "string", true, "owner/name"},
    {"secret", "string", false, "set this secret (16 characters or more) instead of reading the one kept"},
};
// `url` and `via` are settings of the whole tenant, while `repo` narrows the work to one repo.
// check_op_reach keeps them apart: it refuses a project-limited token that sets either, and
// otherwise lets it work on a repo in its reach.
constexpr OpParam k_webhook_sync[] = {
    {"url", "string", false, "the daemon's public base URL; the empty string clears it"},
    {"via", "string", false, "`none` or `relay`"},
    {"repo", "string", false, "only this repo"},
};
// `declined` does not read texts: the string `false` in quotes counts as true, and the bare JSON
// false is needed to say no.
constexpr OpParam k_setup_choose[] = {
    {"item", "string", true, "`webhooks` or `notifications`"},
    {"declined", "boolean", false, "only a JSON boolean is read; any other value counts as true"},
    {"note", "string", false, "one line saying why"},
};
// Differs from k_setup_choose in the help of `item` alone, as the install and a tenant have
// different things to choose. A change to the other two entries belongs in both lists.
constexpr OpParam k_host_setup_choose[] = {
    {"item", "string", true, "`cloud`, `backups` or `updates`"},
    {"declined", "boolean", false, "only a JSON boolean is read; any other value counts as true"},
    {"note", "string", false, "one line saying why"},
};
constexpr OpParam k_repo_remove[] = {
    {"repo", "string", true, "owner/name"},
};
constexpr OpParam k_pause[] = {
    {"repo", "string", true, "owner/name"},
};
constexpr OpParam k_resume[] = {
    {"repo", "string", true, "owner/name"},
};
// By the row's help, 0 means no cap. It does not stop the repo from spending; `pause` is the op
// that stops work on a repo.
constexpr OpParam k_set_budget[] = {
    {"repo", "string", true, "owner/name"},
    {"dollars", "number", false, "dollars a day"},
    {"minutes", "number", false, "machine minutes a day"},
};
// Without `repo` the backend is turned on for the whole tenant. A project-limited token cannot get
// that far: its single repo is filled in, and with several it is told to name one, since the op's
// scope is `manage`. `backend_disable` behaves the same way.
constexpr OpParam k_backend_enable[] = {
    {"name", "string", true, "the backend"},
    {"repo", "string", false, "this repo only"},
};
constexpr OpParam k_backend_disable[] = {
    {"name", "string", true, "the backend"},
    {"repo", "string", false, "this repo only"},
};
// `step` counts on from the present series, while `series` names the new one outright. One of them
// is needed, but neither is marked, as either can take the other's place.
constexpr OpParam k_release_series[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch file with the release step (`main` for `.ci/main.yaml`)"},
    {"step", "string", false, "`minor` (0.5 → 0.6) or `major` (0.5 → 1.0); or give `series`"},
    {"series", "string", false, "the series to start, like `0.7` or `2`"},
};
// `from` wins over `path`: when both are given, `path` is not read. The repo settings can be named
// either way, as `from: repo` or as `path: .ci/repo.yaml`.
constexpr OpParam k_save_branch_file[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", false, "the branch the file is for; `repo` names the repo file"},
    {"path", "string", false, "the file's path, read only when `from` is absent"},
    {"text", "string", true, "the YAML"},
    {"message", "string", false, "the commit message"},
};
constexpr OpParam k_rejudge[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
};
// Parameter names are compared whole, so `changes` is not taken for `change`: op_takes_change
// answers false, and the schema does not replace its type. The two bars in the type give three
// choices in the schema, a string, an integer or an array.
constexpr OpParam k_remerge[] = {
    {"repo", "string", true, "owner/name"},
    {"changes", "string|integer|array", true, "the changes: numbers or branches, comma-separated (or a JSON array)"},
    {"policy", "string", false, "one-shot: `glob=target|ours|union|regenerate`, comma-separated (or a JSON object); `target` takes the target's side and drops the change's hunks in those files"},
};
constexpr OpParam k_work_dismiss[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
    {"reason", "string", true, "reason"},
};
// Without `steps` every spent step is handed back, which is the largest effect the op has; `steps:
// 1` hands back a single one.
constexpr OpParam k_ladder_reset[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
    {"reason", "string", true, "reason"},
    {"steps", "integer", false, "how many spent steps to hand back (a whole number); every spent step when absent"},
};
// `key` picks one result. `red_log` picks by content, and every red result whose log contains the
// text goes, so a short or common text can forget far more than was meant.
constexpr OpParam k_forget_results[] = {
    {"key", "string", false, "a result key"},
    {"red_log", "string", false, "forget every red result whose log contains this text"},
};
// A hooks file, as the help of the ops that replace one shows it.
constexpr std::string_view kHooksFileHelp =
    "the whole hooks file, YAML: `hooks: {team: {events: [move.red, move.merged], repos: [acme/web], webhook: {url: "
    "https://hooks.example/ci}}}`; each hook picks `events` (`hooks` lists their names), optionally `repos`, and "
    "delivers to a `webhook: {url: …}` or, in the host's hands, a `plugin: {path: /…}`";
// Serves both `set_hooks` and `set_host_hooks`. The text is the whole file, so a hook that it
// leaves out is gone after the call; read the present file first with `hooks` or `host_hooks`.
constexpr OpParam k_set_hooks[] = {
    {"text", "string", true, kHooksFileHelp},
};
// `fields` is an open object because each kind of channel has fields of its own, which
// `notify_kinds` lists. This table cannot check what is inside it.
constexpr OpParam k_notify_channel_add[] = {
    {"personal", "boolean", false, "the caller's own channel"},
    {"kind", "string", true, "the kind"},
    {"fields", "object", false, "the kind's fields, its secrets among them"},
    {"name", "string", true, "what to call it"},
};
constexpr OpParam k_notify_channel_test[] = {
    {"id", "string", true, "the channel's id"},
};
constexpr OpParam k_notify_channel_remove[] = {
    {"id", "string", true, "the id"},
};
constexpr OpParam k_set_own_backends[] = {
    {"text", "string", true, "the YAML"},
};
// Serves `tasks_set` and `tasks_set_host`. The text replaces the whole file, so a task it does not
// mention is dropped; `tasks_save` is the op that changes one task and leaves the others.
constexpr OpParam k_tasks_set[] = {
    {"text", "string", true, "the YAML of the whole tasks file"},
};
// Only `name` is required, since the op also changes a task that exists; `argv` is needed just to
// create one. As `argv` is a list and no shell reads it, an argument with a space in it stays one
// argument. `timeout` takes 1800 or `30m` for the same half hour.
constexpr OpParam k_tasks_save[] = {
    {"name", "string", true, "the job"},
    {"argv", "array", false, "its command and arguments, never a shell line; needed to create it"},
    {"schedule", "string", false, "a cron schedule in UTC, `continuous` or `manual`"},
    {"requires", "string", false, "capabilities its backend must have, comma-separated"},
    {"priority", "string", false, "idle, normal or high"},
    {"timeout", "string|integer", false, "seconds, or 90s, 30m, 2h"},
    {"os", "string", false, "linux, macos, windows"},
    {"arch", "string", false, "x86_64, aarch64"},
    {"env", "object", false, "NAME to a value, or to {\"secret\": NAME}"},
    {"forge_budget", "string", false, "a share of a forge account's API budget"},
};
// The install's own form of an op: its parameters and `more` after them.
template <size_t N, size_t M>
constexpr std::array<OpParam, N + M> host_params(const OpParam (&tenant)[N], const OpParam (&more)[M]) {
  // The sizes are taken from the two arrays, so the result has exactly as many places as there are
  // entries. The first loop fills places 0 to N - 1, the second N to N + M - 1; no empty entry is
  // left over to show up as a nameless parameter.
  std::array<OpParam, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = tenant[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = more[i];
  return out;
}
// An array of a single entry, because host_params takes its second part as an array. The tenant's
// own list of `tasks_save` does not have `volume`.
constexpr OpParam k_volume[] = {
    {"volume", "string", false, "a directory on its backend that persists between runs (absolute), as {volume}"},
};
// The tenant's ten entries and `volume` make eleven. An entry added to k_tasks_save turns up here
// without further work, and before `volume`.
constexpr auto k_tasks_save_host = host_params(k_tasks_save, k_volume);
// Leaving `paused` out pauses the job, so resuming takes an explicit false. Serves both
// `tasks_pause` and `tasks_pause_host`.
constexpr OpParam k_tasks_pause[] = {
    {"name", "string", true, "the job"},
    {"paused", "boolean", false, "false resumes; default: pause"},
};
// `continuous` and `once` pull in opposite directions: the first makes a command start again each
// time it ends, the second takes a single run of a task that is continuous already. Neither `task`
// nor `argv` is marked required, because one stands in for the other.
constexpr OpParam k_runs_add[] = {
    {"task", "string", false, "a named task; else `argv` is the run's own"},
    {"argv", "array", false, "the command and its arguments"},
    {"requires", "string", false, "capabilities, comma-separated"},
    {"os", "string", false, "linux, macos, windows"},
    {"arch", "string", false, "x86_64, aarch64"},
    {"priority", "string", false, "idle, normal or high"},
    {"env", "object", false, "NAME to a value, or to {\"secret\": NAME}"},
    {"forge_budget", "string", false, "a share of a forge account's API budget"},
    {"timeout", "string|integer", false, "past it the run stops with exit 124"},
    {"continuous", "boolean", false, "run again whenever a run ends, until `runs_cancel`"},
    {"name", "string", false, "a continuous command's task name"},
    {"once", "boolean", false, "a single run of a continuous task"},
};
// Written out and not built by host_params, because the help of `continuous` has to name
// `runs_cancel_host`. The other entries, apart from the added `volume`, are the same as in
// k_runs_add, so a change to one of them has to be made in both lists.
constexpr OpParam k_runs_add_host[] = {
    {"task", "string", false, "a named task; else `argv` is the run's own"},
    {"argv", "array", false, "the command and its arguments"},
    {"requires", "string", false, "capabilities, comma-separated"},
    {"os", "string", false, "linux, macos, windows"},
    {"arch", "string", false, "x86_64, aarch64"},
    {"priority", "string", false, "idle, normal or high"},
    {"env", "object", false, "NAME to a value, or to {\"secret\": NAME}"},
    {"forge_budget", "string", false, "a share of a forge account's API budget"},
    {"timeout", "string|integer", false, "past it the run stops with exit 124"},
    {"continuous", "boolean", false, "run again whenever a run ends, until `runs_cancel_host`"},
    {"name", "string", false, "a continuous command's task name"},
    {"once", "boolean", false, "a single run of a continuous task"},
    {"volume", "string", false, "a directory on its backend that persists between runs (absolute), as {volume}"},
};
// Serves `runs_list` and `runs_list_host`. The lists for the log, for showing a run and for
// cancelling one are shared between the tenant's and the install's ops in the same way.
constexpr OpParam k_runs_list[] = {
    {"task", "string", false, "this task's runs alone"},
    {"limit", "integer", false, "at most this many; default 50"},
};
// `from` is a byte offset here. Its type `integer` keeps op_takes_change false, so the number is
// not taken for a branch or a change.
constexpr OpParam k_runs_log[] = {
    {"id", "string", true, "the run"},
    {"from", "integer", false, "the byte to read from; default 0"},
};
constexpr OpParam k_runs_show[] = {
    {"id", "string", true, "the run"},
};
// One parameter takes two sorts of name: a run's id stops that run, and a continuous task's name
// stops the series, which would otherwise start the next run.
constexpr OpParam k_runs_cancel[] = {
    {"id", "string", true, "a run id, or a continuous task's name"},
};
// Serves `set_limits` and `set_host_limits`, which take the same form of text at two levels: the
// install's overrides hold for every tenant that does not override its own.
constexpr OpParam k_set_limits[] = {
    {"text", "string", true, "the YAML"},
};
constexpr OpParam k_set_host_secret[] = {
    {"name", "string", true, "the name (not starting HALVORIX_)"},
    // Required, but asked for only once the name passes.
    {"value", "string", false, "the value (required); never shown again"},
};
// `value` is optional because a call may change only the scope of a secret that exists. Leaving
// `repos` out makes the secret tenant-wide as far as reach goes, so check_op_reach refuses a
// project-limited token that does so.
constexpr OpParam k_set_secret[] = {
    {"name", "string", true, "the name"},
    {"value", "string", false, "the value; never shown again"},
    {"repos", "string", false, "repos, comma-separated"},
    {"branches", "string", false, "branch globs, comma-separated"},
    {"checks", "string", false, "check names, comma-separated"},
    {"untrusted", "boolean", false, "changes from untrusted authors get it too"},
};
constexpr OpParam k_delete_secret[] = {
    {"name", "string", true, "the name"},
};
// Without `repo` it is the tenant's token that is set. A project-limited token never does this by
// leaving `repo` out: check_op_reach fills in its single repo, or refuses the call when there are
// several.
constexpr OpParam k_set_forge_token[] = {
    {"token", "string", true, "the token; surrounding white space is dropped"},
    {"repo", "string", false, "that repo's own token; none: the tenant's"},
};
constexpr OpParam k_set_agent_budget[] = {
    {"dollars", "number", false, "dollars a day"},
    {"tokens", "number", false, "tokens a day, taken as a whole non-negative number"},
};
constexpr OpParam k_set_owners[] = {
    {"logins", "string|array", true, "forge logins, comma-separated (or a JSON array; [] clears them)"},
};
// The branch is called `branch` and not `from`, so op_takes_change answers false. That fits the
// op: the change request may not exist yet, as the daemon opens it when needed, and only then are
// `title` and `body` used.
constexpr OpParam k_done[] = {
    {"repo", "string", true, "owner/name"},
    {"branch", "string", true, "the branch"},
    {"fixes", "string", false, "the check of the target's red that this change fixes"},
    {"title", "string", false, "the words of the change request when the daemon opens it"},
    {"body", "string", false, "the words of the change request when the daemon opens it"},
    {"agent", "string", false, "the agent the call is made for, when one token fronts several"},
};
constexpr OpParam k_poke[] = {
    {"repo", "string", true, "owner/name"},
    {"branch", "string", false, "only this branch"},
};
// An item is named by `from` or by `issue`, so neither is marked. `repo` is optional too, but not
// for a project-limited token with several repos: the scope `agent` is not `read`, and
// check_op_reach then insists on a repo.
constexpr OpParam k_claim[] = {
    {"repo", "string", false, "owner/name"},
    {"from", "string", false, "the branch moving"},
    {"issue", "number", false, "issue"},
    {"type", "string|array", false, "type"},
    {"kind", "string", false, "the kind"},
    {"head", "string", false, "the head refused, a full commit id; default the move's head now"},
    {"runtime", "string", false, "runtime"},
    {"timeout_secs", "number", false, "timeout secs"},
    {"agent", "string", false, "the agent the call is made for, when one token fronts several"},
};
// `summary` is required even when the attempt did nothing, for it then says why. `spent` tells an
// attempt that ran but could not push from one that never ran; `pushed` left empty would not show
// the difference.
constexpr OpParam k_report[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", false, "the branch moving"},
    {"issue", "number", false, "issue"},
    {"summary", "string", true, "what the attempt did, or why it did nothing"},
    {"pushed", "string", false, "pushed"},
    {"limited", "boolean", false, "limited"},
    {"spent", "boolean", false, "nothing was pushed but the attempt was spent (the runtime ran and its push failed, or the branch is gone"},
    {"dollars", "number", false, "dollars"},
    {"tokens", "number", false, "tokens"},
    {"agent", "string", false, "the agent the call is made for, when one token fronts several"},
};
constexpr OpParam k_recheck[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
    {"reason", "string", true, "why the red is not the change's doing"},
};
constexpr OpParam k_ask[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", false, "the branch moving; required unless `issue` is given"},
    {"issue", "integer", false, "the issue item the question is about"},
    {"question", "string", true, "question"},
    {"agent", "string", false, "the agent the call is made for, when one token fronts several"},
};
// `steps` and `script` exclude each other, and `args` goes to the one step named or to the script.
// `bundle` and `commit` belong together: the bundle carries the commit under refs/halvorix/upload.
// The fallback of 3600 seconds is one hour.
constexpr OpParam k_run[] = {
    {"repo", "string", true, "owner/name"},
    {"ref", "string", true, "a branch of the repo, or a commit on one of its branches"},
    {"steps", "string|array", false, "a .ci file (`ci`), a file and steps (`ci:test,lint`), step names, or a list of step names"},
    {"script", "string", false, "a shell command to run instead of steps"},
    {"backend", "string", false, "`auto` or absent: the picker chooses"},
    {"timeout", "integer", false, "seconds, at least 1; default the file's deadline or 3600"},
    {"args", "string|array", false, "words for the one step named, or for the script"},
    {"bundle", "string", false, "a git bundle in base64 holding `commit` as refs/halvorix/upload"},
    {"commit", "string", false, "the uploaded commit, 40 hex digits"},
};
constexpr OpParam k_runs[] = {
    {"repo", "string", false, "only this repo's runs"},
    {"state", "string", false, "only runs in this state"},
    {"limit", "integer", false, "at most this many; default 50"},
};
// There are two ways to read. With `after` the caller follows the log from a byte offset and may
// `wait` for more; without it the last `lines` are given. So `wait` means nothing without `after`,
// and `lines` nothing with it.
constexpr OpParam k_run_log[] = {
    {"after", "integer", false, "a byte offset: the `next` of the last answer"},
    {"wait", "integer", false, "with `after`, seconds to wait for more; at most 25"},
    {"lines", "integer", false, "without `after`, the last lines; default 100, at most 2000"},
    {"id", "string", true, "the run"},
};
constexpr OpParam k_run_cancel[] = {
    {"id", "string", true, "the id"},
};
constexpr OpParam k_questions[] = {
    {"all", "string", false, "include closed questions"},
};
constexpr OpParam k_answer[] = {
    {"id", "string", true, "the question"},
    {"ruling", "string", true, "the answer"},
};
// `head` ties the approval to the commit the person looked at. Without it the head at the time of
// the call is taken, which may be a newer one if somebody has pushed in between. The same goes for
// `reject`.
constexpr OpParam k_approve[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
    {"head", "string", false, "the head approved, a full commit id; default the move's head now"},
};
constexpr OpParam k_reject[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
    {"note", "string", true, "what to change"},
    {"head", "string", false, "the head refused, a full commit id; default the move's head now"},
};
constexpr OpParam k_approval_diff[] = {
    {"repo", "string", true, "owner/name"},
    {"from", "string", true, "the branch moving"},
};
// `all` has to be written out for both the question and the tenant, and both are required. A pin
// over everything therefore cannot come about by leaving an argument out.
constexpr OpParam k_brain_pin[] = {
    {"question", "string", true, "place, duration, green, class, value or all"},
    {"tenant", "string", true, "a tenant, or all"},
    {"why", "string", true, "why: shown beside every decision it holds"},
};
// The pair has to be the one that was pinned: a pin set for `all` tenants is not lifted for a
// single tenant by naming it here.
constexpr OpParam k_brain_unpin[] = {
    {"question", "string", true, "as pinned"},
    {"tenant", "string", true, "as pinned"},
};
// `why` is not marked because it is needed only together with `share`. Leaving `share` out goes
// back to the default of 0.02, on average two ordinary placements in a hundred.
constexpr OpParam k_brain_slice[] = {
    {"share", "number", false, "a chance from 0 to 1 (0.02 is 2%); left out: the default"},
    {"why", "string", false, "why: shown on the brain page (required with a share)"},
};
constexpr OpParam k_tenant_add[] = {
    {"name", "string", true, "the tenant: a-z, 0-9 and -, 1 to 40 long"},
};
// `tenant` is where the repo is now and `to` where it goes, so moving it back swaps the two.
// `project` and `title` speak of the target tenant, and `title` counts only when the project is
// made by this move.
constexpr OpParam k_repo_move[] = {
    {"tenant", "string", true, "the tenant it is in now"},
    {"repo", "string", true, "owner/name"},
    {"to", "string", true, "the tenant it goes to"},
    {"project", "string", false,
     "the project there, by name (made if it has none); none: the name of the one it is in now"},
    {"title", "string", false, "the project's title, when it is made there"},
    {"dry_run", "boolean", false, "only report what would move"},
};
constexpr OpParam k_host_unshipped[] = {
    {"hours", "number", false, "the window in hours; default 168, within 1 to 8784"},
};
constexpr OpParam k_fix_candidates[] = {
    {"days", "number", false, "how far back to look; default 30, within 1 to 3660"},
    {"min_score", "number", false, "the score from which an issue is due; default 50"},
};
// Without `since` the wait starts from now, so what happened before the first call is not told.
// Later calls pass on `next`, which leaves no gap between two waits.
constexpr OpParam k_host_watch[] = {
    {"since", "number", false, "the `next` of the last answer; none: from now on"},
    {"wait", "number", false, "seconds to wait for news (default 25, at most 25)"},
};
constexpr OpParam k_incident_clear[] = {
    {"backend", "string", true, "the backend as tenants know it (or its incident's key)"},
};
constexpr OpParam k_tokens[] = {
    {"tenant", "string", false, "the tenant"},
};
// `tenant` changes both what is minted and its default scope: with it a tenant token at `read`,
// without it a host token at `admin`. Leaving it out by mistake thus gives a far stronger token
// than was meant.
constexpr OpParam k_token_mint[] = {
    {"tenant", "string", false, "the tenant; none: a host token"},
    {"who", "string", true, "who holds it"},
    {"scope", "string", false, "its scopes, comma-separated; default `read` for a tenant, `admin` for the host"},
    {"member", "string", false, "the tenant's member it stands for"},
    {"kind", "string", false, "`human` or `agent`; default by the way it is minted"},
};
constexpr OpParam k_host_member_link[] = {
    {"tenant", "string", true, "the tenant"},
    {"member", "string", true, "the member's name"},
    {"token", "string", false, "a token's id, as `tokens` lists it"},
    {"forge", "string", false, "a forge account: <forge kind>:<numeric id> (<forge kind>:<host>:<id>)"},
};
constexpr OpParam k_token_revoke[] = {
    {"tenant", "string", false, "the tenant"},
    {"id", "string", true, "the token's id, as `tokens` lists it"},
};
constexpr OpParam k_cloud_connect[] = {
    {"tenant", "string", true, "the tenant"},
    {"url", "string", false, "the relay's site"},
};
constexpr OpParam k_cloud_disconnect[] = {
    {"tenant", "string", true, "the tenant"},
};
constexpr OpParam k_cloud_link[] = {
    {"tenant", "string", true, "the tenant"},
    {"hash", "string", false, "the link token's hash"},
    {"remove", "boolean", false, "remove the link"},
};
constexpr OpParam k_cloud_access_setup[] = {
    {"team", "string", true, "the access team"},
    {"allow", "string", true, "who may pass, comma-separated"},
};
constexpr OpParam k_update_stage[] = {
    {"binary", "string", true, "the release binary's path"},
};
constexpr OpParam k_update_channel[] = {
    {"url", "string", false, "a download site (https://...)"},
    {"tenant", "string", false, "the tenant whose repo's releases are followed"},
    {"repo", "string", false, "the repo, owner/name"},
    {"pin", "string", false, "take this version alone"},
};
constexpr OpParam k_update_settings[] = {
    {"mode", "string", true, "the update mode"},
};
constexpr OpParam k_setup_step[] = {
    {"step", "string", false, "the step: address, tenants, backends, forge, repos, webhooks, updates, cloud, agent"},
    {"state", "string", false, "`done` (the default) or `skipped`"},
    {"note", "string", false, "what was set, in one line"},
};
constexpr OpParam k_setup_agent[] = {
    {"tenant", "string", true, "the tenant"},
    {"who", "string", false, "the agent's name (default: agent)"},
};
constexpr OpParam k_setup_detect[] = {
    {"seen", "string", false, "the host (and port) setup was reached on"},
};
constexpr OpParam k_hosts_host[] = {
    {"tenant", "string", false, "the tenant; none: the install's own compute"},
    {"token", "string", false, "only the hosts that joined with this join token, by its id"},
};
// Without `tenant` this list covers every token, whereas in k_hosts_host the same omission means
// the install's own compute alone. The two cannot share an entry.
constexpr OpParam k_join_tokens_host[] = {
    {"tenant", "string", false, "the tenant; none: every token"},
};
// The default lifetime depends on `uses`: one hour for a single machine, 24 when several may join.
// The longest, 720 hours, is 30 days. Without `tenant` the machines join the install's own
// compute.
constexpr OpParam k_join_token_mint_host[] = {
    {"tenant", "string", false, "the tenant whose own machine joins; none: the install's own compute"},
    {"uses", "number", false, "how many machines may join with it (default 1)"},
    {"hours", "number", false, "how long it works (default 1, or 24 with several uses; at most 720)"},
    {"labels", "string", false, "`key=value,key=value`, every joining host gets them"},
    {"cidrs", "string", false, "the addresses a join may come from, CIDRs comma-separated"},
    {"approve", "boolean", false, "each joining host waits for `host_set_host` `active` before it takes work"},
};
constexpr OpParam k_join_token_revoke_host[] = {
    {"id", "string", true, "the join token's id"},
    {"remove_hosts", "boolean", false, "also remove the hosts that joined with it"},
};
constexpr OpParam k_host_set_host[] = {
    {"id", "string", true, "the host's id as `hosts_host` lists it"},
    {"state", "string", true, "active, paused or draining"},
};
constexpr OpParam k_host_remove_host[] = {
    {"id", "string", true, "the host's id as `hosts_host` lists it"},
};
// `quota` needs `tenant` to say whose it is, while `proxies` holds for the install. The two
// settings are independent, so nothing is marked required.
constexpr OpParam k_host_settings_host[] = {
    {"tenant", "string", false, "the tenant whose quota `quota` sets"},
    {"quota", "number", false, "how many machines of the tenant may join"},
    {"proxies", "string", false, "the reverse proxies trusted to say who sent a request, CIDRs comma-separated"},
};
// `on` is required and has no default, so a call that forgets it cannot switch the compute either
// way.
constexpr OpParam k_set_compute[] = {
    {"tenant", "string", true, "the tenant"},
    {"on", "boolean", true, "true: the install's compute takes the tenant's work; false: it does not"},
};
constexpr OpParam k_set_backends[] = {
    {"tenant", "string", true, "the tenant"},
    {"text", "string", true, "the YAML of the tenant's own backends file"},
};
// `cert` decides which of the others matter: `cert_file` and `key_file` belong to `files`. Nothing
// is required, as what is left out keeps its value; the defaults named here are for what has not
// been set before.
constexpr OpParam k_ui_setup[] = {
    {"reach", "string", false, "who reaches the UI: lan (default), localhost or link"},
    {"port", "integer|string", false, "its port, 1 to 65535 (default 443)"},
    {"cert", "string", false, "its certificate: ip (default) or hostname under the install's CA, or files"},
    {"host", "string", false, "the names the certificate carries, comma-separated, the URL's first"},
    {"cert_file", "string", false, "with files: the PEM chain"},
    {"key_file", "string", false, "with files: its PEM key"},
};
constexpr OpParam k_set_host_backends[] = {
    {"text", "string", true, "the YAML of the whole backends file"},
};
constexpr OpParam k_backend_add[] = {
    {"kind", "string", true, "ec2, brindlow or local"},
    {"name", "string", true, "its name: lowercase letters, digits and -, led by a letter"},
    {"fields", "object", false, "the kind's fields, its key's among them (see backend_kinds)"},
};
// A field that is left out stays as it is, and one given empty goes back to its default. The key
// is the exception: its fields are replaced together, so all of them must be sent when one
// changes.
constexpr OpParam k_backend_edit[] = {
    {"name", "string", true, "the backend"},
    {"fields", "object", false, "the fields to change (empty: the default); the key's replace the key whole"},
};
// Serves `backend_remove` and `backend_test`, which need nothing but the name.
constexpr OpParam k_backend_name[] = {
    {"name", "string", true, "the backend"},
};
constexpr OpParam k_set_seams[] = {
    {"text", "string", true, "the YAML of the whole seams.yaml"},
};
// Leaving `url` out stops the backups. A call that means to change only `every` has to repeat the
// present `url`.
constexpr OpParam k_backup_set[] = {
    {"url", "string", false,
     "an absolute path (or file://), or a bucket URL (planned, docs/design/backups.md); none or empty: stop backing up"},
    {"every", "integer", false, "seconds between snapshots (default 3600)"},
};
// Shares its help text with k_set_hooks, so the file's form is described in one place. Naming the
// tenant is what the operator's op adds.
constexpr OpParam k_set_tenant_hooks[] = {
    {"tenant", "string", true, "the tenant"},
    {"text", "string", true, kHooksFileHelp},
};

// ---- the rows, in table order ---------------------------------------------------------
// A row ending `Wired::no` is an op this build does not answer yet: it is
// listed nowhere and answers 501. Drop the mark when the op's arm lands.

constexpr OpSpec kRows[] = {
    {"health", "The tenant's health: its loop, passes, alarms and the forge budget.", {}, S::read, false, true},
    {"watch", "Waits for news of the tenant's changes and work items (a long poll of at most 25 s); give `since` the `next` of the last answer.", k_watch, S::read, false, true},
    {"my_work", "The work items of the caller's own changes: reds to fix and conflicts to resolve.", k_my_work, S::read, false, true},
    {"me_update", "Sets or clears what the caller is known by (the forge login it claims).", k_me_update, S::read, false, false, Wired::yes, Effect::changes},
    {"jobs", "The check jobs running and queued now.", {}, S::read, false, true},
    {"capacity", "The compute the tenant's checks may use now and how busy it is.", {}, S::read, false, true},
    {"job_cancel", "Cancel a running job (its whole process group, here or on the host); its PR holds at that head until a new head or a rejudge.", k_job_cancel, S::operate, false, true},
    {"move_cancel", "Cancel every job of a PR and hold it at its head until a new head or a rejudge. With `drain` it is a pause that ends by itself: nothing holds the PR, and it is tested again on the next pass.", k_move_cancel, S::operate, false, true},
    {"hold_known", "Holds a change on a known failure until it is settled.", k_hold_known, S::operate, false, true},
    {"holds", "The changes held on known failures.", {}, S::read, false, true},
    {"prioritize",
     "Put a change first: when check capacity is short, its checks start ahead of the tenant's other waiting "
     "changes, and in the merge queue a PR in no batch in flight is tested on its own ahead of the queue and "
     "merges as soon as it passes; one already in a batch in flight keeps its place there, tested with the PRs "
     "ahead, and is tested on its own beside them too. With the `alone` label it goes next, on its own. Use it "
     "for a change that must not wait: a hotfix, or a change others are blocked on. Without it the order is "
     "automatic; a `priority` or `urgent` label on the change does the same. It changes the order only, never "
     "the checks or the check result. How many may go first at once is a budget learned from how this repo's "
     "earlier choices ended (merged or not) and how much of what it merged was prioritized: one that keeps "
     "merging earns room, one used on everything or that keeps missing loses it, and a choice over the budget "
     "waits in the automatic order and says why (`held`). `off` puts the change back in the automatic order; "
     "`moves` and `move` show who set it and when.",
     k_prioritize, S::operate, false, false},
    {"brain", "What the predictive models say and how they score.", k_brain, S::read, false, true},
    {"rate", "Rates an answer of the brain.", k_rate, S::operate, false, false},
    {"measure", "Measures one check of a change on demand.", k_measure, S::operate, false, true},
    {"artifact", "The raw output kept of a measured check.", k_artifact, S::read, false, false},
    {"alarms", "The tenant's alarms now.", {}, S::read, false, true},
    {"flow", "Where landed changes are on their way to live.", k_flow, S::read, false, true},
    {"unshipped", "Landed work that has not shipped yet.", k_unshipped, S::read, false, true},
    {"moves", "The changes moving into their targets, with their state; `state` keeps one state only.", k_moves, S::read, false, true},
    {"move", "One change moving into its target, with its checks, waits and causes.", k_move, S::read, false, true},
    {"train", "The merge train of a target: its batches and their checks.", k_train, S::read, false, true},
    {"changes_touching",
     "The open changes that touch what you touch, before the landing that would make it a conflict. With `from` (or "
     "`change`): the changes whose hunks overlap that change's, or sit next to them, at the target's tip (hunk "
     "grain). With `lines`: the same for the lines you are about to edit. With `paths` alone: every open change "
     "editing those files, labelled path grain (only about 1 in 11 such pairs conflict). A change in conflict is "
     "listed by the files its merge names (`conflict`). Each has its change, title, author, state, train position "
     "and paths. Advice only: never a lock, a claim or a hold.",
     k_changes_touching, S::read, false, true},
    {"verdicts", "The booked judgements of a change.", k_verdicts, S::read, false, false},
    {"log", "The log of one check of a change.", k_log, S::read, false, false},
    {"repos", "The registered repos with their settings and config drift.", {}, S::read, false, false},
    {"projects", "The tenant's projects and the repos in each.", {}, S::read, false, false},
    {"tenant", "The tenant's id and title.", {}, S::read, false, false},
    {"tenant_title", "Sets the tenant's title (one line; empty clears it).", k_tenant_title, S::manage, false, false},
    {"project_set", "Makes, renames or retitles a project and moves repos into it.", k_project_set, S::manage, false, false},
    {"backends", "The backends the tenant's checks may run on.", {}, S::read, false, false},
    {"branch_files", "The branch files of a repo.", k_branch_files, S::read, false, false},
    {"branch_file", "One branch file, as read and as explained.", k_branch_file, S::read, false, false},
    {"events", "Each `on:` event's last run on each target (push, schedule, tag, manual, upstream): its commit, state, checks, reds, and whether a failure blocks merges into the target branch.", {}, S::read, false, false},
    {"run_event", "Run a branch file's `manual` checks now, or its schedules now (`event: schedule`), at the latest commit on its target branch: queued like any other check run, and the result is in `events`.", k_run_event, S::operate, false, true},
    {"branch_file_check", "Checks a branch file's text without saving it.", k_branch_file_check, S::read, false, false},
    {"import_workflow", "Another CI's workflow as a branch file for target `to`: the YAML, and every line of the workflow as mapped, dropped (no effect on the check result) or not mapped. Nothing is saved. Without `kind`, the importers there are.", k_import_workflow, S::read, false, false},
    {"spend", "Compute minutes, money, waste and savings, and the forge API budget, over the last days.", k_spend, S::read, false, false},
    {"advice",
     "The waste advisor: each repo's measured waste as suggestions, most saving first, each with what it saves per "
     "move and per month (machine minutes, dollars, waiting) and the YAML diff to accept where the branch file is the "
     "cause; `automatic` marks what Halvorix does itself (the same result, provably).",
     k_advice, S::read, false, false, Wired::yes},
    {"usage", "The usage records of jobs, a page at a time.", k_usage, S::read, false, false},
    {"facts", "Facts of the tenant's log, filtered; `summary` counts them.", k_facts, S::read, false, false},
    {"backfill",
     "A repo's whole past as facts, so every model learns from all of it: git first (commits, authors as pseudonyms, "
     "touched paths, merges, what merged in what order, CI config, the hunks of change heads), then the forge's change "
     "requests (opened, updated, merged, closed, reviews, labels, merge queue) and every CI run with its jobs and "
     "durations, other CIs' included. Archived raw, derived into this tenant's facts as `source: backfill` at their own "
     "times; idempotent and resumable, at the forge budget's lowest priority, never touching a check result. With the "
     "daemon running it goes on in the background; call it again to go on.",
     k_backfill, S::operate, false, false},
    {"metrics", "Metrics computed from the facts.", k_metrics, S::read, false, false},
    {"autofix", "What the automatic fixes did and saved.", k_autofix, S::read, false, false},
    {"fix_feedback", "Says whether an automatic fix helped.", k_fix_feedback, S::operate, false, false},
    {"fact", "Records a fact by hand.", k_fact, S::operate, false, false},
    {"costs", "Costs by day, backend, check and change over the last days.", k_costs, S::read, false, false},
    {"whatif", "The jobs of the last days re-priced on each backend profile.", k_whatif, S::read, false, false},
    {"ladders", "The escalation ladders of the work items.", k_ladders, S::read, false, false},
    {"agents", "The agents that call this tenant and what they did last.", {}, S::read, false, false},
    {"tenant_tokens", "Who can reach this tenant: its tokens (never their text or hash) and the forge logins claimed for them.", {}, S::manage, false, false, Wired::yes, Effect::reads},
    {"member_add", "Mints a token for a person or agent of this tenant; its text is shown once, in this answer.", k_member_add, S::manage, false, false},
    {"member_link", "Links a token to forge logins, replacing its links (none unlinks).", k_member_link, S::operate, false, false},
    {"member_remove", "Revokes a token by its id.", k_member_remove, S::manage, false, false},
    {"join_token", "Mints a short-lived agent token for one host (an API token, not a compute join token).", k_join_token, S::manage, false, false},
    {"hub_bind", "Answers a person of the linked hub here, at read or operate.", k_hub_bind, S::operate, false, false},
    {"hub_unbind", "Stops answering a person of the linked hub here.", k_hub_unbind, S::operate, false, false},
    {"hosts", "The compute hosts joined to this tenant.", k_hosts, S::read, false, false},
    {"host_set", "Sets a joined host active, paused or draining.", k_host_set, S::operate, false, false},
    {"host_remove", "Removes a joined host.", k_host_remove, S::operate, false, false},
    {"join_tokens", "The join tokens of compute hosts (never their text).", {}, S::read, false, false},
    {"join_token_mint", "Mints a join token for a compute host; its text is shown once.", k_join_token_mint, S::operate, false, false},
    {"join_token_revoke", "Revokes a join token.", k_join_token_revoke, S::operate, false, false},
    {"cloud", "The tenant's cloud link: its address, whether a hub's key is pinned, and the hub people answered here.", {}, S::read, false, false},
    {"cloud_claim", "Mints a claim code that ties the tenant to its cloud console.", {}, S::operate, false, false},
    {"cloud_binds", "The cloud consoles bound to this tenant.", k_cloud_binds, S::manage, false, false, Wired::yes, Effect::reads},
    {"cloud_console", "The address of the tenant's cloud console.", k_cloud_console, S::operate, false, false},
    {"cloud_unbind", "Unbinds a cloud console.", {}, S::operate, false, false},
    {"accounts", "The tenant's password accounts (never a hash).", {}, S::manage, false, false, Wired::yes, Effect::reads},
    {"account_add", "Adds a password account.", k_account_add, S::manage, false, false},
    {"account_remove", "Removes a password account and its sign-in links.", k_account_remove, S::manage, false, false},
    {"account_password", "Sets an account's password: one's own, or any with a token that can manage.", k_account_password, S::read, false, false, Wired::yes, Effect::changes},
    {"standing", "The standing reds on the targets.", k_standing, S::read, false, false},
    {"account", "The signed-in person's account on the hub: their name, the address on file and whether it is proved.", {}, S::read, true, false},
    {"orgs", "The orgs the signed-in person is in, with their role in each.", {}, S::read, true, false},
    {"org_create", "Create an org; the caller is its owner. A name is a DNS label.", k_org_create, S::operate, true, false},
    {"org", "One org you are in: your role there, when it was made, how many members and daemons it has.", k_hub_org, S::read, true, false},
    {"members", "An org's members and their roles (viewer, member, admin, owner), to a member of it.", k_hub_org, S::read, true, false},
    {"invite", "Invite someone to an org at a role no higher than your own (admin and above): a token, shown once, that lasts seven days.", k_invite, S::operate, true, false},
    {"invite_accept", "Join the org an invite token is for.", k_invite_accept, S::operate, true, false},
    {"member_set", "Change a member's role or remove them (admin and above; never above your own role; an org keeps one owner).", k_member_set, S::operate, true, false},
    {"link_claim", "Claim a daemon's link code (the 64 hex digits `halvorix cloud connect` printed) into an org you administer, under a name: the daemon then links to the hub with its token and appears in Fleet.", k_link_claim, S::operate, true, false},
    {"fleet", "An org's linked daemons as each last reported: when, and its state (alarms, moves, repos).", k_hub_org, S::read, true, false},
    {"work", "The open work items: reds to fix, conflicts to resolve, issues.", k_work, S::read, false, false},
    {"hooks", "The hooks file and the events it can use.", {}, S::read, false, false},
    {"secrets", "The tenant's secrets with their scopes and use (never a value).", {}, S::read, false, false},
    {"landed", "Each target branch's last merge and its `on.landed` steps (release, push, run, notify): which ran, which failed and why, which did not run, and the seconds each took.", {}, S::read, false, false},
    {"releases", "The releases made from landed changes.", k_releases, S::read, false, false},
    {"shadow", "How this install's results compare with the other CI's.", k_shadow, S::read, false, false},
    {"api_usage", "Each repo's share of its forge API budget.", {}, S::read, false, true},
    {"limits",
     "Each provider's limits for this tenant's accounts: the value in force, where it came from (standard, override "
     "or observed from a response) and, where a live client reports its pool, how much is left. Overrides are "
     "`set_limits` (the tenant's own accounts) and `set_host_limits` (the install's).",
     k_limits, S::read, false, true},
    {"latency", "How long changes wait, against the latency goals.", k_latency, S::read, false, false},
    {"flakes", "Tests that fail and pass on the same code.", {}, S::read, false, false},
    {"test_history", "One test's past results.", k_test_history, S::read, false, false},
    {"shadow_replay", "Run the checks again on the changes merged into a branch in the last days, at the head and base each was paired at, and compare each with the other CI's check result (source: replay).", k_shadow_replay, S::operate, false, false},
    {"unquarantine", "Takes a test out of quarantine.", k_unquarantine, S::operate, false, false},
    {"explain", "Explains why a change or a check went as it did.", k_explain, S::operate, false, false},
    {"repo_add", "Registers a repo, or changes a registered one; what is not given keeps its value.", k_repo_add, S::manage, false, false},
    {"webhook_sync", "Registers, repairs or removes the forge webhooks of the repos.", k_webhook_sync, S::manage, false, false},
    {"webhook_secret", "A repo's webhook address and its secret, shown once, for a hook made by hand on the forge; or the secret set.", k_webhook_secret, S::manage, false, false},
    {"setup_checklist", "What is left to set up for this tenant.", {}, S::read, false, false},
    {"setup_choose", "Records a choice of the setup checklist.", k_setup_choose, S::operate, false, false},
    {"repo_remove", "Unregisters a repo.", k_repo_remove, S::manage, false, false},
    {"pause", "Pauses a repo: it is watched and never acted on.", k_pause, S::manage, false, false},
    {"resume", "Resumes a paused repo.", k_resume, S::manage, false, false},
    {"set_budget", "Sets a repo's daily caps, in dollars and machine minutes; 0 is no cap.", k_set_budget, S::manage, false, false},
    {"backend_enable", "Turns a backend on for the tenant or one repo.", k_backend_enable, S::manage, false, false},
    {"backend_disable", "Turns a backend off for the tenant or one repo.", k_backend_disable, S::manage, false, false},
    {"release_series", "Start a new release series: the release step's `series` in the branch file `from`, set as one action, saved as `save_branch_file` saves it (a config branch's commit, or a change into the target, approved by this save). A new series starts at `<series>.0`; versions count from the series' newest tag. Only that line changes. Answers the new series, the next version and what the save answered.", k_release_series, S::manage, false, false},
    {"save_branch_file",
     "Check a branch file and save it where it is read from: a repo on a config branch commits it there; a `config: "
     "target` repo gets a change into the target the file names, judged like any change and guarded (`.ci/`), so it "
     "merges once a person approves its head (a person's own save is that approval). `path: .ci/repo.yaml` (or "
     "`from: repo`) saves the repo settings (agents, escalation `ladders`, `merge_drivers`) instead, checked against "
     "that schema, into the default branch for a `config: target` repo. `.gitattributes` is always read from the "
     "target.",
     k_save_branch_file, S::manage, false, false, Wired::yes},
    {"rejudge", "Judges a change again from the start.", k_rejudge, S::operate, false, false},
    {"remerge", "Settle a list of changes' conflicts with their target again, now: by the repo's merge rules, or by a one-shot `policy` for this call alone (never written to .ci/repo.yaml). Each settled merge gets the full checks; what a policy dropped is said on each change.", k_remerge, S::operate, false, false},
    {"work_dismiss", "Dismisses a work item.", k_work_dismiss, S::operate, false, false},
    {"ladder_reset", "Puts a work item back on the first step of its escalation ladder.", k_ladder_reset, S::operate, false, false},
    {"forget_results", "Forgets stored check results.", k_forget_results, S::operate, false, false},
    {"set_hooks", "Replace the hooks file (checked first): webhooks only; a plugin runs a program on the host and is the host's (`set_tenant_hooks`).", k_set_hooks, S::manage, false, false},
    {"notify_kinds", "The kinds of notification channel and their fields.", {}, S::read, false, false},
    {"notify_channels", "The notification channels the caller sees.", {}, S::read, false, false},
    {"notify_channel_add", "Adds a notification channel.", k_notify_channel_add, S::read, false, false, Wired::yes, Effect::changes},
    {"notify_channel_test", "Sends a test notice through a channel.", k_notify_channel_test, S::read, false, false, Wired::yes, Effect::changes},
    {"notify_channel_remove", "Removes a notification channel.", k_notify_channel_remove, S::read, false, false, Wired::yes, Effect::changes},
    {"set_own_backends", "Sets the tenant's own backends file.", k_set_own_backends, S::manage, false, false},
    {"tasks_list", "The tenant's tasks and their runs.", {}, S::read, false, false},
    {"tasks_set", "Replaces the whole tasks file.", k_tasks_set, S::manage, false, false},
    {"tasks_save", "Makes or changes one task.", k_tasks_save, S::operate, false, false},
    {"tasks_pause", "Pauses or resumes a task's schedule.", k_tasks_pause, S::operate, false, false},
    {"runs_add", "Starts a run of a task or of a command.", k_runs_add, S::operate, false, true},
    {"runs_list", "The runs of tasks, newest first.", k_runs_list, S::read, false, false},
    {"runs_log", "A task run's output from a byte offset.", k_runs_log, S::read, false, false},
    {"runs_show", "One task run's state, attempts and times.", k_runs_show, S::read, false, false},
    {"runs_cancel", "Stops a task run, or a continuous task's series.", k_runs_cancel, S::operate, false, true},
    {"set_limits",
     "Replace this tenant's limit overrides (checked first): `limits: [{ provider, kind, value, account? }]`, for its "
     "own accounts (a bring-your-own account, an Enterprise app). Empty text clears them.",
     k_set_limits, S::manage, false, false},
    {"set_secret", "Sets or rotates a secret, or changes only its scope; the value goes in and never comes back out.", k_set_secret, S::manage, false, false},
    {"delete_secret", "Deletes a secret.", k_delete_secret, S::manage, false, false},
    {"set_forge_token", "Sets the forge token the daemon acts with, for the tenant or one repo.", k_set_forge_token, S::manage, false, false},
    {"agent_budget", "The agents' budget and spend.", {}, S::read, false, false},
    {"set_agent_budget", "Sets the agents' budget.", k_set_agent_budget, S::manage, false, false},
    {"set_owners", "Sets the forge logins that may operate (comma-separated).", k_set_owners, S::manage, false, false},
    {"done", "Says a branch is ready: the change is opened if needed and moves into its target.", k_done, S::agent, false, false},
    {"poke", "Wakes a repo's pass now.", k_poke, S::operate, false, true},
    {"claim", "Takes a work item to fix: the item, its step of escalation and what to run.", k_claim, S::agent, false, false},
    {"report", "Reports an attempt on a work item and hands it back.", k_report, S::agent, false, false},
    {"recheck", "Asks for a change's red checks to run again.", k_recheck, S::agent, false, false},
    {"ask", "Asks the owner a question about a change or an issue.", k_ask, S::agent, false, false},
    {"run", "Runs checks of a repo's ref, or a script, on demand.", k_run, S::agent, false, true},
    {"runs", "On-demand runs, newest first.", k_runs, S::agent, false, true},
    {"run_log", "An on-demand run's log.", k_run_log, S::agent, false, true},
    {"run_cancel", "Cancels an on-demand run.", k_run_cancel, S::agent, false, true},
    {"questions", "The questions asked and their answers.", k_questions, S::read, false, false},
    {"answer", "Answers a question.", k_answer, S::operate, false, false},
    {"approve",
     "A person approves a move at one head. A change that touches a guarded path (`.ci/`, goldens, a check's "
     "`rules`, the branch file's `guarded`) lands only with it, and one that changes rule files is then judged with "
     "its own. A new push needs a new approval. Never an agent's token.",
     k_approve, S::operate, false, false},
    {"reject",
     "A person refuses a move at one head, saying what to change; the move keeps waiting and a new push asks "
     "again. Never an agent's token.",
     k_reject, S::operate, false, false},
    {"approval_diff", "The branch-file change an approval is about.", k_approval_diff, S::operate, false, false, Wired::yes, Effect::reads},
    {"brain_all", "Every tenant's brain.", {}, S::admin, false, true},
    {"brain_pin",
     "The kill switch: pin the baseline (today's rules) on a decision type (or `all`) in a tenant (or `all`), with a "
     "required why. It pins the baseline and nothing else: every model keeps predicting and being scored, the "
     "board's champions are untouched, and each pin is a `brain_swap` fact in each tenant it holds.",
     k_brain_pin, S::admin, false, false},
    {"brain_unpin",
     "Lift a pin exactly as it was set (`brain_pin`'s question and tenant): the board's champions decide again. A "
     "`brain_swap` fact in each tenant it held.",
     k_brain_unpin, S::admin, false, false},
    {"brain_slice",
     "The evaluation slice's share: the chance an ordinary placement is drawn at random among the backends allowed "
     "for it, logged as exploration. `place` is contested on those decisions, so a larger share measures every "
     "placement policy sooner and spends more placements away from the policy's pick. Never a release, a "
     "promotion, a hotfix or work put first. Leave `share` out to return to the default (2%).",
     k_brain_slice, S::admin, false, false},
    {"tenants", "The install's tenants.", {}, S::admin, false, false},
    {"host_unshipped", "Unshipped work across tenants.", k_host_unshipped, S::admin, false, true},
    {"fix_candidates", "The ranked backlog of failure signatures no fixer covers, over every tenant's facts: occurrences x minutes lost x tenants, with redacted examples and the issue each would be (`file` is true above `min_score`).", k_fix_candidates, S::admin, false, false},
    {"tenant_add", "Creates a tenant (safe to repeat).", k_tenant_add, S::admin, false, false},
    {"repo_move",
     "Move a repo, with everything that is its, from one tenant into a project of another: its registration, store "
     "(PRs, merge queues, check results, work items, history, its results and logs), secrets (sealed again under the "
     "target's key, each scoped to it), forge token and webhook, the tokens that were the source tenant's alone (the "
     "same token strings, reaching its project alone), and its runs in flight (adopted, never cancelled or judged "
     "again). Refused, writing nothing, on any clash it lists. `dry_run` reports exactly what would move and changes "
     "nothing. A running daemon applies it at the restart the supervisor makes at once; moving it back is the same "
     "op the other way.",
     k_repo_move, S::admin, false, false},
    {"tokens", "The tokens of the host or of a tenant (never their text).", k_tokens, S::admin, false, false},
    {"token_mint", "Mints a token; its text is shown once.", k_token_mint, S::admin, false, false},
    {"host_member_link", "Names the member behind a forge account.", k_host_member_link, S::admin, false, false},
    {"token_revoke", "Revokes a token.", k_token_revoke, S::admin, false, false},
    {"cloud_connect", "Mints the tenant's link token (kept in the secret store, never shown) and records the relay; answers the token's hash.", k_cloud_connect, S::admin, false, false},
    {"cloud_disconnect", "Removes the tenant's link token and unlinks it.", k_cloud_disconnect, S::admin, false, false},
    {"cloud_link", "Registers a tenant's link hash with the relay.", k_cloud_link, S::admin, false, false},
    {"cloud_access_setup", "Sets up the cloud relay's access.", k_cloud_access_setup, S::admin, false, false},
    {"cloud_check_on", "Turns the cloud relay's access check on.", {}, S::admin, false, false},
    {"cloud_check_off", "Turns the cloud relay's access check off.", {}, S::admin, false, false},
    {"update_status", "The install's update status.", {}, S::admin, false, false},
    {"update_stage", "Stages a release binary.", k_update_stage, S::admin, false, false},
    {"update_channel", "Sets the update channel.", k_update_channel, S::admin, false, false},
    {"update_settings", "Sets the update mode.", k_update_settings, S::admin, false, false},
    {"update_check", "Checks the update channel now.", {}, S::admin, false, true},
    {"update_now", "Installs the staged update now.", {}, S::admin, false, false},
    {"ui_setup", "Sets once how the web UI is reached: who reaches it, its port and its certificate; what is not given keeps its value.", k_ui_setup, S::admin, false, false},
    {"setup_status", "The install's setup status.", {}, S::admin, false, false},
    {"setup_detect", "The machine's addresses for the UI, those others are unlikely to reach, and the one proposed.", k_setup_detect, S::admin, false, false},
    {"setup_step", "Records one step of the setup as done or skipped.", k_setup_step, S::admin, false, false},
    {"host_setup_checklist", "What is left to set up on the install.", {}, S::admin, false, false},
    {"host_setup_choose", "Records a choice of the install's setup.", k_host_setup_choose, S::admin, false, false},
    {"setup_agent", "Sets up a coding agent for a tenant.", k_setup_agent, S::admin, false, false},
    {"ui_status", "How the web UI is reached and its certificate.", {}, S::admin, false, false},
    {"host_alarms", "The install's alarms.", {}, S::admin, false, true},
    {"host_watch", "Waits for news of the install.", k_host_watch, S::admin, false, true},
    {"install_overview", "Every tenant at a glance.", {}, S::admin, false, true},
    {"host_hooks", "The host's hooks.", {}, S::admin, false, false},
    {"set_host_hooks", "Sets the host's hooks.", k_set_hooks, S::admin, false, false},
    {"disk_setup", "Measures this machine and each local and ssh backend's disk, and records a disk budget for each the backends file gives none.", {}, S::admin, false, false},
    {"host_backends", "The install's compute and how it is shared.", {}, S::admin, false, false},
    {"host_limits", "The install's limit overrides file and the standards it overrides.", {}, S::admin, false, false},
    {"set_host_limits",
     "Replace the install's limit overrides (checked first): they apply to every tenant's accounts unless the "
     "tenant overrides its own.",
     k_set_limits, S::admin, false, false},
    {"set_host_backends", "Sets the install's backends file.", k_set_host_backends, S::admin, false, false},
    {"backend_kinds", "The kinds of backend.", {}, S::admin, false, false},
    {"backend_list", "The install's backends.", {}, S::admin, false, false},
    {"backend_add", "Adds a backend.", k_backend_add, S::admin, false, false},
    {"backend_edit", "Changes a backend.", k_backend_edit, S::admin, false, false},
    {"backend_remove", "Removes a backend.", k_backend_name, S::admin, false, false},
    {"backend_test", "Tests a backend's connection.", k_backend_name, S::admin, false, false},
    {"incidents", "The install's incidents.", {}, S::admin, false, false},
    {"incident_clear", "Clears an incident.", k_incident_clear, S::admin, false, false},
    {"hosts_host", "The joined compute hosts of the install or of a tenant.", k_hosts_host, S::admin, false, false},
    {"host_set_host", "Sets a joined host's state.", k_host_set_host, S::admin, false, false},
    {"host_remove_host", "Removes a joined host.", k_host_remove_host, S::admin, false, false},
    {"join_tokens_host", "The join tokens of compute hosts (never their text).", k_join_tokens_host, S::admin, false, false},
    {"join_token_mint_host", "Mints a join token for a compute host; its text is shown once.", k_join_token_mint_host, S::admin, false, false},
    {"join_token_revoke_host", "Revokes a join token.", k_join_token_revoke_host, S::admin, false, false},
    {"host_settings_host", "The hosts settings: trusted proxies and tenants' quotas.", k_host_settings_host, S::admin, false, false},
    {"set_compute", "Turns the install's compute on or off for a tenant.", k_set_compute, S::admin, false, false},
    {"set_backends", "Sets a tenant's backends.", k_set_backends, S::admin, false, false},
    {"seams", "The install's seams as this tenant sees them.", {}, S::read, false, false},
    {"set_seams", "Replaces the install's seams.yaml: the adapters allowed on each seam and the forge roots a repo may name.", k_set_seams, S::admin, false, false},
    {"backup_set", "Sets where backups go.", k_backup_set, S::admin, false, false},
    {"backup_now", "Backs the install up now.", {}, S::admin, false, false},
    {"tasks_list_host", "The install's tasks.", {}, S::admin, false, false},
    {"tasks_set_host", "Replaces the install's tasks file.", k_tasks_set, S::admin, false, false},
    {"tasks_save_host", "Makes or changes an install task.", k_tasks_save_host, S::admin, false, false},
    {"tasks_pause_host", "Pauses or resumes an install task.", k_tasks_pause, S::admin, false, false},
    {"runs_add_host", "Starts an install task run.", k_runs_add_host, S::admin, false, true},
    {"runs_list_host", "The install's task runs.", k_runs_list, S::admin, false, false},
    {"runs_log_host", "An install task run's output.", k_runs_log, S::admin, false, false},
    {"runs_show_host", "One install task run.", k_runs_show, S::admin, false, false},
    {"runs_cancel_host", "Stops an install task run.", k_runs_cancel, S::admin, false, true},
    {"set_host_secret", "Sets a secret of the install's own, which the install's tasks read by name; the value goes in and never comes back out.", k_set_host_secret, S::admin, false, false},
    {"set_tenant_hooks", "Sets a tenant's hooks as the operator.", k_set_tenant_hooks, S::admin, false, false},
};

}  // namespace detail_op_table

// The view points into the constant array, so it stays valid for as long as the program runs. The
// rows come in table order, which is also the order of any list made from it.
std::span<const OpSpec> op_table() { return detail_op_table::kRows; }

// Compares whole names and minds their case: `Move` finds nothing, and `move` does not match
// `moves`. If two rows had the same name the first would win and the second could never be
// reached, so names must stay unique. Callers have to test for nullptr.
const OpSpec* lookup_op(std::string_view name) {
  for (const auto& row : detail_op_table::kRows)
    if (row.name.size() == name.size() && row.name == name) return &row;
  return nullptr;
}

// The same search as lookup_op, for callers that hand errors on: a missing name comes back as the
// unknown-op error and not as nullptr, so the pointer in a success is never null.
Result<const OpSpec*> find_op(std::string_view name) {
  if (const auto* row = lookup_op(name)) return row;
  return fail(unknown_op_error(name));
}

// A row's effect follows its scope unless the row says otherwise: `read` changes nothing, and any
// other scope does. The rows that state an effect are those where this would be wrong. `me_update`
// is at `read` but writes, while `tenant_tokens` is at `manage` and only reads.
bool op_changes_state(const OpSpec& op) {
  if (op.effect == Effect::as_scope) return op.scope != TokenScope::read;
  return op.effect == Effect::changes;
}

// Defined as the opposite of op_changes_state, so an op is always exactly one of the two.
bool op_only_reads(const OpSpec& op) { return !op_changes_state(op); }

// Both conditions are needed. `notify_channel_add` is at scope `read` but changes state, so a GET
// must not call it; `approval_diff` only reads but needs `operate`, and is kept from GET as well.
bool op_allows_get(const OpSpec& op) { return op.scope == TokenScope::read && !op_changes_state(op); }

bool op_wired(const OpSpec& op) { return op.wired == Wired::yes; }

// Goes by the name, not by a mark in the row, so renaming either op in the table means changing it
// here too. Otherwise the op would silently stop being kept for people.
bool op_for_people_only(std::string_view name) { return name == "approve" || name == "reject"; }

// False both for a name that is not in the table and for a row that is not wired; a caller that
// has to tell the two apart uses find_op and then check_op_wired.
bool op_answers(std::string_view name) {
  const OpSpec* op = lookup_op(name);
  return op && op_wired(*op);
}

// An empty Status means success. The op is known here, so it gets a different error from an
// unknown name.
Status check_op_wired(const OpSpec& op) {
  if (op_wired(op)) return {};
  return fail(op_api_error(core::ApiErrorKind::NotImplemented, "not_available",
                           fmt::format("`{}` is not available in this build", op.name)));
}

// Judges by the words of the op's name. `join_token_revoke` is cut into `join`, `token` and
// `revoke`, and the last one matches. Only whole words count, so `unquarantine` does not match,
// and a new op that destroys something needs one of the words in its name or a new word in this
// list.
bool op_destroys(const OpSpec& op) {
  static constexpr std::string_view kWords[] = {"cancel", "remove", "revoke",     "delete", "forget",
                                                "unbind", "dismiss", "disconnect", "clear"};
  std::string_view rest = op.name;
  while (!rest.empty()) {
    // For the last word no underscore is found and `cut` is npos; substr then takes all that is
    // left, so the last word is compared like the others before the loop ends.
    const size_t cut = rest.find('_');
    const std::string_view word = rest.substr(0, cut);
    for (std::string_view w : kWords)
      if (word == w) return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return false;
}

OpClass op_class(const OpSpec& op) {
  // The hub mark is tested first, because hub rows carry ordinary scopes: `orgs` is at `read` and
  // `invite` at `operate`, and without this test both would be taken for tenant ops.
  if (op.hub) return OpClass::hub;
  // The scope alone makes an op the host's. Giving a tenant op the scope `admin` would therefore
  // also send it down another path, not just ask for a stronger token.
  if (op.scope == TokenScope::admin) return OpClass::host;
  return OpClass::tenant;
}

// The pointer refers to the entry in the constant table. The name has to match exactly, and
// nullptr says that the op does not take the parameter.
const OpParam* op_param(const OpSpec& op, std::string_view param) {
  for (const auto& p : op.params)
    if (p.name == param) return &p;
  return nullptr;
}

// Also what check_op_reach asks to learn whether an op works on a repo, so adding or dropping a
// `repo` entry changes how project-limited tokens are treated.
bool op_declares(const OpSpec& op, std::string_view param) { return op_param(op, param) != nullptr; }

bool op_takes_change(const OpSpec& op) {
  const OpParam* from = op_param(op, "from");
  const OpParam* change = op_param(op, "change");
  // The types tell the meanings of these names apart. `move` has a text `from`, a branch, and
  // counts; `metrics` has an integer `from`, a time, and does not. `prioritize` counts by its
  // integer `change`, but `fact` does not, since its text `change` is a commit.
  return (from && from->type == "string") || (change && change->type != "string");
}

// Builds the JSON Schema of an op's arguments. For `move` it gives the properties `change`, `from`
// and `repo`, and `required` holds `repo` alone. The properties come out sorted by name, as
// nlohmann::json keeps objects in a map, while `required` keeps the table's order.
nlohmann::json op_params_schema(const OpSpec& op) {
  auto type_of = [](std::string_view word, std::string_view help) {
    nlohmann::json prop = nlohmann::json::object();
    // A single type word becomes `type`. Several, parted by bars, become `anyOf` with one small
    // object each: `string|array` gives a choice between a string and an array.
    if (word.find('|') == std::string_view::npos) {
      prop["type"] = std::string(word);
    } else {
      nlohmann::json any = nlohmann::json::array();
      size_t start = 0;
      while (true) {
        const auto bar = word.find('|', start);
        // On the last word `bar` is npos, so the length passed is far too large and substr cuts it
        // at the end of the text. The test for npos therefore comes after the push; before it, the
        // last type would be lost.
        any.push_back({{"type", std::string(word.substr(start, bar - start))}});
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
      prop["anyOf"] = std::move(any);
    }
    prop["description"] = std::string(help);
    return prop;
  };
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& p : op.params) {
    // Whatever type the row gives, `change` is shown as an integer or a string, because callers
    // may write `741`, `#741` or `owner/name#741`. The row's own type is still what
    // op_takes_change goes by.
    const std::string_view word = p.name == "change" ? std::string_view("integer|string") : p.type;
    properties[std::string(p.name)] = type_of(word, p.help);
    // `from` is never listed as required, even where the row says so. A client that checks its
    // call against the schema would otherwise reject one that gives `change` instead.
    if (p.required && p.name != "from") required.push_back(std::string(p.name));
  }
  // A row that lists only `from` still accepts `change`, so it is added to the schema here and
  // need not be repeated in every list. A row with a `change` of its own keeps its own help.
  if (op_declares(op, "from") && !op_declares(op, "change"))
    properties["change"] = type_of("integer|string",
                                   "the change: `owner/name#741`, `#741` or `741`; its head branch is `from` (give "
                                   "this or `from`)");
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Written even when it is empty, so a reader of the schema always finds an array under this key.
  schema["required"] = std::move(required);
  return schema;
}

// The same list in one line of plain text. `job_cancel` gives `job (integer, required)`, and
// `verdicts` gives `limit (number), repo (string)`. Here the row is shown as it stands: type words
// keep their bars, a required `from` is marked as such, and no `change` is added.
std::string describe_op_params(const OpSpec& op) {
  if (op.params.empty()) return "no arguments";
  std::string out;
  for (const auto& p : op.params) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({}{})", p.name, p.type, p.required ? ", required" : "");
  }
  return out;
}

}  // namespace halvorix::daemon
