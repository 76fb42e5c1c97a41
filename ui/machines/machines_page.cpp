/*
 * Draws the machines page and carries out what its forms post, for one tenant's machines or for
 * the whole install. The FormTarget picks the mode: with a CSRF token it is the install's, which
 * adds an Owner column, a Tenant field, other op names and a page frame of its own. On a post,
 * machines_post_action runs first and its message goes under the heading; the hosts and join
 * tokens are asked for after it, so the tables show the state the action left. The rows carry
 * their own forms, which post back to the same address with the chosen act in "do".
 */
#include "ui/machines/machines_page.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/shell.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

namespace detail_machines_page {

// Lets one function body serve both modes: "host_set" stays as it is for a tenant and becomes
// "host_set_host" for the install. An op called from this page needs to exist under both names.
std::string op_name(const FormTarget& target, std::string_view base) {
  return std::string(base) + (target.install() ? "_host" : "");
}

std::string field(const Json& form, std::string_view key) { return std::string(text_of(form, key)); }

// A missing or non-numeric value counts as 0. A double is enough because the result is only
// divided down to GiB for display.
double bytes_of(const Json& machine, std::string_view key) {
  const Json* v = member(machine, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

std::string error_line(const Error& e) { return "<p class=err>" + html_escape(op_error_text(e)) + "</p>"; }

// "online" is green, "offline" and "outdated" are red, and any other status, an empty one
// included, gets the waiting look. The reason in "why" is added only when there is one.
std::string status_cell(const Json& machine) {
  const std::string_view status = text_of(machine, "status");
  const std::string_view kind = status == "online"                         ? "green"
                                : status == "offline" || status == "outdated" ? "red"
                                                                              : "wait";
  std::string out = chip_html(kind, status);
  if (!text_of(machine, "why").empty()) out += " <span class=why>" + html_escape(text_of(machine, "why")) + "</span>";
  return out;
}

// The buttons follow the machine's "state", not the "status" its chip shows. They share the name
// "do", so the browser sends only the pressed one's value, which machines_post_action matches. The
// hidden name travels along so that the reply can call the machine by it without another lookup.
std::string actions_form(const FormTarget& target, const Json& machine) {
  struct Button {
    std::string_view value, label;
  };
  static constexpr Button pause{"pause", "Pause"}, drain{"drain", "Drain"}, resume{"resume", "Resume"},
      approve{"approve", "Approve"}, remove{"remove", "Remove"};
  const std::string_view state = text_of(machine, "state");
  std::vector<Button> buttons;
  // A machine is not offered the state it is already in: an active one has no Resume, a paused one
  // no Pause. Approve is for pending machines alone. A state not listed here gets every act but
  // Approve, so the machine can still be managed.
  if (state == "active") buttons = {pause, drain, remove};
  else if (state == "paused") buttons = {drain, resume, remove};
  else if (state == "draining") buttons = {pause, resume, remove};
  else if (state == "pending") buttons = {approve, remove};
  else buttons = {pause, drain, resume, remove};
  std::string out = form_open_html(target, " row mid") +
                    fmt::format("<input type=hidden name=id value=\"{}\"><input type=hidden name=name value=\"{}\">",
                                html_escape(text_of(machine, "id")), html_escape(text_of(machine, "name")));
  // The value is written without quotes, which holds while the acts are single plain words.
  for (const auto& b : buttons) out += fmt::format("<button class=btn name=do value={}>{}</button>", b.value, b.label);
  return out + "</form>";
}

// The modes differ in the Tenant field and in the approval preset, "yes" for the install and "no"
// for a tenant. The input names are the keys machines_post_action copies into the mint op's
// arguments, so rename them in both places.
std::string mint_form(const FormTarget& target) {
  const bool install = target.install();
  return form_open_html(target, " row") +
         "<label>Machines (default 1)<input name=uses size=4></label><label>Hours (default 1 for one machine, else "
         "24)<input name=hours size=4></label><label>Labels (key=value,key=value)<input name=labels "
         "size=22></label><label>Addresses (CIDRs, blank: any)<input name=cidrs size=22></label>" +
         (install ? "<label>Tenant (blank: the install's)<input name=tenant size=14></label>" : "") +
         fmt::format("<label>Approve each machine before it takes work<select name=approve><option "
                     "value=yes{}>yes</option><option value=no{}>no</option></select></label>",
                     install ? " selected" : "", install ? "" : " selected") +
         "<button class=\"btn btn-ink\" name=do value=mint>Mint a join token</button></form><p class=dim>You get one "
         "line to run as root on the machine, and a token. The token is pasted at the prompt (or given with "
         "<code>--token-file</code>, or on stdin), never in the command.</p>";
}


// A failed call gives an error line in place of the table, so the rest of the page is still drawn.
std::string tokens_table(const PageCtx& ctx, const FormTarget& target) {
  auto tokens = ctx.call(op_name(target, "join_tokens"), Json::object());
  if (!tokens) return error_line(tokens.error());
  std::vector<LedgerRow> rows;
  for (const auto& t : items(*tokens)) rows.push_back(join_token_row(t, target.install(), ctx.now, target));
  // These columns must match the cells of join_token_row in number and order: six for a tenant,
  // seven for the install, with Owner third.
  std::vector<LedgerColumn> columns{{"Token id", "", false, true}, {"State", "", false, false}};
  if (target.install()) columns.push_back({"Owner", "", false, true});
  columns.insert(columns.end(), {{"Used", "", true, false}, {"Expires", "", false, true}, {"Labels", "", false, true},
                                 {"", "", false, true}});
  return ledger_table("Join tokens, by use and expiry; never the token itself", columns, rows,
                      "No join tokens are minted.");
}

// A count the op takes as a number: an unsigned decimal with an optional "+".
Json count_or_text(const std::string& text) {
  // "+24" becomes the number 24, while "1.5", "-3" or "two" goes on to the op as the text that was
  // typed.
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  // The largest uint64_t has 20 digits, so longer text is not parsed, even when zeros in front
  // make it long.
  if (!t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t v = 0;
    bool fits = true;
    for (char c : t) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying whether v * 10 + d would pass UINT64_MAX, 18446744073709551615.
      // With v at 1844674407370955161, a last digit of 5 gives the limit 1844674407370955161 and
      // fits; a 6 gives 1844674407370955160 and does not.
      if (v > (UINT64_MAX - d) / 10) fits = false;
      // Unsigned arithmetic wraps without error, so the loop may run on after an overflow; fits
      // stays false and the wrapped value is not used.
      v = v * 10 + d;
    }
    if (fits) return v;
  }
  return text;
}

}  // namespace detail_machines_page

// An open token gets two forms: revoke it, or revoke it and remove the machines it brought in. A
// token no longer open keeps the second, so its machines can still be removed together. Both post
// do=revoke and differ in the hidden remove_hosts field.
LedgerRow join_token_row(const nlohmann::json& token, bool install, uint64_t now, const FormTarget& target) {
  const bool open = flag_of(token, "open");
  // Escaped once here for the cell and both hidden fields; escaping it again below would show the
  // entities.
  const std::string id = html_escape(text_of(token, "id"));
  LedgerRow row{"<code>" + id + "</code>", open ? chip_html("green", "open") : chip_html("wait", text_of(token, "state"))};
  // A missing or null "tenant" is shown as belonging to the install.
  if (install)
    row.push_back(member(token, "tenant") && member(token, "tenant")->is_string()
                      ? html_escape(text_of(token, "tenant"))
                      : std::string("<span class=dim>the install</span>"));
  row.push_back(fmt::format("{} of {}", count_of(token, "used").value_or(0), count_of(token, "uses").value_or(0)));
  row.push_back(html_escape(due_in_text(count_of(token, "expires").value_or(0), now)));
  row.push_back(html_escape(labels_text(member(token, "labels") ? *member(token, "labels") : Json())));
  std::string actions;
  if (open)
    actions += form_open_html(target, "") +
               fmt::format("<input type=hidden name=id value=\"{}\"><button class=btn name=do value=revoke>Revoke</button></form>", id);
  actions += form_open_html(target, "") +
             fmt::format("<input type=hidden name=id value=\"{}\"><input type=hidden name=remove_hosts value=true><button "
                         "class=btn name=do value=revoke>{}</button></form>",
                         id, open ? "Revoke and remove its machines" : "Remove its machines");
  row.push_back(actions);
  return row;
}

// The suffix is joined straight onto "form", so it has to start with a space: " row" gives the
// class "form row". The form is left open, and the caller writes its fields and the closing tag.
std::string form_open_html(const FormTarget& target, std::string_view class_suffix) {
  std::string out = fmt::format("<form class=\"form{}\" method=post action=\"{}\">", class_suffix, html_escape(target.action));
  if (target.csrf) out += "<input type=hidden name=csrf value=\"" + html_escape(*target.csrf) + "\">";
  return out;
}

// For cpus 4, memory_free 8589934592 and memory 17179869184 this gives "4 CPUs · 8.0 of 16.0 GiB
// free". Values the machine did not report show as 0.
std::string machine_size_text(const nlohmann::json& machine) {
  namespace d = detail_machines_page;
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  return fmt::format("{} CPUs · {:.1f} of {:.1f} GiB free", count_of(machine, "cpus").value_or(0),
                     d::bytes_of(machine, "memory_free") / kGiB, d::bytes_of(machine, "memory") / kGiB);
}

// One space goes between pairs and none in front. The result is plain text that both callers
// escape, so no markup can be added here.
std::string labels_text(const nlohmann::json& labels) {
  std::string out;
  for (const auto& pair : label_pairs(labels)) out += (out.empty() ? "" : " ") + pair;
  return out;
}

// The cells must match the columns set up in machines_page: nine for a tenant, ten for the
// install, with Owner after Status.
LedgerRow machine_row(const nlohmann::json& machine, bool install, uint64_t now, const FormTarget& target) {
  namespace d = detail_machines_page;
  LedgerRow row{"<b>" + html_escape(text_of(machine, "name")) + "</b>", d::status_cell(machine)};
  if (install)
    row.push_back(member(machine, "tenant") && member(machine, "tenant")->is_string()
                      ? html_escape(text_of(machine, "tenant"))
                      : std::string("<span class=dim>the install</span>"));
  row.push_back(std::to_string(count_of(machine, "running").value_or(0)));
  row.push_back(html_escape(machine_size_text(machine)));
  row.push_back(html_escape(fmt::format("{} {} · {}", text_of(machine, "os"), text_of(machine, "arch"),
                                        text_of(machine, "version"))));
  row.push_back(html_escape(labels_text(member(machine, "labels") ? *member(machine, "labels") : Json())));
  row.push_back("<code>" + html_escape(text_of(machine, "token")) + "</code>");
  // Zero stands for a machine that has not been seen, so it reads "never" instead of an age
  // counted from time 0.
  const uint64_t seen = count_of(machine, "last_seen").value_or(0);
  row.push_back(seen ? html_escape(format_ago(seen, now)) : std::string("never"));
  row.push_back(d::actions_form(target, machine));
  return row;
}

// Returns the HTML message for one posted act. The value of "do" picks the branch, a failed op
// returns its error line at once, and an unknown or missing "do" calls no op and gives an empty
// string.
std::string machines_post_action(const PageCtx& ctx, const nlohmann::json& form, const FormTarget& target) {
  namespace d = detail_machines_page;
  const std::string what = d::field(form, "do");
  const std::string id = d::field(form, "id");
  // Already escaped, so the messages below insert it as it is. A post without a name falls back to
  // the id.
  const std::string name = html_escape(d::field(form, "name").empty() ? id : d::field(form, "name"));
  struct SetState {
    std::string_view action, state, sentence;
  };
  // Each entry holds the posted word, the state sent to host_set and the end of the sentence
  // "<name> is …". Approve and resume both set "active" and differ only in what the reader is
  // told.
  static constexpr SetState kSets[] = {
      {"pause", "paused", "paused: it takes no new work, and what runs there finishes"},
      {"drain", "draining", "draining: it finishes what runs and takes no new work"},
      {"resume", "active", "taking work again"},
      {"approve", "active", "approved: it takes work"},
  };
  for (const auto& s : kSets) {
    if (what != s.action) continue;
    auto done = ctx.call(d::op_name(target, "host_set"), Json{{"id", id}, {"state", s.state}});
    if (!done) return d::error_line(done.error());
    return fmt::format("<p class=ok>{} is {}.</p>", name, s.sentence);
  }
  if (what == "remove") {
    // Removal takes two posts. The first calls no op and returns a question, whose form repeats
    // the id and name and adds confirm=yes; the second does the removal. "Keep it" is a plain link
    // back to the page, so it changes nothing.
    if (d::field(form, "confirm") != "yes")
      return form_open_html(target, "") +
             fmt::format("<p>Remove <b>{0}</b>? Its key is no longer accepted, its connection closes and it is told to "
                         "remove itself. What ran there runs again elsewhere.</p><input type=hidden name=id "
                         "value=\"{1}\"><input type=hidden name=name value=\"{0}\"><input type=hidden name=confirm "
                         "value=yes><button class=\"btn btn-ink\" name=do value=remove>Yes, remove it</button> <a "
                         "class=btn href={2}>Keep it</a></form>",
                         name, html_escape(id), html_escape(target.action));
    auto done = ctx.call(d::op_name(target, "host_remove"), Json{{"id", id}});
    if (!done) return d::error_line(done.error());
    return fmt::format("<p class=ok>{} is removed.</p>", name);
  }
  if (what == "revoke") {
    // The form sends text and the op takes a boolean. The plain Revoke button has no such field,
    // which reads as false.
    const bool remove_hosts = d::field(form, "remove_hosts") == "true";
    auto done = ctx.call(d::op_name(target, "join_token_revoke"), Json{{"id", id}, {"remove_hosts", remove_hosts}});
    if (!done) return d::error_line(done.error());
    if (remove_hosts)
      return fmt::format("<p class=ok>Join token {} is revoked, and the {} machine(s) that joined with it are removed.</p>",
                         html_escape(id), list_of(*done, "removed").size());
    // The call can succeed and still answer "revoked": false, which is told as an unknown id. An
    // answer without that boolean counts as revoked.
    if (const Json* r = member(*done, "revoked"); r && r->is_boolean() && !r->get<bool>())
      return "<p class=err>" + html_escape(fmt::format("No join token has the id {}.", id)) + "</p>";
    return fmt::format("<p class=ok>Join token {} is revoked: no machine joins with it again; machines that joined "
                       "stay.</p>",
                       html_escape(id));
  }
  if (what == "mint") {
    Json args = Json::object();
    // The tenant is read from the form in install mode only; in a tenant's post such a field is
    // ignored.
    std::vector<std::string_view> fields{"uses", "hours", "labels", "cidrs"};
    if (target.install()) fields.push_back("tenant");
    fields.push_back("approve");
    for (auto key : fields) {
      const std::string value(ui_trim_text(text_of(form, key)));
      // Blank fields are left out instead of sent as empty text, so the op sees them as not given.
      if (value.empty()) continue;
      args[std::string(key)] = key == "uses" || key == "hours" ? d::count_or_text(value) : Json(value);
    }
    auto done = ctx.call(d::op_name(target, "join_token_mint"), args);
    if (!done) return d::error_line(done.error());
    const Json& a = *done;
    const auto uses = count_of(a, "uses");
    std::string out = fmt::format("<p class=ok>Join token {} minted: {} use{}, expires {}.</p>", html_escape(text_of(a, "id")),
                                  uses.value_or(1), uses == std::optional<uint64_t>(1) ? "" : "s",
                                  html_escape(due_in_text(count_of(a, "expires").value_or(0), ctx.now)));
    out += log_file_panel("run on the machine", "as root, on the machine that joins", "", text_of(a, "command"));
    // The mint answer is the one place the page gets the token from, so it has to be shown now. It
    // stands in a field apart from the command panel, to be pasted at the prompt.
    if (const Json* token = member(a, "token"); token && token->is_string())
      out += "<div class=file><div class=file-tab>token<span>shown once: copy it now</span></div><label "
             "class=token-box><span class=dim>Token</span><input readonly size=64 value=\"" +
             html_escape(as_text(*token)) + "\" autocomplete=off></label></div>";
    return out + "<p class=dim>" + html_escape(text_of(a, "note")) + "</p>";
  }
  return {};
}

namespace detail_machines_page {

// A tenant's page in the tenant's shell; the install's in a page of its own,
// whose links are the install's.
std::string framed(const PageCtx& ctx, const FormTarget& target, const std::string& title, const std::string& body) {
  if (target.install()) return standalone_page(ctx.version_text, title, body);
  return project_page_shell(ctx, NavId::machines, title, std::nullopt, body);
}

}  // namespace detail_machines_page

std::string machines_page(const PageCtx& ctx, const nlohmann::json& query, bool posted, const FormTarget& target) {
  namespace d = detail_machines_page;
  const bool install = target.install();
  const std::string title = install ? "Machines" : "Your machines";
  std::string body = main_head(title,
                               install ? "Every machine that joined this install as a backend, and the join tokens that "
                                         "bring more."
                                       : "Machines of yours that joined as backends. They run your checks alone.",
                               "");
  if (posted) body += machines_post_action(ctx, query, target);
  auto hosts = ctx.call(d::op_name(target, "hosts"), Json::object());
  // The message of a posted act is kept even when the list fails, but the mint form and the tokens
  // are not drawn.
  if (!hosts) return d::framed(ctx, target, title, body + d::error_line(hosts.error()));
  uint64_t online = 0, running = 0;
  std::vector<LedgerRow> rows;
  for (const auto& m : items(*hosts)) {
    if (text_of(m, "status") == "online") ++online;
    // Summed over every machine whatever its status, so an offline machine's reported checks count
    // too.
    running += count_of(m, "running").value_or(0);
    rows.push_back(machine_row(m, install, ctx.now, target));
  }
  body += kpi_row({{"Machines", std::to_string(items(*hosts).size()), fmt::format("{} online", online), true},
                   {"Running", std::to_string(running), "checks running on them now", false}});
  std::vector<LedgerColumn> columns{{"Name", "", false, false}, {"Status", "", false, false}};
  if (install) columns.push_back({"Owner", "", false, true});
  columns.insert(columns.end(), {{"Running", "", true, false},
                                 {"Size", "", false, true},
                                 {"System", "", false, true},
                                 {"Labels", "", false, true},
                                 {"Joined with", "", false, true},
                                 {"Last seen", "", true, true},
                                 {"", "", false, true}});
  body += panel_head(title) + ledger_table("Machines that joined, their status and what they reported", columns, rows,
                                           "No machines have joined. Add one below.");
  body += panel_head("Add a machine") + d::mint_form(target);
  body += panel_head("Join tokens") + d::tokens_table(ctx, target);
  return d::framed(ctx, target, title, body);
}

// Putting the token in the target is what switches machines_page to install mode.
std::string machines_action(const PageCtx& ctx, const nlohmann::json& query, bool posted, std::string_view csrf) {
  return machines_page(ctx, query, posted, FormTarget{"/install/machines", std::string(csrf)});
}

}  // namespace halvorix::ui
