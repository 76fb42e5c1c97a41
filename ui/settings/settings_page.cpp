/*
 * Draws a project's settings pages (repos and escalation, members, secrets, budget) and runs the
 * changes their forms post. settings_page is the way in and picks a page from the role and the
 * path. A page first runs the post, then reads through ctx.call, so its tables show the new state;
 * when a read fails, the panels that need it suffer and the rest of the page goes on. The row
 * functions turn one JSON record into HTML cells, whose order has to match the column heads given
 * to ledger_table.
 */
#include "ui/settings/settings_page.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/settings/hooks_section.hpp"
#include "ui/settings/notifications_page.hpp"
#include "ui/settings/setup_checklist.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/forms.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_buffer.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_settings_page {

// Gives plain text, not HTML: the callers escape the result once. Elements that are not strings
// are skipped.
std::string strs_joined(const Json& value) {
  std::string out;
  for (const auto& e : items(value))
    if (e.is_string()) out += (out.empty() ? "" : ", ") + std::string(as_text(e));
  return out;
}

// Costs one call for the repo's list of branch files and one more per file, for each row of the
// table. A file that cannot be read, or has no `to`, is left out and the others are still shown.
std::string route_cell(const PageCtx& ctx, const Json& repo) {
  const std::string name(text_of(repo, "repo"));
  std::vector<std::string> lines;
  if (auto files = ctx.call("branch_files", Json{{"repo", name}}); files && files->is_array())
    for (const auto& f : *files) {
      if (!f.is_string()) continue;
      auto file = ctx.call("branch_file", Json{{"repo", name}, {"from", f}});
      if (!file) continue;
      const Json* to = member(*file, "to");
      if (!to || !to->is_string()) continue;
      lines.push_back(move_span(as_text(f) == "default" ? std::string_view("any other branch") : as_text(f), as_text(*to)));
    }
  const std::string targets = strs_joined(member(repo, "targets") ? *member(repo, "targets") : Json());
  // With routes known, the targets are a limit on them and come last. Without, the targets are all
  // there is to show, and an empty list leaves the note that nothing was read.
  if (!lines.empty()) {
    if (!targets.empty()) lines.push_back("<span class=dim>only into " + html_escape(targets) + "</span>");
  } else {
    lines.push_back(targets.empty() ? std::string("<span class=dim>no CI config file read yet</span>") : html_escape(targets));
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "<br>") + l;
  return out;
}

// Gives the cell's HTML and whether the config has drifted; repo_row turns the flag into a chip.
// The drift parts are put together as plain text and escaped once at the end, for example `differs
// from main: a.yml, b.yml; differs from dev: a.yml`.
std::pair<std::string, bool> config_cell(const Json& repo) {
  std::vector<std::string> drift;
  for (const auto& d : list_of(repo, "config_drift"))
    drift.push_back(fmt::format("differs from {}: {}", text_of(d, "target"), strs_joined(member(d, "files") ? *member(d, "files") : Json())));
  // Decided before the drift is looked at, so a repo with this setting gets no drift text and no
  // chip.
  if (text_of(repo, "config") == "target") return {"the repo's own .ci/ on the target", false};
  if (!drift.empty()) {
    std::string joined;
    for (const auto& t : drift) joined += (joined.empty() ? "" : "; ") + t;
    return {html_escape(text_of(repo, "config_branch")) + " <span class=dim>" + html_escape(joined) + "</span>", true};
  }
  return {html_escape(text_of(repo, "config_branch")), false};
}

// The states are independent of each other, so one row can carry several chips.
LedgerRow repo_row(const PageCtx& ctx, const Json& repo) {
  const auto [config, drift] = config_cell(repo);
  std::string chips;
  if (flag_of(repo, "paused")) chips += chip_html("wait", "paused");
  if (flag_of(repo, "shadow")) chips += chip_html("wait", "shadow");
  if (drift) chips += chip_html("red", "config drift");
  if (flag_of(repo, "agents")) chips += chip_html("green", "agents on");
  return {"<b>" + html_escape(text_of(repo, "repo")) + "</b>", chips, route_cell(ctx, repo), config};
}

}  // namespace detail_settings_page

// Turns each step into a phrase, marks a repeat with `again` and joins the phrases into one
// sentence of HTML, such as `Any agent fixes it, then a person takes it.`
std::string ladder_text(const nlohmann::json& steps) {
  std::vector<std::string> texts;
  for (const auto& s : items(steps)) {
    std::string t;
    // An owner step reads as a person whatever agent or name it also carries.
    if (flag_of(s, "owner")) {
      t = "a person takes it";
    } else {
      const Json* agent = member(s, "agent");
      const std::string who = agent && agent->is_string() ? html_escape(as_text(*agent)) : std::string("any agent");
      const std::string_view name = text_of(s, "name");
      if (name == "stalled") t = who + " takes a fresh look";
      else if (name == "rebase") t = who + " rebases it";
      else if (name == "fix") t = who + " fixes it";
      else t = fmt::format("{} runs <code>{}</code>", who, html_escape(name));
    }
    // The phrase before is compared without its own `again`, which is 6 characters with its space.
    // Three `fix` steps for one agent thus read `fixes it`, `fixes it again`, `fixes it again`;
    // compared whole, the third would not match the second and would lose the word. Just the step
    // right before counts, so fix, rebase, fix has no `again`.
    if (!texts.empty()) {
      std::string_view before = texts.back();
      while (before.ends_with(" again")) before.remove_suffix(6);
      if (before == t) t += " again";
    }
    texts.push_back(std::move(t));
  }
  if (texts.empty()) return "<span class=dim>nothing: it waits for a person</span>";
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", then ") + t;
  // Gives a capital to the phrases written above, so `any agent` becomes `Any agent` and `a
  // person` becomes `A person`, while an agent's name such as `builder` keeps its spelling.
  if (out.starts_with("any ") || out.starts_with("a ")) out = "A" + out.substr(1);
  return out + ".";
}

std::string project_settings(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_settings_page;
  std::string body = main_head("Project",
                               "This project's repos, where their changes go, what a red check or a conflict gets, and "
                               "its hooks.",
                               "<a class=btn href=\"/settings/setup\">Setup checklist</a>");
  // Runs before the reads below, so the Name form shows the saved title. An empty title is sent on
  // too, since clearing the name is allowed.
  if (post && text_of(fields, "do") == "tenant_title") {
    auto saved = ctx.call("tenant_title", Json{{"title", std::string(ui_trim_text(text_of(fields, "title")))}});
    body += saved ? std::string("<p class=ok>Saved the name.</p>") : err_paragraph(op_error_text(saved.error()));
  } else if (post && text_of(fields, "do") == "hook_add") {
    body += add_hook(ctx, fields);
  }
  // When the tenant cannot be read this panel is left out and the page goes on with the repos.
  if (auto tenant = ctx.call("tenant", Json::object())) {
    body += panel_head("Name") +
            "<form class=\"form row\" method=\"post\" action=\"/settings\"><input type=\"hidden\" name=\"do\" "
            "value=\"tenant_title\"><label>Name<input name=\"title\" value=\"";
    push_escaped(body, text_of(*tenant, "title"));
    body += "\" placeholder=\"";
    push_escaped(body, text_of(*tenant, "tenant"));
    body += "\" size=\"32\"></label>" + form_button("Save the name", false) +
            "</form><p class=\"dim\">Shown in the account menu. The tenant's id, <code>";
    push_escaped(body, text_of(*tenant, "tenant"));
    body += "</code>, stays as it is; leave the name empty to show the id.</p>";
  }
  body += panel_head("Repos", std::pair<std::string, std::string>{"/workflows", "Edit CI config files"});
  if (auto repos = ctx.call("repos", Json::object()); !repos) {
    body += err_paragraph(op_error_text(repos.error()));
  } else {
    std::vector<LedgerRow> rows;
    for (const auto& r : items(*repos)) rows.push_back(d::repo_row(ctx, r));
    body += ledger_table("Registered repos and where their changes go",
                         {{"Repo", "", false, false}, {"State", "", false, false}, {"Changes go", "", false, false},
                          {"CI config from", "", false, true}},
                         rows, "No repos registered.");
  }
  body += panel_head("Escalation");
  if (auto ladders = ctx.call("ladders", Json::object()); !ladders) {
    body += err_paragraph(op_error_text(ladders.error()));
  } else {
    std::vector<LedgerRow> rows;
    // A ladder belongs to a repo and the branch it goes into, so one repo can have several rows.
    for (const auto& l : items(*ladders))
      rows.push_back({"<b>" + html_escape(text_of(l, "repo")) + "</b> <span class=dim>into " + html_escape(text_of(l, "to")) +
                          "</span>",
                      ladder_text(member(l, "red") ? *member(l, "red") : Json()),
                      ladder_text(member(l, "conflict") ? *member(l, "conflict") : Json())});
    body += ledger_table("Who a failing check and a conflict go to, in order",
                         {{"Repo", "", false, false}, {"A red check", "", false, false}, {"A conflict", "", false, false}},
                         rows, "No repos registered.");
  }
  body += hooks_section(ctx);
  return project_page_shell(ctx, NavId::settings, "Project", std::nullopt, body);
}

namespace detail_settings_page {

// 30 days of 86,400 seconds.
constexpr uint64_t kMonthSecs = 2'592'000;
constexpr std::string_view kUnusedNote = " <span class=dim>(unused for 30+ days)</span>";

// No limit reads as `any`: a missing key and an empty list both give an empty text from
// strs_joined.
std::string scope_cell(const Json& secret, std::string_view key) {
  const std::string joined = strs_joined(member(object_of(secret, "scope"), key) ? *member(object_of(secret, "scope"), key)
                                                                                 : Json());
  return joined.empty() ? std::string("any") : html_escape(joined);
}

// The times are unsigned: with `at` 100 and `now` 90 a plain subtraction would wrap to a huge age,
// so a time in the future counts as 0 seconds old.
uint64_t since(uint64_t at, uint64_t now) { return now > at ? now - at : 0; }

}  // namespace detail_settings_page

// The cases in order: a secret that checks do not get, one that has been used, one that has not.
// The first needs an explicit `false`; with `injectable` missing the other two decide.
std::string secret_last_used_text(const Json& secret, uint64_t now) {
  namespace d = detail_settings_page;
  if (const Json* injectable = member(secret, "injectable"); injectable && injectable->is_boolean() && !injectable->get<bool>())
    return "not given to checks";
  // A missing time and 0 both mean never used.
  const uint64_t used = count_of(secret, "last_used_at").value_or(0);
  if (used != 0) {
    std::string out = "last used " + html_escape(format_ago(used, now));
    if (const Json* check = member(object_of(secret, "last_used_by"), "check"); check && check->is_string())
      out += fmt::format(" by <code>{}</code> on {}", html_escape(as_text(*check)),
                         html_escape(text_in(secret, "last_used_by", "move")));
    if (auto count = count_of(secret, "use_count")) out += fmt::format(" <span class=dim>({}×)</span>", *count);
    // The note starts at exactly 30 days: 2,592,000 seconds gets it, 2,591,999 does not.
    if (d::since(used, now) >= d::kMonthSecs) out += d::kUnusedNote;
    return out;
  }
  // The age of an unused secret is counted from when it was set. With `set_at` missing it is
  // counted from 0, which on a real clock is far more than 30 days, so the note is shown.
  return fmt::format("never used{}", d::since(count_of(secret, "set_at").value_or(0), now) >= d::kMonthSecs
                                         ? d::kUnusedNote
                                         : std::string_view());
}

// Built from the name, the scope and the usage and set times; no field that would hold the
// secret's value is read.
std::vector<std::string> secret_row(const Json& secret, uint64_t now) {
  namespace d = detail_settings_page;
  const auto set_at = count_of(secret, "set_at");
  return {"<code>" + html_escape(text_of(secret, "name")) + "</code>",
          d::scope_cell(secret, "repos"),
          d::scope_cell(secret, "branches"),
          d::scope_cell(secret, "checks"),
          secret_last_used_text(secret, now),
          html_escape(set_at ? format_ago(*set_at, now) : std::string("never"))};
}

// Takes no posted fields, unlike the other pages here: it lists and changes nothing, and its last
// paragraph gives the command that sets a secret.
std::string secrets_page(const PageCtx& ctx) {
  std::string body = main_head("Secrets", "Each secret by name and where it may be used. A value is never shown.", "");
  auto secrets = ctx.call("secrets", Json::object());
  if (!secrets) {
    body += err_paragraph(op_error_text(secrets.error()));
  } else {
    std::vector<LedgerRow> rows;
    for (const auto& s : items(*secrets)) rows.push_back(secret_row(s, ctx.now));
    body += ledger_table("Secrets by name and where each may be used",
                         {{"Name", "", false, false},
                          {"Repos", "", false, false},
                          {"Branches", "", false, true},
                          {"Checks", "", false, true},
                          {"Last used", "", false, false},
                          {"Set", "", true, true}},
                         rows, "No secrets are set.");
  }
  body += "<p class=dim>To set or rotate one: <code>halvorix call set_secret -</code> with "
          "<code>{\"name\":…,\"value\":…}</code> on stdin (a value never goes in a command line).</p>";
  return project_page_shell(ctx, NavId::secrets, "Secrets", std::nullopt, body);
}

namespace detail_settings_page {

constexpr std::string_view kMembersAction = "/settings/members";

std::vector<std::string> scopes_of(const Json& record) {
  std::vector<std::string> out;
  for (const auto& e : list_of(record, "scopes"))
    if (e.is_string()) out.emplace_back(as_text(e));
  return out;
}

// Plain text for the caller to escape. token_row also compares it with `Developer`, so the wording
// matters beyond display.
std::string role_name(const Json& record) { return std::string(role_word(role_level(scopes_of(record)))); }

// A day or hour count is sent as a number when it is one; anything else is
// passed on as written and the operation says what is wrong with it.
Json count_arg(std::string_view text) {
  // The plus is dropped just for the number: `+7` is sent as 7, while `+7x` goes on as written,
  // plus included.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The largest uint64_t has 20 digits, and longer text is passed on without trying. A lone `+` is
  // empty by now and is passed on too.
  if (digits.empty() || digits.size() > 20) return std::string(text);
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(text);
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, as unsigned overflow wraps silently. At 1844674407370955161 a
    // further 5 gives the largest uint64_t and passes; a further 6 lowers the bound to
    // 1844674407370955160, and the text is passed on instead.
    if (value > (UINT64_MAX - d) / 10) return std::string(text);
    value = value * 10 + d;
  }
  return value;
}

// One change a members form can post. `op` is both the form's `do` value and the operation called,
// `args` names the form fields that may be passed on, and `words` opens the sentence shown on
// success.
struct MemberAction {
  std::string_view op;
  std::vector<std::string_view> args;
  std::string_view words;
};

// The table decides what a members post may call: a `do` that is not in it gives null, and
// member_post does nothing. The array is static, so the returned pointer stays valid. An action
// added here also belongs in the list in settings_page, which sends such posts to the members
// page.
const MemberAction* member_action(std::string_view name) {
  static const std::array<MemberAction, 6> actions{{
      {"member_add", {"who", "scope", "days"}, "Token minted for"},
      {"join_token", {"who", "hours"}, "Join token minted for"},
      {"account_add", {"name", "password", "scope"}, "Account added for"},
      {"member_remove", {"id"}, "Token revoked"},
      {"account_remove", {"name"}, "Account removed"},
      {"account_password", {"name", "password"}, "Password changed for"},
  }};
  for (const auto& a : actions)
    if (a.op == name) return &a;
  return nullptr;
}

// The arguments come from the table entry, so other inputs in the form are ignored: Remove on a
// person's row posts the password input too, but account_remove takes just the name.
std::string member_post(const PageCtx& ctx, const Json& fields) {
  const MemberAction* action = member_action(text_of(fields, "do"));
  if (!action) return "";
  Json args = Json::object();
  for (std::string_view key : action->args) {
    const std::string_view value = text_of(fields, key);
    // A blank field is left out, not sent as empty text; a blank Days thus reaches the operation
    // as no `days` at all.
    if (value.empty()) continue;
    args[std::string(key)] = key == "days" || key == "hours" ? count_arg(value) : Json(std::string(value));
  }
  auto answer = ctx.call(action->op, args);
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  // A call can succeed and still have matched nothing. An explicit `false` in `revoked` or
  // `removed` is that case; with the flag missing the change counts as done.
  if (const Json* revoked = member(*answer, "revoked"); revoked && revoked->is_boolean() && !revoked->get<bool>())
    return err_paragraph(fmt::format("No token has the id {}.", text_of(fields, "id")));
  if (const Json* removed = member(*answer, "removed"); removed && removed->is_boolean() && !removed->get<bool>())
    return err_paragraph(fmt::format("No account is named {}.", text_of(fields, "name")));
  std::string_view subject;
  // The first text that is not empty follows the words, the answer's before the form's. If the
  // answer to member_remove names nobody, the posted id is used, as in `Token revoked ab12.`
  for (std::string_view s : {text_of(*answer, "who"), text_of(*answer, "added"), text_of(*answer, "changed"),
                             text_of(fields, "name"), text_of(fields, "id")})
    if (!s.empty()) {
      subject = s;
      break;
    }
  std::string out = "<p class=ok>" + html_escape(action->words) + " " + html_escape(subject) + ".</p>";
  // The token is written into this one reply and kept nowhere here, with the command from the
  // answer on the line below it.
  if (const Json* token = member(*answer, "token"); token && token->is_string())
    out += log_file_panel("token", "shown once: copy it now", "",
                          fmt::format("{}\n{}", as_text(*token), text_of(*answer, "command")));
  return out;
}

std::string_view form_open(bool mt) {
  return mt ? "<form class=\"form row mt\" method=post action=/settings/members>"
            : "<form class=\"form row\" method=post action=/settings/members>";
}

// `action` goes in without quotes, so it must be a single word. The browser posts it as `do` when
// this button is the one pressed.
std::string do_button(std::string_view classes, std::string_view action, std::string_view label) {
  return fmt::format("<button class=\"{}\" name=do value={}>{}</button>", classes, action, label);
}

}  // namespace detail_settings_page

// 0 is a person, 1 a token with no account behind it, 2 a machine, 3 the operator. The order of
// the checks matters: a token with the `agent` scope is a machine even when its holder has the
// name of an account. members_page sorts by the number and token_row uses it as an index.
int token_holder_group(const Json& token, const std::vector<std::string>& account_names) {
  const std::string_view who = text_of(token, "who");
  if (who == "local-cli") return 3;
  for (const auto& s : list_of(token, "scopes"))
    if (s.is_string() && as_text(s) == "agent") return 2;
  for (const auto& n : account_names)
    if (n == who) return 0;
  return 1;
}

// Both buttons share one form, so the password input is not marked required: the browser would
// then block Remove until something was typed.
std::vector<std::string> account_row(const Json& account, uint64_t now) {
  namespace d = detail_settings_page;
  const std::string name = html_escape(text_of(account, "name"));
  const auto created = count_of(account, "created");
  std::string form = std::string(d::form_open(false)) + "<input type=hidden name=name value=\"" + name +
                     "\"><input type=password name=password autocomplete=new-password placeholder=\"new password\" "
                     "size=14 aria-label=\"New password for " +
                     name + "\">" + d::do_button("btn", "account_password", "Change password") +
                     d::do_button("btn", "account_remove", "Remove") + "</form>";
  return {"<b>" + name + "</b>", html_escape(d::role_name(account)),
          html_escape(created ? format_ago(*created, now) : std::string("never")), form};
}

// `group` comes from token_holder_group and indexes the four chips below, so it must stay 0 to 3
// and a new group needs a new entry.
std::vector<std::string> token_row(const Json& token, int group, uint64_t now) {
  namespace d = detail_settings_page;
  const std::string role = d::role_name(token);
  // Chip colour and word for each group. The empty pair of group 1 makes the cell show a dim
  // `token` with no chip.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kChips{
      {{"green", "person"}, {"", ""}, {"run", "machine"}, {"wait", "operator"}}};
  const auto& [kind, text] = kChips[static_cast<size_t>(group)];
  const auto expires = count_of(token, "expires");
  const std::string id = html_escape(text_of(token, "id"));
  // A machine whose scopes come out as Developer is shown with no role. An expiry of 0 or none
  // reads `never`; one already past is cut to 0 seconds, since the unsigned subtraction would
  // wrap.
  return {"<b>" + html_escape(text_of(token, "who")) + "</b>",
          group == 2 && role == "Developer" ? std::string("<span class=dim>none</span>") : html_escape(role),
          kind.empty() ? std::string("<span class=dim>token</span>") : chip_html(kind, text),
          expires && *expires > 0 ? html_escape("in " + format_secs_short(*expires > now ? *expires - now : 0))
                                  : std::string("never"),
          "<code>" + id + "</code>",
          "<form class=form method=post action=/settings/members><input type=hidden name=id value=\"" + id +
              "\"><button class=btn name=do value=member_remove>Revoke</button></form>"};
}

std::string members_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_settings_page;
  std::string body = main_head("Members",
                               "Who can reach this project: people first, then tokens. A Viewer reads; a Maintainer "
                               "also changes these settings. A Developer role (acts on changes, configures nothing) "
                               "comes with roles in the API.",
                               "");
  if (post) body += d::member_post(ctx, fields);
  body += panel_head("People");
  // Filled from the accounts and used further down to tell people's tokens from others, so the
  // accounts must be read before the tokens. If that read fails the list stays empty and people's
  // tokens fall into the plain group.
  std::vector<std::string> names;
  if (auto accounts = ctx.call("accounts", Json::object()); !accounts) {
    body += err_paragraph(op_error_text(accounts.error()));
  } else {
    std::vector<LedgerRow> rows;
    for (const auto& a : items(*accounts)) {
      names.emplace_back(text_of(a, "name"));
      rows.push_back(account_row(a, ctx.now));
    }
    body += ledger_table("People who sign in with a password",
                         {{"Name", "", false, false}, {"Role", "", false, false}, {"Added", "", true, true},
                          {"", "", false, true}},
                         rows, "No one signs in with a password yet: people sign in with a token.");
    body += std::string(d::form_open(true)) +
            "<label>Name<input name=name required></label><label>Password (12 or more)<input type=password "
            "name=password autocomplete=new-password required></label><label>Role<select name=scope><option "
            "value=read>Viewer</option><option value=operate>Maintainer</option></select></label>" +
            d::do_button("btn btn-ink", "account_add", "Add a person") +
            "</form><p class=dim>Passwords are kept as an Argon2id hash. Five wrong tries make a name wait five "
            "minutes.</p>";
  }
  body += panel_head("Tokens");
  if (auto tokens = ctx.call("tenant_tokens", Json::object()); !tokens) {
    body += err_paragraph(op_error_text(tokens.error()));
  } else {
    // Holds pointers into the `tokens` reply, which must stay alive and unchanged until the rows
    // are built.
    std::vector<std::pair<int, const Json*>> held;
    for (const auto& t : items(*tokens)) held.emplace_back(token_holder_group(t, names), &t);
    // A stable sort keeps the reply's order inside a group: groups 1, 0, 3, 0 become 0, 0, 1, 3,
    // with the two 0s in the order they came.
    std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LedgerRow> rows;
    for (const auto& [group, t] : held) rows.push_back(token_row(*t, group, ctx.now));
    body += ledger_table("Tokens that reach this project: people's, then machines' and the operator's",
                         {{"Who", "", false, false}, {"Role", "", false, false}, {"What", "", false, false},
                          {"Expires", "", false, true}, {"Token id", "", false, true}, {"", "", false, true}},
                         rows, "No tokens are minted.");
    body += std::string(d::form_open(true)) +
            "<label>Who<input name=who required></label><label>Role<select name=scope><option "
            "value=read>Viewer</option><option value=operate>Maintainer</option><option value=agent>Machine (an "
            "agent host)</option></select></label><label>Days (blank: never)<input name=days size=6></label>" +
            d::do_button("btn btn-ink", "member_add", "Mint a token") +
            "</form><p class=dim>A token is shown once and never again. An operator's token is minted on the install "
            "(<code>halvorix token</code>), never here.</p>";
  }
  // Needs no read, so it is drawn even when both lists above failed.
  body += panel_head("Join tokens") + std::string(d::form_open(false)) +
          "<label>Host name<input name=who required></label><label>Hours (default 24)<input name=hours "
          "size=6></label>" +
          d::do_button("btn btn-ink", "join_token", "Mint a join token") +
          "</form><p class=dim>A machine's token that expires: an agent host joins with it (<code>halvorix host "
          "join</code>) and takes work.</p>";
  return project_page_shell(ctx, NavId::members, "Members", std::nullopt, body);
}

std::string budget_dollars_text(const nlohmann::json& budget) {
  const Json* dollars = member(budget, "dollars");
  if (!dollars || !dollars->is_number()) return "no cap";
  const double amount = dollars->get<double>();
  // Written as a negation so that NaN, for which `>` is false, reads as no cap along with zero and
  // negative amounts.
  if (!(amount > 0)) return "no cap";
  // An amount too large for whole micro-dollars reads as the largest one.
  const double micros = std::round(amount * 1'000'000);
  // A double cannot hold 18446744073709551615, so the literal is really 2 to the power of 64.
  // Amounts from there on must not reach the cast, which is undefined for values that do not fit.
  // An ordinary cap of 2.5 dollars becomes 2,500,000.
  return format_usd_micros(micros >= 18'446'744'073'709'551'615.0 ? UINT64_MAX : static_cast<uint64_t>(micros)) +
         " a day";
}

// Takes whole numbers: a value such as 1.5 is not held as an integer and reads as no cap.
std::string budget_minutes_text(const nlohmann::json& budget) {
  const Json* minutes = member(budget, "minutes");
  if (!minutes || !minutes->is_number_integer()) return "no cap";
  // nlohmann keeps signed and unsigned integers apart, so zero is tested in the type the value is
  // held in.
  if (minutes->is_number_unsigned() ? minutes->get<uint64_t>() == 0 : minutes->get<int64_t>() == 0) return "no cap";
  return minutes->dump() + " min a day";
}

// Rounds to four decimals, then drops the zeros at the end: 0.0120 gives $0.012. The point stops
// the loop, so 10.0000 becomes `10.` and not `1`, and two zeros are put back to make $10.00.
std::string price_per_minute_text(double price) {
  std::string text = fmt::format("{:.4f}", price);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text += "00";
  return "$" + text + " a minute";
}

// An `auto` project points to its repo's cap and leaves the minutes cell empty. For the others a
// missing budget is read as an empty object, which both text functions turn into `no cap`.
std::vector<std::string> project_budget_row(const nlohmann::json& project) {
  namespace d = detail_settings_page;
  const std::string_view title = text_of(project, "title");
  const bool single = flag_of(project, "auto");
  const Json* budget = member(project, "budget");
  const Json none = Json::object();
  const Json& b = budget ? *budget : none;
  return {"<b>" + html_escape(title.empty() ? text_of(project, "name") : title) + "</b>",
          html_escape(d::strs_joined(member(project, "repos") ? *member(project, "repos") : Json())),
          single ? std::string("<span class=dim>its repo's own cap</span>") : html_escape(budget_dollars_text(b)),
          single ? std::string() : html_escape(budget_minutes_text(b))};
}

// The inputs start empty and do not hold the current caps, so Set changes just what was typed.
// `name` is escaped once and then used in three places of the form through `{0}`.
std::vector<std::string> repo_cap_row(const nlohmann::json& repo) {
  const std::string name = html_escape(text_of(repo, "repo"));
  const Json* budget = member(repo, "budget");
  const Json none = Json::object();
  const Json& b = budget ? *budget : none;
  return {"<b>" + name + "</b>", html_escape(budget_dollars_text(b)), html_escape(budget_minutes_text(b)),
          fmt::format("<form class=\"form row mid\" method=post action=/settings/budget><input type=hidden name=repo "
                      "value=\"{0}\"><input name=dollars size=6 inputmode=decimal aria-label=\"Dollars a day for {0} "
                      "(0: no cap)\" placeholder=\"dollars\"><input name=minutes size=6 inputmode=numeric "
                      "aria-label=\"Machine minutes a day for {0} (0: no cap)\" placeholder=\"minutes\"><button "
                      "class=btn name=do value=set_budget>Set</button></form>",
                      name)};
}

namespace detail_settings_page {

// Off takes an explicit `false`; a record with no `enabled` counts as on.
bool off(const Json& record) {
  const Json* enabled = member(record, "enabled");
  return enabled && enabled->is_boolean() && !enabled->get<bool>();
}

}  // namespace detail_settings_page

std::vector<std::string> own_backend_row(std::string_view name, const nlohmann::json& backend) {
  return {"<b>" + html_escape(name) + "</b>",
          detail_settings_page::off(backend) ? chip_html("wait", "off") : chip_html("green", "on")};
}

// On needs both the tenant's switch and the offer's own. A missing price is read as 0 and shown as
// $0.00 a minute.
std::vector<std::string> compute_offer_row(const nlohmann::json& offer, bool compute_on) {
  const Json* price = member(offer, "price_per_min");
  return {"<b>Halvorix compute</b> " + html_escape(text_of(offer, "size")),
          html_escape(price_per_minute_text(price && price->is_number() ? price->get<double>() : 0.0)),
          compute_on && !detail_settings_page::off(offer) ? chip_html("green", "on") : chip_html("wait", "off")};
}

std::string budget_settings(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  std::string body = main_head("Budget & compute", "What this project may spend a day, and where its checks run.",
                               "<a class=btn href=\"/backends\">What runs where</a>");
  if (post && text_of(fields, "do") == "set_budget") {
    Json args = Json::object();
    // Blank fields are left out, which is how a cap stays as it is, while a typed `0` is sent on.
    // The numbers go as the text that was typed, so judging them is left to the operation.
    for (std::string_view key : {"repo", "dollars", "minutes"})
      if (const std::string_view v = text_of(fields, key); !v.empty()) args[std::string(key)] = std::string(v);
    auto set = ctx.call("set_budget", args);
    body += set ? "<p class=ok>Daily cap set for " + html_escape(text_of(fields, "repo")) + ".</p>"
                : err_paragraph(op_error_text(set.error()));
  }
  body += panel_head("Project budget");
  if (auto projects = ctx.call("projects", Json::object()); !projects) {
    body += err_paragraph(op_error_text(projects.error()));
  } else {
    std::vector<LedgerRow> rows;
    for (const auto& p : items(*projects)) rows.push_back(project_budget_row(p));
    body += ledger_table("The project's spending cap a day",
                         {{"Project", "", false, false}, {"Repos", "", false, false}, {"Dollars", "", true, false},
                          {"Machine minutes", "", true, false}},
                         rows, "No project yet.");
  }
  body += panel_head("Each repo's daily cap");
  if (auto repos = ctx.call("repos", Json::object()); !repos) {
    body += err_paragraph(op_error_text(repos.error()));
  } else {
    std::vector<LedgerRow> rows;
    for (const auto& r : items(*repos)) rows.push_back(repo_cap_row(r));
    body += ledger_table("Each repo's cap a day",
                         {{"Repo", "", false, false}, {"Dollars", "", true, false}, {"Machine minutes", "", true, false},
                          {"Change", "", false, false}},
                         rows, "No repos registered.") +
            "<p class=dim>0 is no cap; a blank field is left as it is.</p>";
  }
  // Read once for the two panels below, so a failure shows its error in both.
  auto backends = ctx.call("backends", Json::object());
  body += panel_head("Your backends", std::pair<std::string, std::string>{"/backends?edit=1", "Add, remove, turn on or off"});
  if (!backends) {
    body += err_paragraph(op_error_text(backends.error()));
  } else {
    std::vector<LedgerRow> rows;
    // The backends are an object keyed by name, which nlohmann walks in key order, so the rows
    // come out sorted by name.
    if (const Json* own = member(*backends, "backends"); own && own->is_object())
      for (const auto& [name, b] : own->items()) rows.push_back(own_backend_row(name, b));
    body += ledger_table("The project's own backends", {{"Backend", "", false, false}, {"State", "", false, false}}, rows,
                         "This project has no backends of its own.");
  }
  body += panel_head("Halvorix compute");
  if (!backends) {
    body += err_paragraph(op_error_text(backends.error()));
  } else {
    const Json* on = member(*backends, "compute_on");
    // A missing `compute_on` counts as on. The value then overrules the offers, whose rows all
    // read `off` when it is false.
    const bool compute_on = !(on && on->is_boolean() && !on->get<bool>());
    if (!compute_on) body += "<p>Halvorix compute is off for this tenant: its checks run on its own backends only.</p>";
    std::vector<LedgerRow> rows;
    if (const Json* offers = member(*backends, "compute"); offers && offers->is_object())
      for (const auto& [size, offer] : offers->items()) rows.push_back(compute_offer_row(offer, compute_on));
    body += ledger_table("Compute the install offers this project, by size class",
                         {{"Size class", "", false, false}, {"Price", "", true, false}, {"State", "", false, false}},
                         rows, "No Halvorix compute is offered here.") +
            "<p class=dim>The operator turns Halvorix compute on or off for this tenant.</p>";
  }
  return project_page_shell(ctx, NavId::budget, "Budget & compute", std::nullopt, body);
}

// Gives the HTTP status with the page. The order of the tests is the access rule: notifications
// and setup are settled before the maintainer check, so other roles reach them, and what is left
// needs level 2.
std::pair<uint16_t, std::string> settings_page(const PageCtx& ctx, std::string_view path, const nlohmann::json& fields,
                                               bool post) {
  const uint8_t level = role_level(ctx.scopes);
  // Level 3 is not let in here and, not being level 2 either, ends at the refusal below.
  if (path == "/settings/notifications" && level != 3) return {200, notifications_page(ctx, fields, post)};
  if (path == "/settings/setup") return setup_page(ctx, fields, post);
  if (level == 2) {
    // The names member_action knows, repeated here, so the two lists must agree. A member change
    // posted to `/settings` gets the members page, which runs it and shows the outcome;
    // project_settings would ignore it.
    static constexpr std::string_view kMembersActions[] = {"member_add",    "join_token",     "account_add",
                                                           "member_remove", "account_remove", "account_password"};
    if (path == "/settings" && post &&
        std::find(std::begin(kMembersActions), std::end(kMembersActions), text_of(fields, "do")) != std::end(kMembersActions))
      return {200, members_page(ctx, fields, post)};
    if (path == "/settings/budget") return {200, budget_settings(ctx, fields, post)};
    if (path == "/settings/members") return {200, members_page(ctx, fields, post)};
    if (path == "/settings/secrets") return {200, secrets_page(ctx)};
    // A path that matched nothing above also ends here, with status 200.
    return {200, project_settings(ctx, fields, post)};
  }
  // Reached by each level but 2, before a post is run or any settings are read. The page names the
  // viewer's role and goes out with status 403.
  std::string body = main_head("Settings need a maintainer",
                               fmt::format("You are signed in as a {}. This project's settings (its repos, members, "
                                           "secrets and budget) are changed by its maintainers: ask one of them.",
                                           role_word(level)),
                               "<a class=btn href=\"/\">Back to the overview</a>");
  return {403, project_page_shell(ctx, NavId::settings, "Settings", std::nullopt, body)};
}

}  // namespace halvorix::ui
