// The operator's and the install's pages as this build draws them: plain
// HTML around the answers of the operations each page runs, with the forms
// that act on them. Every value from outside (an answer, a form field, an
// error text, a tenant's name) is escaped before it is written.

#include "daemon/web/host_pages.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/web/request_helpers.hpp"

namespace halvorix::daemon {

namespace detail_host_pages {

// The title, the version and the name are escaped here, but the body is written as it stands.
// Callers must pass finished HTML whose outside values are already escaped.
std::string shell(const PageCtx& ctx, std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html><html lang=en><head><meta charset=utf-8><title>{} · Halvorix</title>"
      "<link rel=stylesheet href=\"/assets/site.css\"></head><body><main class=main id=main>{}"
      "<p><small>halvorix {} · signed in as {}</small></p></main></body></html>",
      html_escape(title), body, html_escape(ctx.version), html_escape(ctx.who));
}

std::string shown_json(const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into a replacement character. Without it dump would
  // throw on such a string and the whole page would be lost.
  return html_escape(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// One operation's answer as a section: the JSON, or the error in its place.
std::string op_section(const PageCtx& ctx, std::string_view heading, std::string_view op,
                       const nlohmann::json& args) {
  std::string out = fmt::format("<section><h2>{}</h2>", html_escape(heading));
  // The operation runs while the page is being drawn. Its failure fills only this section, so the
  // other sections still appear.
  auto answer = ctx.run(op, args);
  if (answer)
    out += fmt::format("<pre>{}</pre>", shown_json(*answer));
  else
    out += fmt::format("<p class=error role=alert>{}</p>", html_escape(page_error_text(answer.error())));
  return out + "</section>";
}

std::string message_line(std::string_view message) {
  // An empty message gives no markup at all, so pages can append the result without testing for a
  // message first.
  if (message.empty()) return {};
  return fmt::format("<p class=notice role=status>{}</p>", html_escape(message));
}

// The name is written unquoted and unescaped, so it must be a fixed word such as `csrf` or
// `action`. Only the value may come from outside.
std::string hidden(std::string_view name, std::string_view value) {
  return fmt::format("<input type=hidden name={} value=\"{}\">", name, html_escape(value));
}

// The form's text fields named, those not empty, as operation arguments.
nlohmann::json text_args(const nlohmann::json& form, std::initializer_list<std::string_view> names) {
  nlohmann::json args = nlohmann::json::object();
  for (auto name : names) {
    const std::string v = form_text(form, name);
    // A blank field leaves its key out, so the operation sees an argument that was not given
    // instead of an empty string.
    if (!v.empty()) args[std::string(name)] = v;
  }
  return args;
}

// A whole number field given as a number; none when empty or not a number.
void number_arg(nlohmann::json& args, const nlohmann::json& form, std::string_view name) {
  // Copied into a string because strtod needs a terminating zero, which a trimmed view does not
  // promise.
  const std::string v(trim_white(form_text(form, name)));
  if (v.empty()) return;
  char* end = nullptr;
  // strtod stops at the first character it cannot read, and the text counts only if that is its
  // end. `12x` is therefore dropped without an error, `24` is stored as an integer and `0.5` as a
  // fraction.
  const double n = std::strtod(v.c_str(), &end);
  if (end && *end == '\0') args[std::string(name)] = n == static_cast<double>(static_cast<int64_t>(n))
                                                          ? nlohmann::json(static_cast<int64_t>(n))
                                                          : nlohmann::json(n);
}

// A browser sends `on` for a ticked checkbox that has no value of its own, and nothing for an
// unticked one, which reads as false. The comparison is case-sensitive.
bool flag(const nlohmann::json& form, std::string_view name) {
  const std::string v = form_text(form, name);
  return v == "on" || v == "yes" || v == "true" || v == "1";
}

// The outcome of an action: the answer's `said` lines, else "Done.", or the
// error text.
std::string outcome_of(const Result<nlohmann::json>& answer) {
  // The text returned is plain, not HTML, whichever way it was made. It has to pass through
  // message_line, which escapes it.
  if (!answer) return page_error_text(answer.error());
  std::string out;
  if (answer->is_object())
    if (auto said = answer->find("said"); said != answer->end())
      for (const auto& line : json_array_items(*said).value_or(std::span<const nlohmann::json>()))
        if (line.is_string()) out += (out.empty() ? "" : " ") + line.get<std::string>();
  // A `said` that is missing, is not an array or holds no text leaves the string empty and so also
  // ends as "Done.".
  return out.empty() ? "Done." : out;
}

std::string console_nav() {
  // Health, Tenants, All tenants, Incidents, Tokens and Hooks are answered by
  // operator_page_router; Backends, Setup and Updates have their own functions below. A new
  // console page needs its link added here.
  return "<nav><a href=/operator>Health</a> · <a href=/operator/tenants>Tenants</a> · "
         "<a href=/operator/view>All tenants</a> · <a href=/operator/backends>Backends</a> · "
         "<a href=/operator/setup>Setup</a> · <a href=/operator/updates>Updates</a> · "
         "<a href=/operator/incidents>Incidents</a> · <a href=/operator/tokens>Tokens</a> · "
         "<a href=/operator/hooks>Hooks</a></nav>";
}

// The body must be finished HTML. The sign-out form takes its token from ctx.csrf, so a page has
// to set that before it calls this.
std::string console_frame(const PageCtx& ctx, std::string_view title, std::string_view body) {
  std::string out = console_nav();
  out += fmt::format("<h1>{}</h1>", html_escape(title));
  out += body;
  out += fmt::format("<form method=post action=/operator/signout>{}<button>Sign out</button></form>",
                     hidden("csrf", ctx.csrf));
  // The title is passed on unescaped because shell escapes it itself; handing over the escaped
  // form would show `&amp;` for an ampersand.
  return shell(ctx, title, out);
}

}  // namespace detail_host_pages

// Gives plain text. op_section escapes it directly, and outcome_of hands it on to be escaped by
// message_line.
std::string page_error_text(const Error& error) { return error.to_string(); }

// ---- updates ------------------------------------------------------------------------------

namespace detail_host_pages {

// The page's head line from the quick view: what runs, the mode, and the
// release held for the operator with its change log.
std::string quick_update_line(const nlohmann::json& quick) {
  // A null or otherwise unusable quick view drops this line only; the rest of the updates page is
  // still drawn.
  if (!quick.is_object()) return {};
  // Values leave this helper already escaped, so the lines below write them directly. A missing
  // key or one that is not text gives an empty string.
  const auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return html_escape(it != o.end() && it->is_string() ? it->get<std::string>() : std::string());
  };
  std::string line = fmt::format("Running v{} (updates: {}).", text(quick, "current"), text(quick, "mode"));
  if (auto held = quick.find("available"); held != quick.end() && held->is_object()) {
    const std::string log = text(*held, "changelog");
    line += fmt::format(" v{} is waiting", text(*held, "version"));
    // Only an https address becomes a link, used both as target and as text. Any other value, a
    // `javascript:` address for instance, is left out and the sentence just ends with a full stop.
    line += log.starts_with("https://") ? fmt::format(": <a href=\"{0}\">{0}</a>.", log) : std::string(".");
  }
  return fmt::format("<p class=updates-now>{}</p>", line);
}

}  // namespace detail_host_pages

// Draws the page only; the action itself runs in updates_action, whose plain text is meant to come
// back as `message`. An empty message draws no notice.
std::string updates_page(const PageCtx& ctx, std::string_view form_token, std::string_view message,
                         const nlohmann::json& quick) {
  namespace d = detail_host_pages;
  std::string body = d::quick_update_line(quick);
  body += d::message_line(message);
  body += d::op_section(ctx, "Update status", "update_status", nlohmann::json::object());
  // One token field is built and repeated as {0} in the three forms, so they all carry the same
  // value.
  const std::string csrf = d::hidden("csrf", form_token);
  // The hidden action words `now`, `check` and `settings` are the ones updates_action compares
  // with. A word changed on one side must change on the other.
  body += fmt::format(
      "<form method=post action=/operator/updates>{0}{1}<button>Install now</button></form>"
      "<form method=post action=/operator/updates>{0}{2}<button>Check now</button></form>"
      "<form method=post action=/operator/updates>{0}{3}<label>Mode <select name=mode><option>auto</option>"
      "<option>notify</option><option>off</option></select></label><button>Save</button></form>",
      csrf, d::hidden("action", "now"), d::hidden("action", "check"), d::hidden("action", "settings"));
  // The context is const, so a copy carries the token into the frame. This gives the sign-out form
  // the same token as the forms above.
  PageCtx framed = ctx;
  framed.csrf = std::string(form_token);
  return d::console_frame(framed, "Updates", body);
}

// Returns the outcome as plain text, not as a page. Each known action runs exactly one operation,
// and an unknown one runs none.
std::string updates_action(const PageCtx& ctx, const nlohmann::json& form) {
  namespace d = detail_host_pages;
  const std::string action = form_text(form, "action");
  if (action == "now") return d::outcome_of(ctx.run("update_now", nlohmann::json::object()));
  if (action == "check") return d::outcome_of(ctx.run("update_check", nlohmann::json::object()));
  // Only `mode` is passed on. If it is blank the operation gets an empty object, and the decision
  // about that is left to it.
  if (action == "settings") return d::outcome_of(ctx.run("update_settings", d::text_args(form, {"mode"})));
  // The word comes straight from the form and is not escaped here; it relies on message_line when
  // the page is drawn.
  return fmt::format("There is no update action `{}`.", action);
}

// ---- brain and machines -------------------------------------------------------------------

namespace detail_host_pages {

// Shared by the install's brain page and the operator's, so a change here reaches both. The
// context's `run` decides in whose name the operation is called.
std::string brain_action(const PageCtx& ctx, const nlohmann::json& form) {
  const std::string action = form_text(form, "action");
  // A pin passes on the reason given, while an unpin takes only the question and the tenant.
  if (action == "pin") return outcome_of(ctx.run("brain_pin", text_args(form, {"question", "tenant", "why"})));
  if (action == "unpin") return outcome_of(ctx.run("brain_unpin", text_args(form, {"question", "tenant"})));
  if (action == "slice") {
    nlohmann::json args = text_args(form, {"why"});
    // The share is sent as a number: `0.25` arrives as 0.25. A blank or unreadable share is left
    // out and not sent as 0, so a typing slip does not set the slice to nothing.
    number_arg(args, form, "share");
    return outcome_of(ctx.run("brain_slice", args));
  }
  return fmt::format("There is no brain action `{}`.", action);
}

// The form address `action` is written unquoted and unescaped, so it must be a fixed path. Both
// callers pass a literal, `/install/brain` or `/brain`.
std::string brain_body(const PageCtx& ctx, std::string_view outcome, std::string_view action,
                       std::string_view form_token) {
  std::string body = message_line(outcome);
  // Both callers work out the outcome before they call this, so the section shows the brains as
  // they are after the action.
  body += op_section(ctx, "Every tenant's brain", "brain_all", nlohmann::json::object());
  // An empty token leaves the field out altogether. operator_brain_page passes none, so its forms
  // have no csrf field.
  const std::string csrf = form_token.empty() ? std::string() : hidden("csrf", form_token);
  // {0} is the address and {1} the token field, shared by the three forms; {2}, {3} and {4} tell
  // them apart by the action that brain_action reads. The tenant is preset to `all`, so a pin
  // submitted unchanged names `all`.
  body += fmt::format(
      "<form method=post action={0}>{1}{2}<label>Question <input name=question></label>"
      "<label>Tenant <input name=tenant value=all></label><label>Why <input name=why></label>"
      "<button>Pin</button></form>"
      "<form method=post action={0}>{1}{3}<label>Question <input name=question></label>"
      "<label>Tenant <input name=tenant value=all></label><button>Unpin</button></form>"
      "<form method=post action={0}>{1}{4}<label>Share <input name=share></label>"
      "<label>Why <input name=why></label><button>Set the slice</button></form>",
      action, csrf, hidden("action", "pin"), hidden("action", "unpin"), hidden("action", "slice"));
  return body;
}

}  // namespace detail_host_pages

std::string install_brain_page(const PageCtx& ctx, const nlohmann::json& form, bool post,
                               std::string_view form_token) {
  namespace d = detail_host_pages;
  // The action has to run before the body is built, because the body both shows its outcome and
  // reads the brains again.
  const std::string outcome = post ? d::brain_action(ctx, form) : std::string();
  std::string body = "<h1>Brain</h1>" + d::brain_body(ctx, outcome, "/install/brain", form_token);
  body += fmt::format("<form method=post action=/install/logout><button>Sign out</button></form>");
  return d::shell(ctx, "Brain", body);
}

std::string operator_brain_page(const PageCtx& ctx, const nlohmann::json& form, bool post) {
  namespace d = detail_host_pages;
  // On a GET the form, which host_token_routes fills from the query string, is ignored, so opening
  // a link with an `action` in it changes nothing.
  const std::string outcome = post ? d::brain_action(ctx, form) : std::string();
  return d::shell(ctx, "Brain", "<h1>Brain</h1>" + d::brain_body(ctx, outcome, "/brain", {}));
}

// Returns the whole page, not just an outcome. On a POST it first runs the chosen action, so the
// two lists below already show its effect; on a GET it only draws.
std::string machines_action(const PageCtx& ctx, const nlohmann::json& form, bool post, std::string_view form_token) {
  namespace d = detail_host_pages;
  std::string outcome;
  if (post) {
    const std::string action = form_text(form, "action");
    if (action == "mint") {
      nlohmann::json args = d::text_args(form, {"labels", "cidrs", "tenant"});
      // Uses and hours go as numbers and are left out when blank, so whatever applies without them
      // is up to the operation.
      d::number_arg(args, form, "uses");
      d::number_arg(args, form, "hours");
      // Sent only when ticked. An unticked box leaves the argument out; it is never sent as false.
      if (d::flag(form, "approve")) args["approve"] = true;
      auto minted = ctx.run("join_token_mint_host", args);
      // The token is picked out of the answer here because outcome_of shows only the `said` lines
      // and would drop it. An error, or an answer without a text token, still goes through
      // outcome_of.
      if (minted && minted->is_object() && minted->contains("token") && (*minted)["token"].is_string())
        outcome = fmt::format("The join token, shown once: {}", (*minted)["token"].get<std::string>());
      else
        outcome = d::outcome_of(minted);
    } else if (action == "revoke") {
      nlohmann::json args = d::text_args(form, {"id"});
      if (d::flag(form, "remove_hosts")) args["remove_hosts"] = true;
      outcome = d::outcome_of(ctx.run("join_token_revoke_host", args));
    } else if (action == "remove") {
      outcome = d::outcome_of(ctx.run("host_remove_host", d::text_args(form, {"id"})));
    } else if (action == "drain" || action == "resume" || action == "approve") {
      nlohmann::json args = d::text_args(form, {"id"});
      // Turns the button's word into the state's: drain becomes `draining`, resume `active`. The
      // last case can only be approve, as the enclosing test admits just these three; a fourth
      // word added there would be sent as `approved`.
      args["state"] = action == "drain" ? "draining" : action == "resume" ? "active" : "approved";
      outcome = d::outcome_of(ctx.run("host_set_host", args));
    } else {
      outcome = fmt::format("There is no machines action `{}`.", action);
    }
  }
  // The outcome may hold a new token or an unknown action's word from the form; message_line
  // escapes either.
  std::string body = "<h1>Machines</h1>" + d::message_line(outcome);
  body += d::op_section(ctx, "Joined machines", "hosts_host", nlohmann::json::object());
  body += d::op_section(ctx, "Join tokens", "join_tokens_host", nlohmann::json::object());
  const std::string csrf = d::hidden("csrf", form_token);
  // The first form fixes its action in a hidden field. The second has none: its buttons are
  // themselves named `action`, and a browser sends only the one pressed. Its single id field
  // therefore means a machine or a token, depending on the button.
  body += fmt::format(
      "<form method=post action=/install/machines>{0}{1}<label>Uses <input name=uses></label>"
      "<label>Hours <input name=hours></label><label>Labels <input name=labels></label>"
      "<label>Tenant <input name=tenant></label><label><input type=checkbox name=approve> Approve at once</label>"
      "<button>Mint a join token</button></form>"
      "<form method=post action=/install/machines>{0}<label>Machine or token id <input name=id></label>"
      "<button name=action value=drain>Drain</button><button name=action value=resume>Resume</button>"
      "<button name=action value=approve>Approve</button><button name=action value=remove>Remove</button>"
      "<button name=action value=revoke>Revoke the token</button></form>"
      "<form method=post action=/install/logout><button>Sign out</button></form>",
      csrf, d::hidden("action", "mint"));
  return d::shell(ctx, "Machines", body);
}

// ---- the console ------------------------------------------------------------------------

std::optional<std::pair<uint16_t, std::string>> operator_page_router(const PageCtx& ctx, std::string_view path,
                                                                    const nlohmann::json&) {
  namespace d = detail_host_pages;
  // The console's pages run their operations without arguments, and the form parameter is not
  // used.
  const nlohmann::json none = nlohmann::json::object();
  // The status is 200 even when an operation on the page failed, because op_section shows the
  // error inside the page.
  auto page = [&](std::string_view title, std::string body) {
    return std::pair<uint16_t, std::string>{200, d::console_frame(ctx, title, body)};
  };
  if (path == "/operator" || path == "/operator/" || path == "/operator/health")
    return page("Health", d::op_section(ctx, "Every tenant", "install_overview", none) +
                              d::op_section(ctx, "Alarms", "host_alarms", none));
  if (path == "/operator/tenants") return page("Tenants", d::op_section(ctx, "Tenants", "tenants", none));
  // This list comes from ctx.tenants and runs no operation, so the caller must have filled that
  // in; an empty list draws an empty page. The name is encoded for the link and escaped for the
  // text, as the two places need different treatment.
  if (path == "/operator/view" || path == "/operator/view/") {
    std::string list = "<ul>";
    for (const auto& t : ctx.tenants)
      list += fmt::format("<li><a href=\"/operator/view/{}\">{}</a></li>", url_encode(t), html_escape(t));
    return page("All tenants", list + "</ul>");
  }
  if (path == "/operator/incidents") return page("Incidents", d::op_section(ctx, "Incidents", "incidents", none));
  if (path == "/operator/tokens") return page("Tokens", d::op_section(ctx, "Host tokens", "tokens", none));
  if (path == "/operator/hooks") return page("Hooks", d::op_section(ctx, "Host hooks", "host_hooks", none));
  // No value means that the path is not one of this router's pages, which leaves the caller free
  // to try others or to answer with an error.
  return std::nullopt;
}

// The tenant and the viewer's name are escaped, but page_html is written as it stands and must be
// a finished page.
std::string operator_view_page(const PageCtx& ctx, std::string_view tenant, std::string_view page_html) {
  return fmt::format("<div class=viewing-as role=note>Viewing as <b>{}</b> · <a href=/operator/view>All tenants</a>"
                     " · <a href=/operator>Console</a> · {}</div>{}",
                     html_escape(tenant), html_escape(ctx.who), page_html);
}

std::string operator_bar_end(std::string_view page_html) {
  constexpr std::string_view bar =
      "<div class=operator-bar><a href=/operator/tenants>Tenants</a> · <a href=/operator/view>All tenants</a> · "
      "<a href=/operator>Sign out</a></div>";
  std::string out(page_html);
  // Searches from the end, so the same text earlier in the page, in a script for instance, is not
  // taken for the closing tag.
  const size_t end = out.rfind("</body>");
  // A page without a closing body tag gets the bar at its very end, so the bar is never lost.
  out.insert(end == std::string::npos ? out.size() : end, bar);
  return out;
}

std::string operator_backend_action(const PageCtx& ctx, const nlohmann::json& form) {
  namespace d = detail_host_pages;
  const std::string action = form_text(form, "action");
  // Collects the backend's own settings, which vary by kind, from form fields marked with the
  // prefix `field_`. Names therefore need no list here: a new input called `field_region` would
  // arrive as `region`.
  nlohmann::json fields = nlohmann::json::object();
  // The prefix is six characters long, so `field_key` becomes `key`. Blank fields are skipped,
  // which keeps an edit with an untouched key box from sending an empty key.
  if (form.is_object())
    for (const auto& [k, v] : form.items())
      if (k.starts_with("field_") && v.is_string() && !v.get<std::string>().empty()) fields[k.substr(6)] = v;
  if (action == "add") {
    nlohmann::json args = d::text_args(form, {"kind", "name"});
    // `fields` is sent even when it is empty, unlike the text arguments, which are left out when
    // blank.
    args["fields"] = fields;
    return d::outcome_of(ctx.run("backend_add", args));
  }
  if (action == "edit") {
    // An edit finds the backend by name and passes no kind, even if the form carried one.
    nlohmann::json args = d::text_args(form, {"name"});
    args["fields"] = fields;
    return d::outcome_of(ctx.run("backend_edit", args));
  }
  if (action == "test") return d::outcome_of(ctx.run("backend_test", d::text_args(form, {"name"})));
  if (action == "remove") return d::outcome_of(ctx.run("backend_remove", d::text_args(form, {"name"})));
  return fmt::format("There is no backends action `{}`.", action);
}

// Returns only the inner HTML; operator_backends_frame puts the console around it. An absent
// outcome and an empty one look the same: no notice.
std::string operator_backends_page(const PageCtx& ctx, const nlohmann::json&,
                                   const std::optional<std::string>& outcome) {
  namespace d = detail_host_pages;
  std::string body = d::message_line(outcome.value_or(""));
  body += d::op_section(ctx, "Backends", "backend_list", nlohmann::json::object());
  // The Add form has a fixed hidden action, while Test and Remove share a form and differ by the
  // button pressed. The input named `field_key` is what operator_backend_action turns into the
  // setting `key`.
  body += fmt::format(
      "<form method=post action=/operator/backends>{0}{1}<label>Kind <select name=kind><option>ec2</option>"
      "<option>brindlow</option><option>local</option></select></label><label>Name <input name=name></label>"
      "<label>Key <input type=password name=field_key autocomplete=off></label><button>Add</button></form>"
      "<form method=post action=/operator/backends>{0}<label>Name <input name=name></label>"
      "<button name=action value=test>Test</button><button name=action value=remove>Remove</button></form>",
      d::hidden("csrf", ctx.csrf), d::hidden("action", "add"));
  return body;
}

std::string operator_backends_frame(const PageCtx& ctx, std::string_view body) {
  // The body goes in unescaped, so it must be the finished HTML from operator_backends_page.
  return detail_host_pages::console_frame(ctx, "Backends", body);
}

// Records a step and returns the outcome as plain text, not a page. tenant_setups_section takes
// such text as its `outcome` and escapes it.
std::string operator_setup_page(const PageCtx& ctx, const nlohmann::json& form) {
  namespace d = detail_host_pages;
  nlohmann::json args = d::text_args(form, {"step", "state", "note", "tenant"});
  return d::outcome_of(ctx.run("setup_step", args));
}

// Builds the inner HTML of the setup page, to be framed by operator_setup_frame: the install's own
// checklist first, then one for each tenant in ctx.tenants.
std::string tenant_setups_section(const PageCtx& ctx, const std::optional<std::string>& outcome) {
  namespace d = detail_host_pages;
  std::string body = d::message_line(outcome.value_or(""));
  body += d::op_section(ctx, "The install", "host_setup_checklist", nlohmann::json::object());
  // One operation runs for each tenant, one after another, so the time to draw grows with their
  // number. A tenant whose checklist fails shows the error under its own heading and the others
  // still appear.
  for (const auto& tenant : ctx.tenants)
    body += d::op_section(ctx, tenant, "setup_checklist", nlohmann::json{{"tenant", tenant}});
  body += fmt::format(
      "<form method=post action=/operator/setup>{}<label>Step <input name=step></label>"
      "<label>State <select name=state><option>done</option><option>skipped</option></select></label>"
      "<label>Note <input name=note></label><button>Record</button></form>",
      d::hidden("csrf", ctx.csrf));
  return body;
}

std::string operator_setup_frame(const PageCtx& ctx, std::string_view body) {
  // The context's csrf value ends up in the frame's sign-out form, so it must be set here as well
  // as for the section's own form.
  return detail_host_pages::console_frame(ctx, "Setup", body);
}

}  // namespace halvorix::daemon
