/*
 * Runs a posted change to the notification channels or rules and draws the page that shows them.
 * notifications_page is the way in: it runs the posted action first, then draws the chosen tab,
 * whose reads therefore see the change. Each tab reads JSON through ctx.call, and the list
 * builders pick the project's or the viewer's records out of one reply and print the forms that
 * post back. Those forms and run_action are tied together by plain field names (`do`, `id`,
 * `personal`, `when`, `timing`), so a name changed on one side must change on the other.
 */
#include "ui/settings/notifications_page.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/settings/form_pickers.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_notifications_page {

// The forms and tab links here are built on this path, and settings_page matches the same text
// written out, so the two must change together.
constexpr std::string_view kPath = "/settings/notifications";
// Marks a form as acting on the viewer's own list. For a maintainer this is what tells their own
// channel or rule from the project's, and run_action compares the value with `1`.
constexpr std::string_view kPersonalInput = "<input type=hidden name=personal value=1>";

// A record of the viewer's list has `personal` true; any other value puts
// it in the project's.
bool in_list(const Json& record, bool personal) { return flag_of(record, "personal") == personal; }

std::string timing_words(std::string_view timing) {
  if (timing == "now") return "as it happens";
  if (timing == "hourly") return "in an hourly digest";
  if (timing == "daily") return "in a daily digest";
  return html_escape(timing);
}

std::string joined(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : std::string(sep)) + t;
  return out;
}

// Takes the first match among the offered kinds, passing over an entry whose `kind` is not a
// string. With no match, or with kinds that are not an array, the raw kind name is shown, which
// keeps the channel table readable when the kinds could not be read.
std::string kind_label(const Json& kinds, std::string_view kind) {
  if (kinds.is_array())
    for (const auto& k : kinds)
      if (const Json* name = member(k, "kind"); name && name->is_string() && as_text(*name) == kind)
        return html_escape(text_of(k, "label"));
  return html_escape(kind);
}

// A missing or null `last_test` means never tested. Otherwise `ok` picks the chip, and a failed
// test carries its reason as the hover text of the chip, not in the cell itself.
std::string last_test_cell(const Json& channel, uint64_t now) {
  const Json* test = member(channel, "last_test");
  if (!test || !test->is_object()) return "<span class=dim>never tested</span>";
  const std::string ago = html_escape(format_ago(count_of(*test, "at").value_or(0), now));
  if (flag_of(*test, "ok")) return chip_html("green", "arrived") + " " + ago;
  return fmt::format("<span title=\"{}\">{}</span> {}", html_escape(text_of(*test, "why")), chip_html("red", "failed"), ago);
}

std::string field_inputs(const Json& kind) {
  std::string out;
  for (const auto& f : list_of(kind, "fields")) {
    const bool secret = flag_of(f, "secret");
    // An explicit `false` is what makes a field optional. When `required` is missing or not a
    // boolean the input is marked required, and the browser asks for a value.
    const Json* required = member(f, "required");
    const bool optional = required && required->is_boolean() && !required->get<bool>();
    // The `f.` prefix keeps a kind's own field apart from the form's inputs: a field called `name`
    // is posted as `f.name` and cannot land on the channel's `name`.
    out += fmt::format("<label>{}<input name=\"f.{}\" type={}{} placeholder=\"{}\" autocomplete=off></label>",
                       html_escape(text_of(f, "label")), html_escape(text_of(f, "name")), secret ? "password" : "text",
                       optional ? "" : " required", html_escape(text_of(f, "placeholder")));
    if (secret) out += "<p class=dim>Sealed when saved: never shown again, here or anywhere.</p>";
  }
  return out;
}

// An urgency outside the three gets the Info colour and its own word as the text.
std::string urgency_chip(std::string_view urgency) {
  if (urgency == "urgent") return chip_html("red", "Urgent");
  if (urgency == "normal") return chip_html("wait", "Normal");
  if (urgency == "info") return chip_html("run", "Info");
  return chip_html("run", urgency);
}

// `when` holds either an urgency or the class of one event. The three urgency words are tried
// first, so they win over an event class of the same name; their chip lists the matching events'
// labels on hover. A class that is not in the event table shows its raw name.
std::string when_label(std::string_view when, std::span<const Json> events) {
  if (when == "urgent" || when == "normal" || when == "info") {
    std::string title;
    for (std::string_view l : labels_of_urgency(events, when)) title += (title.empty() ? "" : "; ") + std::string(l);
    return fmt::format("<span title=\"{}\">{}</span>", html_escape(title), urgency_chip(when));
  }
  for (const auto& e : events)
    if (const Json* cls = member(e, "class"); cls && cls->is_string() && as_text(*cls) == when)
      return html_escape(text_of(e, "label"));
  return html_escape(when);
}

// An empty `project` covers every project. A project without a title, or one not in the list,
// shows its name, which is also what appears when the projects could not be read.
std::string for_cell(const Json& rule, const Json& projects) {
  const std::string_view project = text_of(rule, "project");
  if (project.empty()) return "every project";
  for (const auto& p : items(projects))
    if (const Json* name = member(p, "name"); name && name->is_string() && as_text(*name) == project) {
      const std::string_view title = text_of(p, "title");
      return html_escape(title.empty() ? project : title);
    }
  return html_escape(project);
}

// The option values are what when_label later has to read back: an urgency word or an event class.
std::string when_options(std::span<const Json> events) {
  std::string out =
      "<optgroup label=\"By urgency\"><option value=urgent>Anything urgent</option><option value=normal>Anything "
      "normal</option><option value=info>Info and summaries</option></optgroup>";
  // Groups are collected first, in the order they are met, so events of one group that lie apart
  // still share one heading: groups A, B, A give A with two options, then B with one. An event
  // without a group goes under Other.
  std::vector<std::string_view> groups;
  for (const auto& e : events) {
    const std::string_view g = text_of(e, "group");
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  for (std::string_view g : groups) {
    out += fmt::format("<optgroup label=\"{}\">", g.empty() ? std::string("Other") : html_escape(g));
    for (const auto& e : events)
      if (text_of(e, "group") == g)
        out += fmt::format("<option value=\"{}\">{}</option>", html_escape(text_of(e, "class")),
                           html_escape(text_of(e, "label")));
    out += "</optgroup>";
  }
  return out;
}

// Takes the place of a whole tab when the read it depends on fails; the page head and the tab
// links are still drawn.
std::string cant_read(const Error& error) {
  return "<div class=ledger><p class=empty>Notifications can't be read on this install yet: " +
         html_escape(op_error_text(error)) + "</p></div>";
}

std::string ok_paragraph(std::string_view text) { return "<p class=ok role=status>" + html_escape(text) + "</p>"; }

// The outcome of a posted action; empty for a `do` the page does not know.
std::string run_action(const PageCtx& ctx, const Json& fields, bool maintainer) {
  // Most branches fill `args`, `op` and `said` and fall through to the single call at the end.
  // channel_test returns by itself because its answer has to be looked into, and an unknown `do`
  // returns before anything is called.
  const std::string_view action = text_of(fields, "do");
  Json args = Json::object();
  // Whoever is not a maintainer acts on their own list, whatever the form said. A maintainer does
  // so when the form carries `personal`; without it the change goes to the project's.
  if (!maintainer || text_of(fields, "personal") == "1") args["personal"] = true;
  const auto field = [&](std::string_view key) { return std::string(text_of(fields, key)); };
  std::string op, said;
  if (action == "channel_add") {
    Json settings = Json::object();
    for (auto& [name, value] : channel_field_pairs(fields)) settings[name] = value;
    args["kind"] = field("kind");
    args["name"] = std::string(ui_trim_text(text_of(fields, "name")));
    args["fields"] = std::move(settings);
    op = "notify_channel_add";
    said = "Channel added. Send it a test to be sure it arrives.";
  } else if (action == "channel_remove") {
    args["id"] = field("id");
    op = "notify_channel_remove";
    said = "Channel removed; rules that sent to it no longer do.";
  } else if (action == "channel_test") {
    args["id"] = field("id");
    // The call can succeed while the test message does not arrive, so both the error and the
    // answer's `ok` flag are checked.
    auto tested = ctx.call("notify_channel_test", args);
    if (!tested) return err_paragraph(op_error_text(tested.error()));
    if (flag_of(*tested, "ok")) return "<p class=ok role=status>Test sent: it arrived.</p>";
    return err_paragraph(fmt::format("The test did not arrive: {}", text_of(*tested, "why")));
  } else if (action == "rule_set") {
    const std::vector<std::string> channels = ticked_channels(fields);
    // An empty channel list is how rule_silence below silences something, so a form with no box
    // ticked must stop here and not silence by accident.
    if (channels.empty()) return err_paragraph("A rule sends to at least one channel: tick one.");
    args["when"] = field("when");
    // Left out for `Every project`, whose option has an empty value.
    if (!text_of(fields, "project").empty()) args["project"] = field("project");
    args["channels"] = channels;
    args["timing"] = field("timing");
    op = "notify_rule_set";
    said = "Rule saved.";
  } else if (action == "rule_silence") {
    args["id"] = field("id");
    args["when"] = field("when");
    args["timing"] = field("timing");
    // The same operation as rule_set, with an empty list in place of ticked channels; the rule
    // table shows that as `nobody (silenced)`.
    args["channels"] = Json::array();
    op = "notify_rule_set";
    said = "Silenced: nothing of it is sent until a rule sends it somewhere.";
  } else if (action == "rule_remove") {
    args["id"] = field("id");
    op = "notify_rule_remove";
    said = "Rule removed.";
  } else {
    return {};
  }
  auto done = ctx.call(op, args);
  return done ? ok_paragraph(said) : err_paragraph(op_error_text(done.error()));
}

// A failed channel read replaces the tab, but a failed kinds read does not: the empty array in its
// place leaves the channels listed under their raw kind names, with no add forms.
std::string channels_tab(const PageCtx& ctx, bool maintainer) {
  auto channels = ctx.call("notify_channels", Json::object());
  if (!channels) return cant_read(channels.error());
  auto kinds = ctx.call("notify_kinds", Json::object());
  const Json no_kinds = Json::array();
  // Refers to the reply or to the spare array without copying, so both must live until the lists
  // are written.
  const Json& offered = kinds ? *kinds : no_kinds;
  std::string out;
  if (maintainer)
    notification_channel_list(out, *channels, offered, ctx, "The project's channels", false,
                              "No channel yet: add one below, and the rules send to it.");
  notification_channel_list(out, *channels, offered, ctx, "Your own channels", true,
                            "None of your own: you are told through the project's.");
  return out;
}

// Of the four reads just the rules are needed. Without events or projects the table falls back on
// raw names, and without channels the add form gives way to a hint.
std::string rules_tab(const PageCtx& ctx, bool maintainer) {
  auto rules = ctx.call("notify_rules", Json::object());
  if (!rules) return cant_read(rules.error());
  auto events = ctx.call("notify_events", Json::object());
  auto channels = ctx.call("notify_channels", Json::object());
  auto projects = ctx.call("projects", Json::object());
  const Json none = Json::array();
  const Json& e = events ? *events : none;
  const Json& c = channels ? *channels : none;
  const Json& p = projects ? *projects : none;
  std::string out;
  if (maintainer)
    notification_rule_list(out, *rules, e, c, p, "The project's rules", false, "No rule: nothing is sent. Add one below.");
  notification_rule_list(out, *rules, e, c, p, "Your own rules", true,
                         "None of your own: the project's rules decide what you are told.");
  return out;
}

std::string history_link(std::string_view link, std::string_view title_html) {
  std::string href;
  if (link.starts_with("/") || link.starts_with("http://") || link.starts_with("https://")) href = html_escape(link);
  else href = "/" + url_encode_component(link);
  return fmt::format("<a href=\"{}\">{}</a>", href, title_html);
}

std::string history_tab(const PageCtx& ctx, bool maintainer) {
  // nlohmann reads a braced list of pairs that start with a string as an object, which is why a
  // further key can be set on it next.
  Json args = {{"limit", 200}};
  if (!maintainer) args["personal"] = true;
  auto history = ctx.call("notify_history", args);
  if (!history) return cant_read(history.error());
  std::vector<LedgerRow> rows;
  for (const auto& h : items(*history)) {
    std::string what = html_escape(text_of(h, "title"));
    if (const std::string_view link = text_of(h, "link"); !link.empty()) what = history_link(link, what);
    std::string delivered;
    if (flag_of(h, "delivered")) {
      delivered = chip_html("green", "delivered");
    } else {
      // The count is mentioned from the second try on: 1 or a missing count adds nothing, 3 adds
      // `3 tries`.
      const uint64_t attempts = count_of(h, "attempts").value_or(0);
      delivered = fmt::format("{} <span class=why>{}{}</span>", chip_html("red", "not delivered"),
                              html_escape(text_of(h, "why")), attempts >= 2 ? fmt::format(" · {} tries", attempts) : "");
    }
    rows.push_back({html_escape(format_ago(count_of(h, "at").value_or(0), ctx.now)), what,
                    urgency_chip(text_of(h, "urgency")),
                    fmt::format("{} <span class=dim>{}</span>", html_escape(text_of(h, "channel")),
                                timing_words(text_of(h, "timing"))),
                    delivered});
  }
  return ledger_table("What was sent where, and whether it arrived",
                      {{"When", "", false, false}, {"What", "", false, false}, {"Urgency", "", false, false},
                       {"Sent to", "", false, false}, {"Delivered", "", false, false}},
                      rows, "Nothing has been sent yet.");
}

}  // namespace detail_notifications_page

// Test and Remove sit in one form and share the name `do`, so the button pressed decides which
// action is posted for the row's id. The add forms follow the table even when it is empty, so a
// first channel can be added.
void notification_channel_list(std::string& page, const nlohmann::json& channels, const nlohmann::json& kinds,
                               const PageCtx& ctx, std::string_view heading, bool personal,
                               std::string_view empty_text) {
  namespace d = detail_notifications_page;
  const std::string_view personal_input = personal ? d::kPersonalInput : std::string_view();
  page += panel_head(heading);
  std::vector<LedgerRow> rows;
  for (const auto& c : items(channels)) {
    if (!d::in_list(c, personal)) continue;
    rows.push_back({"<b>" + html_escape(text_of(c, "name")) + "</b>", d::kind_label(kinds, text_of(c, "kind")),
                    "<code>" + html_escape(text_of(c, "target")) + "</code>", d::last_test_cell(c, ctx.now),
                    fmt::format("<form class=inline method=post action=\"{}?tab=channels\"><input type=hidden name=id "
                                "value=\"{}\">{}<button class=btn name=do value=channel_test>Test</button> <button "
                                "class=btn name=do value=channel_remove>Remove</button></form>",
                                d::kPath, html_escape(text_of(c, "id")), personal_input)});
  }
  page += ledger_table(heading,
                       {{"Name", "", false, false}, {"Kind", "", false, false}, {"Sends to", "", false, false},
                        {"Last test", "", false, false}, {"", "", false, true}},
                       rows, empty_text);
  page += "<div class=add-channel>";
  for (const auto& k : items(kinds)) {
    // A kind marked `operator` gets no add form, but channels of that kind still show its label,
    // as kind_label searches the full list.
    if (flag_of(k, "operator")) continue;
    page += fmt::format(
        "<details><summary>Add {}</summary><form class=form method=post action=\"{}?tab=channels\"><input type=hidden "
        "name=kind value=\"{}\">{}<label>Name<input name=name required placeholder=\"team-alerts\"></label>{}<div "
        "class=acts><button class=\"btn btn-ink\" name=do value=channel_add>Add the channel</button></div></form></details>",
        html_escape(text_of(k, "label")), d::kPath, html_escape(text_of(k, "kind")), personal_input, d::field_inputs(k));
  }
  page += "</div>";
}

void notification_rule_list(std::string& page, const nlohmann::json& rules, const nlohmann::json& events,
                            const nlohmann::json& channels, const nlohmann::json& projects, std::string_view heading,
                            bool personal, std::string_view empty_text) {
  namespace d = detail_notifications_page;
  const std::string_view personal_input = personal ? d::kPersonalInput : std::string_view();
  const std::span<const Json> event_list = items(events);
  page += panel_head(heading);
  std::vector<LedgerRow> rows;
  for (const auto& r : items(rules)) {
    if (!d::in_list(r, personal)) continue;
    const bool is_default = flag_of(r, "default");
    std::string when = d::when_label(text_of(r, "when"), event_list);
    if (is_default) when += " <span class=dim>(default)</span>";
    const Json* ids = member(r, "channels");
    const std::vector<std::string> names = channel_names(ids ? *ids : Json(), channels);
    const std::string send_to = names.empty() ? "<span class=dim>nobody (silenced)</span>" : d::joined(names, ", ");
    std::string action;
    // A default rule offers Silence in place of Remove. Its form carries `when` and `timing`
    // because run_action builds the silencing rule from them.
    if (is_default)
      action = fmt::format("<form class=inline method=post action=\"{}?tab=rules\"><input type=hidden name=id "
                           "value=\"{}\"><input type=hidden name=when value=\"{}\"><input type=hidden name=timing "
                           "value=\"{}\"><button class=btn name=do value=rule_silence>Silence</button></form>",
                           d::kPath, html_escape(text_of(r, "id")), html_escape(text_of(r, "when")),
                           html_escape(text_of(r, "timing")));
    else
      action = fmt::format("<form class=inline method=post action=\"{}?tab=rules\"><input type=hidden name=id "
                           "value=\"{}\">{}<button class=btn name=do value=rule_remove>Remove</button></form>",
                           d::kPath, html_escape(text_of(r, "id")), personal_input);
    rows.push_back({when, d::for_cell(r, projects), send_to, d::timing_words(text_of(r, "timing")), action});
  }
  page += ledger_table(heading,
                       {{"When", "", false, false}, {"For", "", false, false}, {"Send to", "", false, false},
                        {"How", "", false, false}, {"", "", false, true}},
                       rows, empty_text);
  // The channel id is part of the input's name. A browser leaves unticked boxes out of the post,
  // so the names that arrive are the choice.
  std::string boxes;
  for (const auto& c : items(channels))
    if (d::in_list(c, personal))
      boxes += fmt::format("<label class=check><input type=checkbox name=\"ch.{}\" value=on> {}</label>",
                           html_escape(text_of(c, "id")), html_escape(text_of(c, "name")));
  // No box means no channel in this list, and run_action refuses a rule without one, so the form
  // is left out.
  if (boxes.empty()) {
    page += "<p class=dim>Add a channel first: a rule sends to one.</p>";
    return;
  }
  std::string for_options = "<option value=\"\">Every project</option>";
  for (const auto& p : items(projects)) {
    const std::string_view name = text_of(p, "name"), title = text_of(p, "title");
    for_options += fmt::format("<option value=\"{}\">{}</option>", html_escape(name), html_escape(title.empty() ? name : title));
  }
  page += fmt::format(
      "<details><summary>Add a rule</summary><form class=form method=post action=\"{}?tab=rules\">{}<label>When<select "
      "name=when>{}</select></label><label>For<select name=project>{}</select></label><fieldset class=events><legend>Send "
      "to</legend>{}</fieldset><label>How<select name=timing><option value=now>As it happens</option><option "
      "value=hourly>Hourly digest</option><option value=daily>Daily digest</option></select></label><div "
      "class=acts><button class=\"btn btn-ink\" name=do value=rule_set>Save the rule</button></div></form></details>",
      d::kPath, personal_input, d::when_options(event_list), for_options, boxes);
}

std::string notifications_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_notifications_page;
  // Level 2 is the maintainer, and any other level gets the viewer's form of the page.
  // settings_page does not send level 3 here.
  const bool maintainer = role_level(ctx.scopes) == 2;
  std::string body = main_head(
      "Notifications",
      maintainer ? "Who is told what, and how: urgent things now, the rest as they happen or in a digest. The "
                   "project's channels and rules, then your own."
                 : "What you are told, and how: your own channels and rules. A maintainer sets the project's.",
      "");
  // Must stay ahead of the tab below: the tab reads the lists anew, so a channel just added or
  // removed is right in the same answer.
  if (post) body += d::run_action(ctx, fields, maintainer);
  std::string_view tab = text_of(fields, "tab");
  // A missing or unknown tab becomes Channels, so the last branch below needs no error case.
  if (tab != "rules" && tab != "history") tab = "channels";
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTabs{
      {{"channels", "Channels"}, {"rules", "Rules"}, {"history", "History"}}};
  body += "<nav class=ledger aria-label=Notifications><div class=cars>";
  for (const auto& [key, label] : kTabs)
    body += fmt::format("<a class=\"car{}\" href=\"{}?tab={}\"{}>{}</a>", key == tab ? " front" : "", d::kPath, key,
                        key == tab ? " aria-current=page" : "", label);
  body += "</div></nav><div class=spacer></div>";
  if (tab == "rules") body += d::rules_tab(ctx, maintainer);
  else if (tab == "history") body += d::history_tab(ctx, maintainer);
  else body += d::channels_tab(ctx, maintainer);
  return project_page_shell(ctx, NavId::notifications, "Notifications", std::nullopt, body);
}

}  // namespace halvorix::ui
