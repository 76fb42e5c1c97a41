#include "ui/move/move_page.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/move/approval_panel.hpp"
#include "ui/move/move_actions.hpp"
#include "ui/move/move_panel.hpp"
#include "ui/move/move_tabs.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_move_page {

struct Tab {
  std::string_view key, label;
};
constexpr std::array<Tab, 4> kTabs{{{"checks", "Checks"}, {"logs", "Logs"}, {"history", "History"}, {"cost", "Cost"}}};

// A change on its way refreshes its page; one that passed its checks too,
// until it has landed.
bool live_state(std::string_view state) {
  return !(state.empty() || state == "red" || state == "gone" || state == "landed");
}

// The page again after a posted action, naming what was done.
std::string done_url(std::string_view repo, std::string_view from, std::string_view word) {
  return fmt::format("/move?repo={}&from={}&done={}#{}", url_encode_component(repo), url_encode_component(from), word,
                     move_action_section(word));
}

constexpr std::string_view kThumb =
    "<svg viewBox=\"0 0 24 24\" width=16 height=16 fill=currentColor aria-hidden=true{}><path d=\"M1 21h4V9H1v12zm22-11c0-1.1-.9-2-2-2h-6.31l.95-4.57.03-.32c0-.41-.17-.79-.44-1.06L14.17 1 7.59 7.59C7.22 7.95 7 8.45 7 9v10c0 1.1.9 2 2 2h9c.83 0 1.54-.5 1.84-1.22l3.02-7.05c.09-.23.14-.47.14-.73v-2z\"/></svg>";

}  // namespace detail_move_page

std::string rate_hidden_inputs(std::string_view kind, std::string_view id, std::string_view back) {
  return fmt::format("<input type=hidden name=kind value=\"{}\"><input type=hidden name=id value=\"{}\"><input "
                     "type=hidden name=back value=\"{}\">",
                     html_escape(kind), html_escape(id), html_escape(back));
}

std::string rate_form(const nlohmann::json& rate, std::string_view back) {
  namespace d = detail_move_page;
  const std::string_view kind = text_of(rate, "kind");
  const std::string_view id = text_of(rate, "id");
  if (!flag_of(rate, "ask") || id.empty() || (kind != "job" && kind != "placement" && kind != "verdict")) return {};
  const std::string up = fmt::format(fmt::runtime(d::kThumb), "");
  const std::string down = fmt::format(fmt::runtime(d::kThumb), " class=flip");
  return fmt::format("<form class=rate method=post action=/rate>{}<span class=dim>Was this {} useful?</span><button "
                     "class=\"btn rate-b\" name=thumb value=up aria-label=\"Thumbs up\">{}</button><button class=\"btn "
                     "rate-b\" name=thumb value=down aria-label=\"Thumbs down\">{}</button></form>",
                     rate_hidden_inputs(kind, id, back), kind, up, down);
}

std::pair<uint16_t, std::string> move_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_move_page;
  const std::string repo(text_of(fields, "repo")), from(text_of(fields, "from"));
  const std::string head = post ? std::string() : std::string(text_of(fields, "head"));
  const std::string check(text_of(fields, "check"));
  // 1. A posted form acts first. Done, the page answers with a redirect to
  // itself that names the outcome, so a reload reads it and never posts the
  // form again (and the live script, fetching that address, draws the
  // notice again each time); a refusal is shown on the page the post
  // answers, kept by the live script, whose fetches draw no post.
  std::string approval_notice, actions_notice;
  if (post) {
    if (auto done = run_move_action(ctx, fields)) {
      if (done->error.empty()) return {303, d::done_url(repo, from, done->word)};
      (move_action_section(text_of(fields, "do")) == "approval" ? approval_notice : actions_notice) =
          posted_outcome(move_failed_notice(done->error));
    }
  } else if (const std::string_view done = text_of(fields, "done"); !done.empty()) {
    approval_notice = move_done_notice(done, "approval");
    actions_notice = move_done_notice(done, "actions");
  }
  // 2. The change.
  auto answer = ctx.call("move", Json{{"repo", repo}, {"from", from}});
  if (!answer)
    return {404, project_page_shell(ctx, NavId::changes, "PR", std::nullopt,
                                    "<p class=err>" + html_escape(op_error_text(answer.error())) + "</p>")};
  const Json& move_answer = *answer;
  const Json& view = object_of(move_answer, "move");
  const Json& landed = object_of(move_answer, "landed");
  // 3. Its check results: once it landed, those of the head that landed.
  const std::string_view landed_head = text_of(landed, "head");
  const LogFetch fetch{&ctx, repo, from, head.empty() ? std::string(landed_head) : head};
  const LogResult results = fetch_check_log(fetch, Json::object());
  const Json* checked = std::get_if<Json>(&results);
  std::string target;
  if (const Json* to = member(view, "to"); to && to->is_string()) target = std::string(as_text(*to));
  else if (checked) target = std::string(text_of(*checked, "to"));
  const std::string shown_head = checked ? std::string(text_of(*checked, "head")) : head;
  std::string url = move_link(repo, from);
  if (!head.empty()) url += "&amp;head=" + url_encode_component(head);
  // 4. The tab.
  std::string tab(text_of(fields, "tab"));
  if (tab != "logs" && tab != "cost" && tab != "history" && tab != "checks") tab = check.empty() ? "checks" : "logs";

  // 5. The body.
  // Its title as the forge gave it, else as its landing kept it.
  const std::string_view title = text_of(view, "title").empty() ? text_of(landed, "title") : text_of(view, "title");
  const auto number = count_of(view, "change") ? count_of(view, "change") : count_of(landed, "change");
  std::string lead = title.empty() ? std::string() : "<span class=ctitle>" + html_escape(title) + "</span>";
  lead += html_escape(repo);
  if (number) lead += fmt::format(" · PR #{}", *number);
  const std::string_view view_head = text_of(view, "head");
  lead += " · head <code>" + html_escape(byte_prefix(view_head.empty() ? shown_head : view_head, 12)) + "</code>";
  std::string body = main_head(from + " → " + target, lead, "");
  Json jobs;
  body += where_this_pr_stands(ctx, repo, from, move_answer, target, jobs);
  body += approval_panel(ctx, view, approval_notice);
  body += move_actions_panel(ctx, view, actions_notice);
  body += "<div class=spacer></div><nav class=ledger aria-label=\"More about this PR\"><div class=cars>";
  for (const auto& t : d::kTabs) {
    const bool shown = t.key == tab;
    body += fmt::format("<a class=\"car{}\" href=\"{}&amp;tab={}\"{}>{}</a>", shown ? " front" : "", url, t.key,
                        shown ? " aria-current=page" : "", t.label);
  }
  body += "</div></nav>";
  MoveTabInput in;
  in.ctx = &ctx;
  in.repo = repo;
  in.branch = from;
  in.target = target;
  in.shown_head = shown_head;
  in.move_answer = &move_answer;
  in.results = &results;
  in.jobs = &jobs;
  in.fetch = fetch;
  in.check = check;
  in.full = text_of(fields, "full") == "1";
  if (tab == "checks") body += checks_tab(in);
  else if (tab == "logs") body += logs_tab(in);
  else if (tab == "history") body += history_tab(in);
  else body += cost_tab(in);
  static const Json null_value;
  const Json* rate = member(move_answer, "rate");
  body += rate_form(rate ? *rate : null_value,
                    "/move?repo=" + url_encode_component(repo) + "&from=" + url_encode_component(from));
  const std::string_view state = text_of(view, "state");
  // The browser's title names the change: its number and title, else its
  // branches (the shell escapes it).
  const std::string page_title = (number ? fmt::format("#{} ", *number) : std::string()) +
                                 (title.empty() ? from + " → " + target : std::string(title));
  return {200, project_page_shell(ctx, NavId::changes, page_title, d::live_state(state) ? Refresh(10) : Refresh(), body)};
}

}  // namespace halvorix::ui
