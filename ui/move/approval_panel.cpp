/*
 * Builds the HTML of a change's approval section and of one file's patch. `approval_panel` gives
 * back just the notice unless the change waits on "approval"; otherwise it grows one string in
 * page order: who is awaited, the guarded and CI files, their diffs fetched through the page
 * context, then the forms. Each early return after the section has opened must close it. Text
 * taken from JSON is escaped on its way in, while `notice` arrives as finished HTML.
 */
#include "ui/move/approval_panel.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/changes/wait_sentence.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_approval_panel {

// Elements that are not strings are skipped, so a malformed list gives a shorter result and not an
// error.
std::vector<std::string> texts_in(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& e : list_of(object, key))
    if (e.is_string()) out.emplace_back(as_text(e));
  return out;
}

std::string code_files(const std::vector<std::string>& files) {
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : ", ") + ("<code>" + html_escape(f) + "</code>");
  return out;
}

}  // namespace detail_approval_panel

std::string_view diff_line_kind(std::string_view line) {
  // The three-character file headers are tested before the single signs: "+++" also begins with
  // "+", and would be coloured as an added line if the order were turned round.
  if (line.starts_with("+++")) return "ctx";
  if (line.starts_with("+")) return "add";
  if (line.starts_with("---")) return "ctx";
  if (line.starts_with("-")) return "del";
  if (line.starts_with("@")) return "hunk";
  return "ctx";
}

std::string diff_file_block(const nlohmann::json& file) {
  const std::string_view patch = text_of(file, "patch");
  std::vector<std::string_view> lines;
  // Splits on line feeds without copying. A final line feed puts `at` at the end and stops the
  // loop, so "a\nb\n" gives two lines, while a blank line in the middle is kept as an empty one.
  for (size_t at = 0; at < patch.size();) {
    size_t end = patch.find('\n', at);
    if (end == std::string_view::npos) end = patch.size();
    std::string_view line = patch.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  std::string body;
  for (auto line : lines) {
    if (line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("index ")) continue;
    // No line feed is written between the spans, which are inline by default, so the page's style
    // has to set each on a line of its own.
    body += fmt::format("<span class=\"d-{}\">{}</span>", diff_line_kind(line), html_escape(line));
  }
  // The block starts open up to 60 patch lines and closed from 61; the count includes header lines
  // left out of the body.
  return fmt::format("<details class=diff-file{}><summary><code>{}</code>{}</summary><pre class=diff>{}</pre></details>",
                     lines.size() <= 60 ? " open" : "", html_escape(text_of(file, "path")),
                     flag_of(file, "cut") ? " <span class=dim>(cut: read the rest on the forge)</span>" : "", body);
}

std::string approval_panel(const PageCtx& ctx, const nlohmann::json& view, std::string_view notice) {
  namespace d = detail_approval_panel;
  const Json& wait = object_of(view, "wait");
  // The notice is still returned here, because an approval that succeeded may already have moved
  // the change on to another wait, and its outcome would otherwise vanish.
  if (text_of(wait, "on") != "approval") return std::string(notice);
  const Json& approval = object_of(wait, "approval");
  const std::string repo(text_of(view, "repo")), from(text_of(view, "from"));
  std::string head(text_of(approval, "head"));
  if (head.empty()) head = std::string(text_of(view, "head"));
  const uint8_t level = role_level(ctx.scopes);
  std::string out = fmt::format(
      "<section class=\"panel approval\" id=approval aria-labelledby=approval-h><h2 id=approval-h>Approval</h2>{}<p>{}.</p>",
      notice, html_escape(approval_wait_text(view, ctx.now).value_or("")));
  // Files named under `rules` are listed with the guarded ones, since both get the same sentence;
  // CI files stay apart because other people approve them.
  auto guarded = d::texts_in(approval, "guarded");
  for (auto& r : d::texts_in(approval, "rules")) guarded.push_back(std::move(r));
  const auto ci = d::texts_in(approval, "ci");
  if (!guarded.empty())
    out += fmt::format("<p class=dim>It changes guarded files: {}. A person approves this head; a new push asks "
                       "again.</p>",
                       d::code_files(guarded));
  if (!ci.empty())
    out += fmt::format("<p class=dim>It changes CI config: {}. A maintainer or one of its code owners approves this "
                       "head.</p>",
                       d::code_files(ci));
  // Leaves before the diff is asked for, so a session with no role here costs no `approval_diff`
  // call.
  if (level == 0) return out + "<p class=dim>A developer or maintainer of this tenant approves it.</p></section>";
  const bool may_approve = session_may(ctx, "approve"), may_reject = session_may(ctx, "reject");
  if (!guarded.empty() || !ci.empty()) {
    auto diff = ctx.call("approval_diff", Json{{"repo", repo}, {"from", from}});
    // An op this build lacks gets its own line, apart from a call that failed, and neither stops
    // the forms below from being drawn.
    if (!diff && op_not_in_build(diff.error()))
      out += later_line("The diff of the guarded files is not shown in this build yet: read it on the forge.");
    else if (!diff)
      out += "<p class=dim>The diff could not be read: " + html_escape(op_error_text(diff.error())) + "</p>";
    else
      for (const auto& file : list_of(*diff, "files")) out += diff_file_block(file);
  }
  // The head travels with the form, so the op is told which head this page showed even when a push
  // arrived in between.
  const std::string hidden =
      fmt::format("<input type=hidden name=repo value=\"{}\"><input type=hidden name=from value=\"{}\"><input "
                  "type=hidden name=head value=\"{}\">",
                  html_escape(repo), html_escape(from), html_escape(head));
  if (!may_approve && !may_reject)
    return out + "<p class=dim>A person of this tenant approves it: an agent's token never approves or rejects.</p></section>";
  // The button's value is the `word` of a row in the action table of move_actions.cpp; renaming
  // one without the other makes the post do nothing.
  if (may_approve)
    out += fmt::format("<form class=\"form approve\" method=post action=\"/move#approval\">{}<div class=acts><button "
                       "class=\"btn btn-ink\" name=do value=approve>Approve this head</button></div></form>",
                       hidden);
  if (may_reject)
    out += fmt::format("<details class=reject><summary>Reject, with a note</summary><form class=form method=post "
                       "action=\"/move#approval\">{}<textarea name=note rows=3 required aria-label=\"What to change\" "
                       "placeholder=\"What to change\"></textarea><div class=acts><button class=btn name=do "
                       "value=reject>Reject this head</button></div></form></details>",
                       hidden);
  return out + "</section>";
}

}  // namespace halvorix::ui
