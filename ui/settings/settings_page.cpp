#include "ui/settings/settings_page.hpp"

#include <array>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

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

std::string strs_joined(const Json& value) {
  std::string out;
  for (const auto& e : items(value))
    if (e.is_string()) out += (out.empty() ? "" : ", ") + std::string(as_text(e));
  return out;
}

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
  if (!lines.empty()) {
    if (!targets.empty()) lines.push_back("<span class=dim>only into " + html_escape(targets) + "</span>");
  } else {
    lines.push_back(targets.empty() ? std::string("<span class=dim>no CI config file read yet</span>") : html_escape(targets));
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "<br>") + l;
  return out;
}

std::pair<std::string, bool> config_cell(const Json& repo) {
  std::vector<std::string> drift;
  for (const auto& d : list_of(repo, "config_drift"))
    drift.push_back(fmt::format("differs from {}: {}", text_of(d, "target"), strs_joined(member(d, "files") ? *member(d, "files") : Json())));
  if (text_of(repo, "config") == "target") return {"the repo's own .ci/ on the target", false};
  if (!drift.empty()) {
    std::string joined;
    for (const auto& t : drift) joined += (joined.empty() ? "" : "; ") + t;
    return {html_escape(text_of(repo, "config_branch")) + " <span class=dim>" + html_escape(joined) + "</span>", true};
  }
  return {html_escape(text_of(repo, "config_branch")), false};
}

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

std::string ladder_text(const nlohmann::json& steps) {
  std::vector<std::string> texts;
  for (const auto& s : items(steps)) {
    std::string t;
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
  if (out.starts_with("any ") || out.starts_with("a ")) out = "A" + out.substr(1);
  return out + ".";
}

std::string project_settings(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_settings_page;
  std::string body = main_head("Project",
                               "This project's repos, where their changes go, what a red check or a conflict gets, and "
                               "its hooks.",
                               "<a class=btn href=\"/settings/setup\">Setup checklist</a>");
  if (post && text_of(fields, "do") == "tenant_title") {
    auto saved = ctx.call("tenant_title", Json{{"title", std::string(ui_trim_text(text_of(fields, "title")))}});
    body += saved ? std::string("<p class=ok>Saved the name.</p>") : err_paragraph(op_error_text(saved.error()));
  } else if (post && text_of(fields, "do") == "hook_add") {
    body += later_line("Hooks are not added in this build yet.");
  }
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
    for (const auto& l : items(*ladders))
      rows.push_back({"<b>" + html_escape(text_of(l, "repo")) + "</b> <span class=dim>into " + html_escape(text_of(l, "to")) +
                          "</span>",
                      ladder_text(member(l, "red") ? *member(l, "red") : Json()),
                      ladder_text(member(l, "conflict") ? *member(l, "conflict") : Json())});
    body += ledger_table("Who a failing check and a conflict go to, in order",
                         {{"Repo", "", false, false}, {"A red check", "", false, false}, {"A conflict", "", false, false}},
                         rows, "No repos registered.");
  }
  body += panel_head("Hooks");
  auto hooks = ctx.call("hooks", Json::object());
  body += !hooks && op_not_in_build(hooks.error()) ? later_line("This project's outgoing hooks are not sent in this build yet.")
          : !hooks                                 ? err_paragraph(op_error_text(hooks.error()))
                                                   : later_line("This project's hooks are read with halvorix call hooks and set "
                                                                "with halvorix call set_hooks; their editor is not in this "
                                                                "build yet.");
  return project_page_shell(ctx, NavId::settings, "Project", std::nullopt, body);
}

namespace detail_settings_page {

constexpr uint64_t kMonthSecs = 2'592'000;
constexpr std::string_view kUnusedNote = " <span class=dim>(unused for 30+ days)</span>";

std::string scope_cell(const Json& secret, std::string_view key) {
  const std::string joined = strs_joined(member(object_of(secret, "scope"), key) ? *member(object_of(secret, "scope"), key)
                                                                                 : Json());
  return joined.empty() ? std::string("any") : html_escape(joined);
}

uint64_t since(uint64_t at, uint64_t now) { return now > at ? now - at : 0; }

}  // namespace detail_settings_page

std::string secret_last_used_text(const Json& secret, uint64_t now) {
  namespace d = detail_settings_page;
  if (const Json* injectable = member(secret, "injectable"); injectable && injectable->is_boolean() && !injectable->get<bool>())
    return "not given to checks";
  const uint64_t used = count_of(secret, "last_used_at").value_or(0);
  if (used != 0) {
    std::string out = "last used " + html_escape(format_ago(used, now));
    if (const Json* check = member(object_of(secret, "last_used_by"), "check"); check && check->is_string())
      out += fmt::format(" by <code>{}</code> on {}", html_escape(as_text(*check)),
                         html_escape(text_in(secret, "last_used_by", "move")));
    if (auto count = count_of(secret, "use_count")) out += fmt::format(" <span class=dim>({}×)</span>", *count);
    if (d::since(used, now) >= d::kMonthSecs) out += d::kUnusedNote;
    return out;
  }
  return fmt::format("never used{}", d::since(count_of(secret, "set_at").value_or(0), now) >= d::kMonthSecs
                                         ? d::kUnusedNote
                                         : std::string_view());
}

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

std::pair<uint16_t, std::string> settings_page(const PageCtx& ctx, std::string_view path, const nlohmann::json& fields,
                                               bool post) {
  const uint8_t level = role_level(ctx.scopes);
  const auto later = [&](NavId nav, std::string_view title, std::string_view line) {
    return std::pair<uint16_t, std::string>{
        200, project_page_shell(ctx, nav, title, std::nullopt, main_head(title, "", "") + later_line(line))};
  };
  if (path == "/settings/setup") return setup_page(ctx, fields, post);
  if (level == 2) {
    if (path == "/settings/budget")
      return later(NavId::budget, "Budget & compute", "Budgets and the compute of this project are not set here in this build yet.");
    if (path == "/settings/members")
      return later(NavId::members, "Members", "Members are not listed here in this build yet: add them with halvorix call account_add.");
    if (path == "/settings/secrets") return {200, secrets_page(ctx)};
    return {200, project_settings(ctx, fields, post)};
  }
  std::string body = main_head("Settings need a maintainer",
                               fmt::format("You are signed in as a {}. This project's settings (its repos, members, "
                                           "secrets and budget) are changed by its maintainers: ask one of them.",
                                           role_word(level)),
                               "<a class=btn href=\"/\">Back to the overview</a>");
  return {403, project_page_shell(ctx, NavId::settings, "Settings", std::nullopt, body)};
}

}  // namespace halvorix::ui
