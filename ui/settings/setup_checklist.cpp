/*
 * Renders a tenant's setup checklist as an HTML table and carries out what its buttons post back.
 * Rows come as JSON from the setup_checklist operation; each becomes a set of cells, with a fix
 * cell added when a ChecklistTarget is given. That target ties both directions together: its
 * action and token go into the forms, and its choose_op names the operation that records a
 * decision. A post is judged against a freshly fetched list, then the list is fetched again for
 * display, so the table reflects the change just made.
 */
#include "ui/settings/setup_checklist.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_setup_checklist {

// Gives the chip's colour kind and its wording. An unknown state falls through to a neutral chip
// showing the state's own text; that view points into the argument, so the text must outlive the
// result.
std::pair<std::string_view, std::string_view> state_word(std::string_view state) {
  if (state == "ok") return {"green", "OK"};
  if (state == "off") return {"wait", "off"};
  if (state == "declined") return {"wait", "off by choice"};
  if (state == "unset") return {"red", "not set up"};
  if (state == "broken") return {"red", "broken"};
  if (state == "silent") return {"red", "silent"};
  return {"wait", state};
}

// Folds absent and wrongly typed into one null result, so callers can treat a malformed field as a
// missing one.
const Json* object_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_object() ? m : nullptr;
}

const Json* string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m : nullptr;
}

// An item without a needs object waits on nothing. A true result also guarantees that needs is an
// object, which fix_cell and checklist_choice rely on when they dereference it unchecked.
bool waits_on_needed(const Json& item) {
  const Json* needs = object_member(item, "needs");
  return needs && !flag_of(*needs, "ok");
}

// Builds up to three parts in order: an outside link, the fix button or the note on what must come
// first, and the button for a decision. Each depends on its own field, so an item with none of
// them yields an empty cell.
std::string fix_cell(const Json& item, const ChecklistTarget& target) {
  std::string out;
  if (const Json* link = object_member(item, "link")) {
    const Json* label = string_member(*link, "label");
    const Json* url = string_member(*link, "url");
    if (label && url && as_text(*url).starts_with("https://"))
      out += fmt::format("<a class=\"btn btn-ink\" href=\"{}\" target=_blank rel=\"noopener noreferrer\">{} ↗</a>",
                         html_escape(as_text(*url)), html_escape(as_text(*label)));
  }
  const std::string_view state = text_of(item, "state");
  if (const Json* fix = object_member(item, "fix")) {
    if (waits_on_needed(item)) {
      const Json& needs = *object_member(item, "needs");
      // The anchor must match the "row-" id that checklist_item_row puts on the title, or the jump
      // to the needed item leads nowhere.
      out += fmt::format("<p class=dim>Needs <a href=\"#row-{}\">{}</a> first.</p>", html_escape(text_of(needs, "id")),
                         html_escape(text_of(needs, "title")));
    } else {
      std::string input;
      // The input's name is also the form field checklist_choice reads back, so it must differ
      // from "do" and "item", which the hidden fields already use.
      if (const Json* in = object_member(*fix, "input"))
        input = fmt::format("<input name=\"{}\" required aria-label=\"{}\" placeholder=\"{}\">",
                            html_escape(text_of(*in, "name")), html_escape(text_of(*in, "label")),
                            html_escape(text_of(*in, "placeholder")));
      const std::string label =
          state == "declined" ? "Enable: " + std::string(text_of(*fix, "label")) : std::string(text_of(*fix, "label"));
      out += checklist_form(target, "fix", text_of(item, "id"), input, label, true);
    }
  }
  // Here the posted item is the value of choice, not the row's id as in the fix form; the two may
  // differ, and checklist_choice hands this one straight to choose_op.
  if (const Json* choice = string_member(item, "choice")) {
    if (state == "declined")
      out += checklist_form(target, "undecide", as_text(*choice), "", "Undo my decision", false);
    else
      out += checklist_form(target, "decline", as_text(*choice), "", "Leave it off", false);
  }
  return out;
}

}  // namespace detail_setup_checklist

// Without a target the row has three cells, with one it has four. checklist_table adds its Fix
// column on the same condition, and the two must stay in step.
std::vector<std::string> checklist_item_row(const nlohmann::json& item, uint64_t now,
                                            const std::optional<ChecklistTarget>& target) {
  namespace d = detail_setup_checklist;
  const auto [kind, word] = d::state_word(text_of(item, "state"));
  // Escaping comes before code_spans; the other way round, the markup added for code would itself
  // be escaped and show as text.
  std::string why = code_spans(html_escape(text_of(item, "why")));
  if (const Json* declined = d::object_member(item, "declined")) {
    const Json* by = d::string_member(*declined, "by");
    why += fmt::format(" <span class=dim>· decided by {} {}</span>", html_escape(by ? as_text(*by) : "someone"),
                       html_escape(format_ago(count_of(*declined, "at").value_or(0), now)));
  }
  if (const Json* cost = d::string_member(item, "cost"))
    why += fmt::format("<p class=dim>Off, it costs this: {}.</p>", code_spans(html_escape(as_text(*cost))));
  if (const Json* how = d::string_member(item, "how"))
    why += fmt::format("<p class=dim>{}</p>", code_spans(html_escape(as_text(*how))));
  std::vector<std::string> row{
      fmt::format("<b id=\"row-{}\">{}</b>", html_escape(text_of(item, "id")), html_escape(text_of(item, "title"))),
      chip_html(kind, word), why};
  if (target) row.push_back(d::fix_cell(item, *target));
  return row;
}

// The label and item are escaped here, but input_html and the target's token go in as ready HTML,
// so the caller must have escaped any values inside them. The action and do_word land in unquoted
// attributes and must hold no spaces.
std::string checklist_form(const ChecklistTarget& target, std::string_view do_word, std::string_view item,
                           std::string_view input_html, std::string_view label, bool primary) {
  return fmt::format("<form class=\"form row mid\" method=post action={}>{}<input type=hidden name=do value={}><input "
                     "type=hidden name=item value=\"{}\">{}<button class=\"btn{}\">{}</button></form>",
                     target.action, target.token_input, do_word, html_escape(item), input_html,
                     primary ? " btn-ink" : "", html_escape(label));
}

std::string checklist_table(const nlohmann::json& answer, uint64_t now, const std::optional<ChecklistTarget>& target) {
  std::vector<LedgerColumn> columns{
      {"Item", "", false, false}, {"State", "c-v", false, false}, {"Why", "grow", false, false}};
  if (target) columns.push_back({"Fix", "", false, false});
  std::vector<LedgerRow> rows;
  for (const auto& item : list_of(answer, "rows")) rows.push_back(checklist_item_row(item, now, target));
  return ledger_table("Each setup item, its state and its fix", columns, rows, "Nothing to set up.");
}

// Takes plain text and escapes it. On success the operation's own answer is ignored and the given
// message shown; on failure the error's text takes its place.
std::string choice_result_line(const Result<nlohmann::json>& result, std::string_view message) {
  if (!result) return "<p class=err>" + html_escape(op_error_text(result.error())) + "</p>";
  return "<p class=ok>" + html_escape(message) + "</p>";
}

// Returns one result paragraph, or an empty string when "do" is none of the three known words.
// Decisions go directly to choose_op without a look at the answer; a fix is first looked up there.
std::string checklist_choice(const OpCall& op, const ChecklistTarget& target, const nlohmann::json& form,
                             const nlohmann::json& answer) {
  namespace d = detail_setup_checklist;
  const std::string_view what = text_of(form, "do");
  const std::string item(text_of(form, "item"));
  // An empty op becomes an ordinary error result, so it reaches the page as an error line instead
  // of a call through nothing.
  const auto run = [&](std::string_view name, const Json& args) -> Result<Json> {
    if (!op) return fail("no operation can be run here");
    return op(name, args);
  };
  if (what == "undecide")
    return choice_result_line(run(target.choose_op, Json{{"item", item}, {"declined", false}}),
                              fmt::format("Your decision on {} is taken back: it needs one again.", item));
  if (what == "decline")
    return choice_result_line(run(target.choose_op, Json{{"item", item}, {"declined", true}}),
                              fmt::format("Recorded: {} stay off, by your choice.", item));
  if (what != "fix") return {};
  const Json* found = nullptr;
  for (const auto& row : list_of(answer, "rows")) {
    const Json* id = member(row, "id");
    // The condition groups as (id is a string) ? equal : item is empty, so a row without a usable
    // id matches a post that names no item. The first match wins.
    if (id && id->is_string() ? as_text(*id) == item : item.empty()) {
      found = &row;
      break;
    }
  }
  if (!found) return "<p class=err>" + html_escape(fmt::format("{} is not on the checklist now: reload the page", item)) + "</p>";
  const Json* fix = d::object_member(*found, "fix");
  if (!fix) return err_paragraph(fmt::format("{} has nothing to fix now", text_of(*found, "title")));
  // The button is hidden while an item waits, but the page may have been drawn before the list
  // changed, so the condition is checked again against the current row.
  if (d::waits_on_needed(*found))
    return err_paragraph(fmt::format("{} needs {} first", text_of(*found, "title"),
                                     text_of(*d::object_member(*found, "needs"), "title")));
  // The operation and its fixed arguments come from the row, not the form; the form adds at most
  // the one input's value. Without args the call gets a JSON null, unless an input turns it into
  // an object below.
  Json args = member(*fix, "args") ? *member(*fix, "args") : Json();
  if (const Json* input = d::object_member(*fix, "input"))
    if (const Json* name = d::string_member(*input, "name")) {
      // Setting a string key on an array or a plain value would throw, so args of such a type are
      // replaced by an empty object. With args {"a":1} and an input named "b", the operation gets
      // both a and b.
      if (!args.is_object()) args = Json::object();
      args[std::string(as_text(*name))] = std::string(ui_trim_text(text_of(form, as_text(*name))));
    }
  return choice_result_line(run(text_of(*fix, "op"), args), fmt::format("Done: {}.", text_of(*fix, "label")));
}

// Viewers below maintainer can read the list, without the Fix column, but a post from them ends in
// a 403 before any operation runs. A failed operation still answers 200, with the error in the
// body.
std::pair<uint16_t, std::string> setup_page(const PageCtx& ctx, const nlohmann::json& form, bool post) {
  const bool maintainer = role_level(ctx.scopes) == 2;
  const ChecklistTarget target{"/settings/setup", "", "setup_choose"};
  if (post && !maintainer)
    return {403, project_page_shell(ctx, NavId::setup, "Setup", std::nullopt,
                                    main_head("Setup needs a maintainer",
                                              "Fixing or declining a setup item is a maintainer's: ask one of them.",
                                              "<a class=btn href=\"/settings/setup\">Back to the list</a>"))};
  std::string flash;
  if (post) {
    // This first fetch gives checklist_choice the current rows to check the post against. If it
    // fails, nothing is run and its error becomes the flash line.
    auto first = ctx.call("setup_checklist", Json::object());
    flash = first ? checklist_choice(ctx.op, target, form, *first) : err_paragraph(op_error_text(first.error()));
  }
  // Fetched after the post is handled, since the answer used above predates the change and would
  // show the old state.
  auto answer = ctx.call("setup_checklist", Json::object());
  if (!answer) {
    // A build that keeps no checklist yet says so in one line.
    const std::string body = op_not_in_build(answer.error())
                                 ? main_head("Setup", "", "") +
                                       later_line("The setup checklist of this tenant is not kept in this build yet.")
                                 : err_paragraph(op_error_text(answer.error()));
    return {200, project_page_shell(ctx, NavId::setup, "Setup", std::nullopt, body)};
  }
  const auto red = count_of(*answer, "red").value_or(0);
  // Noun and verb change in opposite ways: 1 gives "1 thing needs attention", 3 gives "3 things
  // need attention". A missing count reads as 0, and so as nothing needing attention.
  const std::string lead =
      red > 0 ? fmt::format("What is set up for this project, and what is off. {} thing{} need{} attention: the red rows.",
                            red, red == 1 ? "" : "s", red == 1 ? "s" : "")
              : std::string("What is set up for this project, and what is off. Nothing needs attention.");
  // The lead is plain text and is escaped here, while flash and the table are already HTML and
  // must not be escaped again.
  std::string body = main_head("Setup", html_escape(lead), "") + flash +
                     checklist_table(*answer, ctx.now, maintainer ? std::optional(target) : std::nullopt);
  if (!maintainer) body += "<p class=dim>Fixing an item is a maintainer's.</p>";
  return {200, project_page_shell(ctx, NavId::setup, "Setup", std::nullopt, body)};
}

}  // namespace halvorix::ui
