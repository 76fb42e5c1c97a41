// The console's Updates page, "/operator/updates": how the install takes new
// releases (its mode, the engine running, the newest release seen, the last
// look at the channel and the last update), with Update now for a release
// that waits, Check now and the mode's Save. Its forms carry the sign-in's
// form token; the web server checks it before a post reaches here.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/operator_backends_page.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/update_notice.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_updates_page {

constexpr std::string_view kPath = "/operator/updates";

// One radio button: `value` is posted as `mode` and compared with the mode in the status answer,
// while `label` and `about` are the text shown beside it.
struct ModeChoice {
  std::string_view value, label, about;
};

// The values are the install's own mode words (`update_settings`).
constexpr ModeChoice kModes[] = {
    {"auto", "Automatic (recommended)",
     "Each new release is verified and installs itself: new starts pause for seconds while it swaps in, and it rolls "
     "back if it is not healthy."},
    {"notify", "Notify me",
     "Each new release is verified and waits: you are told once per version, and install it with Update now."},
    {"off", "Off", "The release channel is never checked. Fixes and security updates arrive only by hand."},
};

// Wraps `body` in a form that posts back to this page with the sign-in's form token. `what`
// becomes the `do` field that updates_action branches on, so a new word needs a branch there. It
// is written as an unquoted attribute, so it must be one word without spaces or quotes.
std::string action_form(const OperatorCtx& ctx, std::string_view what, std::string_view body) {
  return fmt::format("<form class=form method=post action={}>{}<input type=hidden name=do value={}>{}</form>", kPath,
                     csrf_input_html(ctx), what, body);
}

std::string version_text(const Json& status, std::string_view key) {
  return "v" + html_escape(text_of(status, key));
}

// A failed check adds its error after the time. That part stays outside html_escape because
// err_paragraph returns markup.
std::string last_check_cell(const Json& status, uint64_t now) {
  std::string out = html_escape(format_ago(count_of(status, "last_check").value_or(0), now));
  if (const Json* error = member(status, "check_error"); error && error->is_string())
    out += " " + err_paragraph(fmt::format("It failed: {}", as_text(*error)));
  return out;
}

// Anything but an object under `last_update` reads as "none yet". The line is put together from
// raw fields and escaped once as a whole, so they must not be escaped on the way in. A `why` of
// "disk full" adds " (disk full)" at the end, and without a string there nothing is added.
std::string last_update_cell(const Json& status, uint64_t now) {
  const Json* last = member(status, "last_update");
  if (!last || !last->is_object()) return "none yet";
  const Json* why = member(*last, "why");
  return html_escape(fmt::format("v{} → v{}: {} {}{}", text_of(*last, "from"), text_of(*last, "to"),
                                 text_of(*last, "result"), format_ago(count_of(*last, "at").value_or(0), now),
                                 why && why->is_string() ? fmt::format(" ({})", as_text(*why)) : std::string()));
}

}  // namespace detail_updates_page

// Draws the page from a fresh `update_status` answer; if that fails, the error paragraph is all
// that is returned, without `message`. To show the effect of a post, updates_action has to run
// first.
std::string updates_page(const OperatorCtx& ctx, std::string_view message) {
  namespace d = detail_updates_page;
  auto answer = ctx.call("update_status", Json::object());
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  const Json& status = object_of(*answer, "updates");
  std::string body = main_head("Updates",
                               "How this install takes new releases. Each one is verified against the release key "
                               "built into this binary before it is offered or installed.",
                               "");
  // Goes in as finished markup, the form in which updates_action returns its line.
  body += message;
  // The banner and its Update now button appear together, only when update_banner_text has
  // something to say about this status.
  if (auto banner = update_banner_text(status))
    body += fmt::format("<div class=ledger role=status><div class=alarm>{}<div>{}</div>{}</div></div>",
                        chip_html("amb", "update"), *banner,
                        d::action_form(ctx, "now", "<button class=btn>Update now</button>"));
  if (const Json* installing = member(status, "installing"); installing && installing->is_string())
    body += fmt::format("<p class=dim>Installing v{}: this page answers again once it has swapped in.</p>",
                        html_escape(as_text(*installing)));
  body += panel_head("Status");
  // The Channel row has three cases: a string with text is shown, an empty string reads "a
  // download site", and a missing or non-string value reads "none".
  const Json* channel = member(status, "channel");
  body += kv_table({{"Mode", html_escape(text_of(object_of(status, "row"), "says"))},
                    {"Running", d::version_text(status, "current")},
                    {"Latest", d::version_text(status, "latest")},
                    {"Last check", d::last_check_cell(status, ctx.now)},
                    {"Channel", channel && channel->is_string() && !as_text(*channel).empty()
                                    ? html_escape(as_text(*channel))
                                    : std::string(channel && channel->is_string() ? "a download site" : "none")},
                    {"Last update", d::last_update_cell(status, ctx.now)}});
  body += panel_head("Mode");
  // Picks the checked radio below and decides whether Check now is offered. A mode that matches no
  // choice leaves every radio unchecked.
  const std::string_view mode = text_of(status, "mode");
  std::string choices;
  for (const auto& c : d::kModes)
    choices += fmt::format(
        "<label class=radio-row><input type=radio name=mode value={}{}> <b>{}</b> <span class=dim>{}</span></label>",
        c.value, mode == c.value ? " checked" : "", html_escape(c.label), html_escape(c.about));
  body += d::action_form(ctx, "mode", choices + "<button class=btn>Save</button>");
  // With updates off a line of text takes the place of the Check now form.
  if (mode == "off") body += "<p class=dim>Updates are off: the release channel is never checked.</p>";
  else body += d::action_form(ctx, "check", "<button class=btn>Check now</button>");
  return body;
}

// Carries out one posted form and returns one line of HTML, either an error or what the operation
// reported.
std::string updates_action(const OperatorCtx& ctx, const nlohmann::json& form) {
  const std::string_view what = text_of(form, "do");
  // Starts out as a failure, so a `do` that no branch below knows ends in the same error path as a
  // failed operation.
  Result<nlohmann::json> answer = fail("`{}` is not something this page does", what);
  if (what == "now") answer = ctx.call("update_now", Json::object());
  else if (what == "check") answer = ctx.call("update_check", Json::object());
  else if (what == "mode") answer = ctx.call("update_settings", Json{{"mode", text_of(form, "mode")}});
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  // Each line is escaped by itself and joined with "<br>", which would lose its meaning if the
  // joined text were escaped. Two lines "a" and "b" give "a<br>b".
  std::string said;
  for (const auto& line : list_of(*answer, "said"))
    if (line.is_string()) said += (said.empty() ? "" : "<br>") + html_escape(as_text(line));
  // A saved mode may come back without `said` lines; its `says` text is shown then.
  if (said.empty() && what == "mode") said = html_escape(text_of(*answer, "says"));
  return "<p class=ok>" + said + "</p>";
}

}  // namespace halvorix::ui
