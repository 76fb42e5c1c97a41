/*
 * Turns the JSON answers of operations run through `ctx.call` into the HTML of the hub's fleet,
 * orgs and members pages. A POST goes first to the operation picked by the form's `do` field, and
 * its outcome becomes a message placed above freshly read data, so the tables already show the
 * change. The small readers in `detail_hub_pages` stand between the JSON and the markup: they turn
 * a missing or mistyped member into an empty value, so a partial report draws blanks instead of
 * throwing. Text taken from answers or forms is escaped as it is pasted into markup, while
 * messages and rows are finished HTML and must not be escaped again.
 */
#include "ui/hub/hub_pages.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/shell.hpp"
#include "ui/widgets/event_kinds.hpp"
#include "ui/widgets/small.hpp"

namespace halvorix::ui {

namespace detail_hub_pages {

using Json = nlohmann::json;

// Returns a reference, either into `v` or to one shared null, so `v` must outlive the result.
// Since null is not an object, calls can be chained: looking up a key in a missing `state` gives
// null again, not an exception.
const Json& member(const Json& v, std::string_view key) {
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// A number, null or missing member all read as the empty string, so callers can't tell "absent"
// from "empty" here.
std::string text(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// Only an array has a count; an object or a string under this key counts as 0, even though the
// JSON library would give a size for an object.
size_t count(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_array() ? m.size() : 0;
}

// The fallback is static because a reference is returned: callers loop over the result and keep
// pointers to its elements, which a local array would leave dangling.
const Json& list(const Json& v, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& m = member(v, key);
  return m.is_array() ? m : kEmpty;
}

// Accepts both ways the JSON library stores an integer: 5 may be held as unsigned or as signed. A
// negative number, a fraction such as 5.0 or a string gives no value, so a sign never wraps into a
// huge count.
std::optional<uint64_t> whole(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  if (m.is_number_unsigned()) return m.get<uint64_t>();
  if (m.is_number_integer() && m.get<int64_t>() >= 0) return static_cast<uint64_t>(m.get<int64_t>());
  return std::nullopt;
}

// Takes plain text and escapes it here, so callers pass the raw error text; text escaped
// beforehand would show its entities.
std::string err_line(std::string_view message) { return "<p class=err>" + html_escape(message) + "</p>"; }

// The org a page shows: the fleet view's, else the form's.
std::string org_shown(const PageCtx& ctx, const Json& fields) {
  // The fleet view wins over the `org` field, so while one is set a form or query can't switch the
  // page to another org.
  if (ctx.fleet_view) return ctx.fleet_view->org_name;
  return text(fields, "org");
}

// Strips blanks from both ends only, leaving inner ones: " my box\n" becomes "my box". Text of
// nothing but blanks becomes empty, which the loops' `empty` tests allow for.
std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // A copy is returned because callers pass temporaries, and a view into one would dangle once the
  // call's statement ends.
  return std::string(s);
}

// With `now` at 10000, a report at 9101 is 899 seconds old and connected, while one at 9100 is
// exactly 900 old and is not. A missing `at` is read as 0, so its age is the whole of `now`.
bool connected(const Json& report, uint64_t now) {
  const uint64_t at = whole(report, "at").value_or(0);
  // Both times are unsigned, so a stamp ahead of this clock has to be caught before the
  // subtraction; otherwise the age would wrap to a huge number and the daemon would look offline.
  const uint64_t age = at > now ? 0 : now - at;
  return age < 900;
}

// One alarm of the fleet, told with the daemon that raised it.
std::string alarm_line(const Json& alarm, std::string_view daemon) {
  const std::string name = text(alarm, "name");
  // The suffix alone picks the chip: a name ending in ".warn" gets the "wait" chip and other names
  // the "red" one. The chip's word is "alarm" in both cases.
  const bool warn = name.size() > 4 && name.ends_with(".warn");
  std::string named;
  // A kind with a known wording shows that wording and keeps the raw name beside it in code style;
  // an unknown kind shows the raw name alone, so a new kind still appears.
  if (auto said = event_kind_text(name))
    named = "<b>" + html_escape(*said) + "</b> <code>" + html_escape(name) + "</code>";
  else
    named = "<code>" + html_escape(name) + "</code>";
  // Daemon and subject are joined first and escaped as one string, so neither can add markup. The
  // empty "when" span keeps the same three-part shape as the "None firing" line of the fleet page.
  return "<div class=\"alarm\">" + chip_html(warn ? "wait" : "red", "alarm") + "<div>" + named + " on <b>" +
         html_escape(fmt::format("{} · {}", daemon, text(alarm, "subject"))) + "</b><p>" +
         html_escape(text(alarm, "detail")) + "</p></div><span class=\"when\"></span></div>";
}

// The role words a hub gives, weakest first; the chosen one is selected.
std::string role_options(std::string_view chosen) {
  std::string out;
  // If `chosen` matches none of these words, no option is marked and the browser preselects the
  // first, the weakest. These words are also what the form sends back as `role`.
  for (std::string_view role : {"viewer", "member", "admin", "owner"})
    out += fmt::format("<option{}>{}</option>", role == chosen ? " selected" : "", role);
  return out;
}

}  // namespace detail_hub_pages

// The six cells follow the order of the six column heads in `hub_fleet_page`; change both
// together. Anything but an array gives no rows, and the table then shows its empty text.
std::vector<LedgerRow> fleet_daemon_rows(const nlohmann::json& daemons, uint64_t now) {
  namespace d = detail_hub_pages;
  std::vector<LedgerRow> rows;
  if (!daemons.is_array()) return rows;
  for (const auto& r : daemons) {
    const d::Json& state = d::member(r, "state");
    // Escaped once here because the format string below pastes it twice, into the link's address
    // and into its label.
    const std::string name = html_escape(d::text(r, "daemon"));
    rows.push_back({fmt::format("<a href=\"/d/{0}/\"><b>{0}</b></a> <span class=dim>{1}</span>", name,
                                html_escape(d::text(state, "engine"))),
                    d::connected(r, now) ? chip_html("green", "connected") : chip_html("wait", "offline"),
                    std::to_string(d::count(state, "repos")), std::to_string(d::count(state, "moves")),
                    std::to_string(d::count(state, "alarms")),
                    html_escape(format_ago(d::whole(r, "at").value_or(0), now))});
  }
  return rows;
}

// An error from the claim still draws the whole page with the error line in it, but an error from
// `fleet` leaves nothing to draw, so the page is then just that error.
std::string hub_fleet_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_hub_pages;
  const std::string org = d::org_shown(ctx, fields);
  std::string message;
  if (post && d::text(fields, "do") == "claim") {
    // The code and the name are trimmed because pasted text often brings a trailing blank or
    // newline, which would otherwise be sent as part of the value.
    auto claimed = ctx.call("link_claim", {{"org", org},
                                           {"hash", d::trimmed(d::text(fields, "hash"))},
                                           {"name", d::trimmed(d::text(fields, "name"))}});
    // Success is told with the daemon and org of the operation's answer, not with what was typed
    // into the form.
    if (!claimed)
      message = d::err_line(op_error_text(claimed.error()));
    else
      message = fmt::format("<p class=ok>{} is linked to {}: it appears here once it reports.</p>",
                            html_escape(d::text(*claimed, "daemon")), html_escape(d::text(*claimed, "org")));
  }
  auto fleet = ctx.call("fleet", {{"org", org}});
  if (!fleet) return hub_page_shell(ctx, HubTab::fleet, "Fleet", std::nullopt, d::err_line(op_error_text(fleet.error())));
  // A reference into `fleet`, which therefore has to stay alive and unchanged until the body is
  // finished.
  const d::Json& daemons = d::list(*fleet, "daemons");

  // Moves and alarms don't carry the daemon's name, so each is paired with it. `item` points into
  // the `fleet` answer and owns nothing; `daemon` is a copy.
  struct Paired {
    const d::Json* item;
    std::string daemon;
  };
  std::vector<Paired> prs, alarms;
  size_t online = 0;
  // One pass flattens the reports into fleet-wide lists, in report order and then each report's
  // own order. The KPI figures and both panels below draw on these lists.
  for (const auto& r : daemons) {
    const std::string name = d::text(r, "daemon");
    const d::Json& state = d::member(r, "state");
    for (const auto& m : d::list(state, "moves")) prs.push_back({&m, name});
    for (const auto& a : d::list(state, "alarms")) alarms.push_back({&a, name});
    // A report without a readable `at` is not counted online, whatever `connected` makes of the 0
    // it falls back to.
    if (d::connected(r, ctx.now) && d::whole(r, "at")) ++online;
  }
  size_t red = 0;
  // Counts over the whole fleet, so this figure can exceed the rows of the attention table, which
  // stops at ten.
  for (const auto& p : prs)
    if (d::text(*p.item, "state") == "red") ++red;

  std::string body = main_head("Fleet",
                               fmt::format("{} daemon{} linked to <b>{}</b> · <span class=refresh>reloads every 30 "
                                           "s</span>",
                                           daemons.size(), daemons.size() == 1 ? "" : "s", html_escape(org)),
                               "");
  // "15 minutes" is the 900 seconds that `connected` tests; change the wording along with that
  // limit.
  body += kpi_row({{"Alarms firing", std::to_string(alarms.size()), "across every daemon", true},
                   {"Daemons connected", fmt::format("{}<small> of {}</small>", online, daemons.size()),
                    "reported in the last 15 minutes", false},
                   {"Open PRs", std::to_string(prs.size()), fmt::format("{} failing", red), false}});
  // Appended without escaping: it is finished HTML whose variable parts were escaped when it was
  // built, or it is empty when nothing was claimed.
  body += message;
  if (daemons.empty())
    body += "<div class=ledger><p class=empty>No daemon is linked to this org yet. On a daemon, <code>halvorix cloud "
            "connect</code> prints a link code; an admin of the org claims it below.</p></div>";
  body += panel_head("Alarms");
  if (alarms.empty()) {
    body += "<div class=ledger><div class=alarm>" + chip_html("green", "clear") +
            "<div><b>None firing.</b></div><span></span></div></div>";
  } else {
    body += "<div class=ledger>";
    for (const auto& a : alarms) body += d::alarm_line(*a.item, a.daemon);
    body += "</div>";
  }
  // The rows come from `fleet_daemon_rows`, which runs `connected` with the same `ctx.now` as the
  // count above, so chips and count share one clock reading.
  body += panel_head("Daemons") +
          ledger_table("Linked daemons",
                       {{"Daemon", "", false, false}, {"Link", "c-v", false, false}, {"Repos", "", true, false},
                        {"Open PRs", "", true, false}, {"Alarms", "", true, false}, {"Last report", "", true, true}},
                       fleet_daemon_rows(daemons, ctx.now), "No daemons yet.");
  std::vector<LedgerRow> attention;
  for (const auto& p : prs) {
    // The limit counts rows kept, not PRs looked at: if the first 20 PRs are in other states, the
    // search goes on to later ones. The ten shown are the first found in fleet order, not the
    // worst.
    if (attention.size() == 10) break;
    const std::string state = d::text(*p.item, "state");
    if (state != "red" && state != "judging" && state != "waiting") continue;
    attention.push_back(
        {fmt::format("<span class=move>{}<span class=to>→</span>{}</span> <span class=dim>{} · {}</span>",
                     html_escape(d::text(*p.item, "from")), html_escape(d::text(*p.item, "to")), html_escape(p.daemon),
                     html_escape(d::text(*p.item, "repo"))),
         state_chip(state), "<span class=why>" + html_escape(d::text(*p.item, "why")) + "</span>"});
  }
  body += panel_head("PRs that need attention") +
          ledger_table("Failing, testing and waiting PRs across the fleet",
                       {{"PR", "", false, false}, {"State", "c-v", false, false}, {"Why", "", false, false}}, attention,
                       "Nothing is failing, testing or waiting.");
  // The button sends `do=claim`, the value the POST branch above looks for, and the inputs' names
  // `hash` and `name` are the fields it reads; rename them together.
  body += panel_head("Link a daemon") +
          "<form class=\"form row\" method=post action=/><label>Link code (64 hex digits)<input name=hash "
          "autocomplete=off required></label><label>Name for it<input name=name required></label><button class=\"btn "
          "btn-ink\" name=do value=claim>Link it</button></form><p class=dim>The daemon is told nothing here: it links "
          "with its own token, and the hub knows it by this code.</p>";
  // A GET page reloads every 30 seconds to follow the fleet. The answer to a POST gets no reload,
  // so the claim's message stays on screen.
  return hub_page_shell(ctx, HubTab::fleet, "Fleet", post ? Refresh{} : Refresh{30}, body);
}

// The two reads come after the form's operation, so an org just made or joined is in the table. An
// error in that operation only adds a line; the rest of the page is still drawn.
std::string hub_account_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_hub_pages;
  std::string message;
  if (post) {
    const std::string what = d::text(fields, "do");
    // Three cases in one value: empty when `do` named nothing known, so there is no message;
    // holding an error; or holding an answer. Hence the double dereference below, `*done` for the
    // result and `**done` for its JSON.
    std::optional<Result<nlohmann::json>> done;
    std::string_view verb;
    if (what == "create") {
      done = ctx.call("org_create", {{"org", d::text(fields, "org")}});
      verb = "Created";
    } else if (what == "join") {
      done = ctx.call("invite_accept", {{"token", d::text(fields, "token")}});
      verb = "Joined";
    }
    if (done && !*done) message = d::err_line(op_error_text(done->error()));
    if (done && *done) message = fmt::format("<p class=ok>{} {}.</p>", verb, html_escape(d::text(**done, "org")));
  }
  auto orgs = ctx.call("orgs");
  auto account = ctx.call("account");
  // The notice needs a definite `false`. If the account call fails, or `verified` is missing or
  // not a boolean, nothing is shown, rather than asking someone to verify on a guess. It is added
  // after the form's message, so both can appear.
  if (account && d::member(*account, "verified").is_boolean() && !d::member(*account, "verified").get<bool>())
    message += fmt::format(
        "<div class=q><div class=wi-id><span class=\"v v-wait\">verify</span><span>{}</span></div><h4>Prove this "
        "address is yours</h4><p>We mailed a link to <b>{}</b>. Until you open it you can look around, but not make or "
        "join an org.</p><form class=form method=post action=/verify><button class=btn>Send the link "
        "again</button></form></div>",
        html_escape(d::text(*account, "user")), html_escape(d::text(*account, "email")));
  std::vector<LedgerRow> rows;
  if (orgs && orgs->is_array())
    for (const auto& o : *orgs) {
      // Escaped once for both uses in the row, the link's query and its label. The link leads to
      // the fleet page of that org.
      const std::string name = html_escape(d::text(o, "org"));
      rows.push_back({fmt::format("<a href=\"/?org={0}\"><b>{0}</b></a>", name), html_escape(d::text(o, "role"))});
    }
  // Both forms post to the same address, and the button's `do` value, "create" or "join", is what
  // tells them apart in the branch above.
  std::string body = main_head("Orgs", "The orgs you are in. A daemon links to one org.", "") + message +
                     ledger_table("Your orgs", {{"Org", "", false, false}, {"Your role", "", false, false}}, rows,
                                  "You are in no org yet.") +
                     "<div class=stage><form class=\"form row\" method=post action=/orgs><label>New org (a-z, 0-9, "
                     "-)<input name=org required></label><button class=\"btn btn-ink\" name=do value=create>Create an "
                     "org</button></form><form class=\"form row\" method=post action=/orgs><label>Invite token<input "
                     "name=token autocomplete=off required></label><button class=btn name=do value=join>Join an "
                     "org</button></form></div>";
  return hub_page_shell(ctx, HubTab::orgs, "Orgs", std::nullopt, body);
}

// One POST runs at most one operation: an invite, or a change to a member. The member list is read
// afterwards, so it shows the new role or the removal.
std::string hub_members_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_hub_pages;
  const std::string org = d::org_shown(ctx, fields);
  std::string message;
  if (post) {
    const std::string what = d::text(fields, "do");
    if (what == "invite") {
      const std::string who = d::text(fields, "who");
      // The chosen role is passed on as it was sent; what the operation refuses comes back as the
      // error line.
      auto invited = ctx.call("invite", {{"org", org}, {"who", who}, {"role", d::text(fields, "role")}});
      // The token appears only in the page answering this POST. The list read below doesn't
      // display it, so a later visit to the page won't bring it back.
      if (!invited)
        message = d::err_line(op_error_text(invited.error()));
      else
        message = "<p class=ok>Invited " + html_escape(who) + ".</p>" +
                  log_file_panel("invite", "shown once: send it; it lasts seven days", "", d::text(*invited, "token"));
    } else if (what == "set" || what == "remove") {
      // Both buttons of a member's row arrive here and end in the same operation. The arguments
      // carry either `remove` or `role`, not both, although the row's form sends its selected role
      // with either button.
      const std::string user = d::text(fields, "user");
      nlohmann::json args{{"org", org}, {"user", user}};
      if (what == "remove")
        args["remove"] = true;
      else
        args["role"] = d::text(fields, "role");
      auto changed = ctx.call("member_set", args);
      message = changed ? "<p class=ok>Changed " + html_escape(user) + ".</p>" : d::err_line(op_error_text(changed.error()));
    }
  }
  auto members = ctx.call("members", {{"org", org}});
  // Without the list there is no page to draw, so the error line becomes the whole body.
  if (!members)
    return hub_page_shell(ctx, HubTab::members, "Members", std::nullopt, d::err_line(op_error_text(members.error())));
  std::vector<LedgerRow> rows;
  if (members->is_array())
    for (const auto& m : *members) {
      // `user` is escaped up front for two uses, the cell and the hidden input's quoted value.
      // `role` stays raw because `role_options` compares it with the plain role words, and it is
      // escaped only for its own cell.
      const std::string user = html_escape(d::text(m, "user"));
      const std::string role = d::text(m, "role");
      // Each row has a form of its own, so the hidden `user` ties the two buttons to this member.
      rows.push_back({"<b>" + user + "</b>", html_escape(role),
                      fmt::format("<form class=\"form row\" method=post action=/members><input type=hidden name=user "
                                  "value=\"{}\"><select name=role>{}</select><button class=btn name=do value=set>Set "
                                  "role</button><button class=btn name=do value=remove>Remove</button></form>",
                                  user, d::role_options(role))});
    }
  std::string body =
      main_head("Members", "Who is in <b>" + html_escape(org) + "</b>, and at what role.", "") + message +
      ledger_table("The org's members", {{"Who", "", false, false}, {"Role", "", false, false}, {"", "", false, true}},
                   rows, "No members.") +
      panel_head("Invite someone") +
      fmt::format("<form class=\"form row\" method=post action=/members><label>Invite (a name or email)<input name=who "
                  "required></label><label>Role<select name=role>{}</select></label><button class=\"btn btn-ink\" "
                  "name=do value=invite>Invite</button></form><p class=dim>Roles: a viewer reads, a member also acts "
                  "on PRs, an admin manages members, an owner can do everything. You cannot grant above your own "
                  "role, and an org keeps one owner.</p>",
                  d::role_options("member"));
  // No timed reload here, which would clear a half-filled form or the invite token shown once.
  return hub_page_shell(ctx, HubTab::members, "Members", std::nullopt, body);
}

}  // namespace halvorix::ui
