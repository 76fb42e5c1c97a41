/*
 * Builds the operator's compute page as one HTML string. The page function makes a single
 * host_backends call and renders every section from that answer: headline figures, backends, the
 * machine's own admission of checks, the tenants' shares and the shell commands for changes. Cell
 * helpers turn JSON into finished HTML that is joined as it is, so escaping belongs inside them.
 * Rows are plain lists of cells matched to headings by position, so a row builder and its heading
 * list have to change together.
 */
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_install_compute_page {

// Gives 0 for a figure that is missing or not a non-negative integer, so sums need no check. Code
// that must tell a missing figure from a real 0 calls count_of itself, as compute_running_cell
// does for slots.
uint64_t count(const Json& v, std::string_view key) { return count_of(v, key).value_or(0); }
// Keeps "not given" apart from 0, leaving the wording to the caller. Integers pass too, since
// is_number covers them.
std::optional<double> real(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::string tenant_row_cell_waiting(const Json& tenant) {
  std::string names;
  for (const Json& w : list_of(tenant, "waiting_for")) {
    // Skipping comes before the separator, so a stray value leaves no gap: ["a", 3, "b"] gives "a,
    // b".
    if (!w.is_string()) continue;
    if (!names.empty()) names += ", ";
    names += as_text(w);
  }
  return names.empty() ? std::string("<span class=dim>no</span>") : html_escape(names);
}

// Missing figures show as 0 and pressures are rounded to whole percents, 41.6 to 42. The decision
// time and the slowness text appear only when the answer has them; the closing tag is added last,
// so both land inside the details element.
std::string machine_block(const Json& machine) {
  std::string out = fmt::format(
      "<details><summary>This machine: CPU pressure {}% against {}%, so it takes {} CPUs of checks at "
      "once</summary><p class=why>{}</p>",
      std::llround(real(machine, "pressure").value_or(0)), std::llround(real(machine, "pressure_setpoint").value_or(0)),
      count(machine, "takes"), html_escape(text_of(machine, "why")));
  if (const auto secs = real(machine, "decision_secs"))
    out += fmt::format("<p class=dim>Decisions take {:.1f} s; it holds itself to {:.1f} s.</p>", *secs,
                       real(machine, "decision_setpoint_secs").value_or(0));
  if (const Json* slow = member(machine, "decisions_slow"); slow && slow->is_string())
    out += "<p class=why>" + html_escape(as_text(*slow)) + "</p>";
  return out + "</details>";
}

std::string two_digits(uint64_t n) { return fmt::format("{:02}", n); }

}  // namespace detail_install_compute_page

// Drops a decimal that would read .0: 2.97 is 0.03 from 3 and gives "3", while 2.5 is half a slot
// from 3 and stays "2.5".
std::string fair_share_text(double x) {
  const double whole = std::round(x);
  if (std::fabs(x - whole) < 0.05) return fmt::format("{}", static_cast<int64_t>(whole));
  return fmt::format("{:.1f}", x);
}

// Escapes a reason and sets names made of "halvorix-" and digits in code tags. It consumes the
// text from the left: "on halvorix-12 now" gives "on ", then the wrapped name, then " now", which
// holds no further name and ends the loop. The pieces are escaped separately because the tags
// between them must stay markup.
std::string why_html(std::string_view reason) {
  constexpr std::string_view kName = "halvorix-";
  std::string out;
  while (true) {
    const size_t at = reason.find(kName);
    if (at == std::string_view::npos) return out + html_escape(reason);
    out += html_escape(reason.substr(0, at));
    size_t end = at + kName.size();
    while (end < reason.size() && reason[end] >= '0' && reason[end] <= '9') ++end;
    // Without a digit the prefix is ordinary text: "halvorix-x" adds the bare prefix and leaves
    // "x" for the next turn.
    if (end > at + kName.size()) out += "<code>" + html_escape(reason.substr(at, end - at)) + "</code>";
    else out += html_escape(kName);
    reason.remove_prefix(end);
  }
}

std::string compute_running_cell(const nlohmann::json& backend) {
  const uint64_t running = detail_install_compute_page::count(backend, "running");
  // A slot count of 0 is still a count and gives "0 of 0"; a missing one is worded as headroom.
  if (const auto slots = count_of(backend, "slots")) return fmt::format("{} of {}", running, *slots);
  return fmt::format("{} <span class=dim>by the machine's headroom</span>", running);
}

// The accept word decides first, and "later" and "never" carry their reason. The enabled flag
// matters only when that word is missing or unfamiliar.
std::string compute_takes_cell(const nlohmann::json& backend) {
  const Json& accept = object_of(backend, "accept");
  const std::string_view word = text_of(accept, "accept");
  if (word == "now") return chip_html("green", "takes one now");
  if (word == "later") return chip_html("wait", "busy") + " <span class=why>" + why_html(text_of(accept, "why")) + "</span>";
  if (word == "never") return chip_html("red", "cannot") + " <span class=why>" + why_html(text_of(accept, "why")) + "</span>";
  // Only an explicit false reads "off"; a missing or non-boolean flag reads "not read".
  const Json* enabled = member(backend, "enabled");
  return enabled && enabled->is_boolean() && !enabled->get<bool>() ? chip_html("wait", "off") : chip_html("wait", "not read");
}

// A null quota reads "none", and compute_backend_row passes null for a missing one too. A provider
// count that did not read is noted below the figures, which stay.
std::string hourly_quota_cell(const nlohmann::json& quota, uint64_t now) {
  namespace d = detail_install_compute_page;
  if (quota.is_null()) return "<span class=dim>none</span>";
  std::string out = fmt::format("{} of {} used <span class=dim>{} left</span>", d::count(quota, "used"),
                                d::count(quota, "limit"), d::count(quota, "left"));
  // The time is seconds since the Unix epoch and the operators run left to right. For 1000000000
  // the day's remainder is 6400 s, hour 1, and the hour's remainder is 2800 s, minute 46, so the
  // cell says 01:46.
  if (const auto t = count_of(quota, "resets_at"))
    out += fmt::format("<br><span class=dim>resets {} (at {}:{} UTC)</span>", html_escape(due_in_text(*t, now)),
                       d::two_digits(*t % 86400 / 3600), d::two_digits(*t % 3600 / 60));
  else
    out += "<br><span class=dim>no job made here this hour</span>";
  if (const Json* unread = member(quota, "unread"); unread && unread->is_string())
    out += "<br><span class=why>the provider's count did not read: " + html_escape(as_text(*unread)) + "</span>";
  return out;
}

// Returns nine cells in the order of the backend headings in install_compute_page. A missing price
// leaves its cell empty and a missing idle cost is worded as headroom, but an idle cost of 0 is
// printed as money.
std::vector<std::string> compute_backend_row(const nlohmann::json& backend, uint64_t now) {
  namespace d = detail_install_compute_page;
  const auto price = d::real(backend, "price_per_min");
  const auto idle = count_of(backend, "idle_cost_per_hour");
  const Json* quota = member(backend, "quota");
  static const Json null_json;
  return {fmt::format("<b>{}</b> <code class=dim>{}</code>", html_escape(text_of(backend, "name")),
                      html_escape(text_of(backend, "id"))),
          html_escape(text_of(backend, "size")),
          price ? fmt::format("${:.4f}/min", *price) : std::string(),
          "Halvorix",
          flag_of(backend, "enabled") ? chip_html("green", "on") : chip_html("wait", "off"),
          compute_running_cell(backend),
          compute_takes_cell(backend),
          hourly_quota_cell(quota ? *quota : null_json, now),
          idle ? html_escape(format_usd_micros(*idle)) + "/h" : std::string("<span class=dim>by headroom</span>")};
}

std::string install_compute_page(const OperatorCtx& ctx, const nlohmann::json&) {
  namespace d = detail_install_compute_page;
  std::string out = main_head("Compute",
                              "The install's backends, shared by every tenant as Halvorix compute: what runs on each "
                              "against its slots, its hourly quota, what idle costs, and each tenant's share against "
                              "its fair share.",
                              "");
  auto answer = ctx.call("host_backends", Json::object());
  if (!answer) return out + err_paragraph(op_error_text(answer.error()));
  const Json& now = object_of(*answer, "now");
  const auto backends = list_of(now, "backends");
  const auto tenants = list_of(now, "tenants");
  uint64_t running = 0, slots = 0, enabled = 0, waiting = 0;
  // A backend without a slot count adds 0 to slots but still adds its checks. One backend running
  // 3 of 4 and another running 5 uncounted give 8 running against 4 counted slots.
  for (const Json& b : backends) running += d::count(b, "running"), slots += d::count(b, "slots"), enabled += flag_of(b, "enabled");
  // Counts tenants, not the places they wait for: one waiting for two backends adds 1.
  for (const Json& t : tenants) waiting += !list_of(t, "waiting_for").empty();
  out += kpi_row({{"Running", std::to_string(running), fmt::format("checks on the install's backends, of {} counted slots", slots), true},
                  {"Tenants waiting", std::to_string(waiting), "for a slot on a shared backend now", false},
                  {"Cost of idle", html_escape(format_usd_micros(d::count(now, "idle_cost_per_hour"))) + "/h",
                   "idle slots of owned and hourly machines, paid whether used or not", false},
                  {"Backends", std::to_string(backends.size()), fmt::format("{} on", enabled), false}});
  std::vector<LedgerRow> rows;
  for (const Json& b : backends) rows.push_back(compute_backend_row(b, ctx.now));
  out += panel_head("The install's backends") +
         ledger_table("The install's backends, what runs on each and its hourly quota",
                      {{"Backend", "", false, false}, {"Size", "", false, true}, {"Price", "", true, false},
                       {"Owner", "", false, true}, {"State", "c-v", false, false}, {"Running", "", true, false},
                       {"Takes a check now", "", false, false}, {"Hourly quota", "", false, false},
                       {"Idle costs", "", true, false}},
                      rows, "The install has no backends: tenants run only on compute they bring.");
  out += d::machine_block(object_of(now, "machine"));
  // One vector carries the rows of three tables in turn, so the backend rows must go first.
  rows.clear();
  for (const Json& t : tenants) {
    std::string chip = flag_of(t, "compute_on") ? chip_html("green", "on") : chip_html("wait", "off");
    if (flag_of(t, "own")) chip += " <span class=dim>the operator's own: customers first</span>";
    const auto fair = d::real(t, "fair_slots");
    rows.push_back({"<b>" + html_escape(text_of(t, "tenant")) + "</b>", std::move(chip), std::to_string(d::count(t, "running")),
                    fair ? fair_share_text(*fair) : std::string("<span class=dim>no claim now</span>"),
                    std::to_string(d::count(t, "made")), d::tenant_row_cell_waiting(t)});
  }
  out += panel_head("Each tenant's share") +
         "<p class=dim>A tenant's fair share is the slots of a backend shared equally by the tenants running there or "
         "waiting for it; one with more than its share gives the next slot to one waiting with less.</p>" +
         ledger_table("Each tenant's checks on Halvorix compute against its fair share",
                      {{"Tenant", "", false, false}, {"Halvorix compute", "c-v", false, false}, {"Running", "", true, false},
                       {"Fair share", "", true, false}, {"Made this hour", "", true, false}, {"Waiting for", "", false, false}},
                      rows, "No tenant is served here yet.");
  // Passes the whole array because share_rows goes down into each backend's own tenants list. The
  // contains test keeps at() from throwing on a missing key.
  rows = share_rows(now.is_object() && now.contains("backends") ? now.at("backends") : Json::array());
  out += panel_head("Shares by backend") +
         ledger_table("Each tenant's share of each shared backend",
                      {{"Backend", "", false, false}, {"Tenant", "", false, false}, {"Running", "", true, false},
                       {"Made this hour", "", true, false}, {"Waiting", "c-v", false, false}},
                      rows, "No tenant runs on or waits for the install's backends now.");
  std::vector<KvRow> controls;
  for (const Json& t : tenants) {
    // The control offers the opposite of the present state: a tenant that is on gets the command
    // with --on=false.
    const bool on = flag_of(t, "compute_on");
    const std::string_view name = text_of(t, "tenant");
    controls.push_back({fmt::format("Turn Halvorix compute {} for {}", on ? "off" : "on", name),
                        "<code>" +
                            html_escape(fmt::format("halvorix call set_compute --tenant {} --on={}", name, on ? "false" : "true")) +
                            "</code>"});
  }
  controls.push_back({"Turn a backend on or off, or set the install's backends",
                      "Edit a copy of the install's backends file (<code>backends.yaml</code> in the daemon's home; "
                      "<code>enabled: false</code> turns a backend off: running checks finish, new ones go elsewhere), "
                      "then <code>" +
                          html_escape("halvorix call set_host_backends --text \"$(cat backends.yaml)\"") + "</code>"});
  out += panel_head("Controls") +
         "<p class=dim>This page reads and changes nothing: the operator's sign-in in a browser cannot. Run these on the "
         "daemon's host, as its operator.</p>" +
         kv_table(controls);
  return out;
}

// Anything but a number is "none". A value within 0.05 of a whole prints as that whole, 1.98 as
// "2"; others keep their digits, so 1.25 stays "1.25" where fair_share_text keeps one decimal.
std::string fair_slots_text(const nlohmann::json& fair_slots) {
  if (!fair_slots.is_number()) return "none";
  const double x = fair_slots.get<double>();
  const double whole = std::round(x);
  // The test for 0 or less precedes the cast because converting a negative double such as -1.0 to
  // an unsigned type is undefined; it gives "0".
  if (std::fabs(x - whole) < 0.05) return whole <= 0 ? std::string("0") : fmt::format("{}", static_cast<uint64_t>(whole));
  return fmt::format("{}", x);
}

// Makes one row for each tenant listed under each backend, in the answer's order, with five cells
// that follow the headings of the page's last table.
std::vector<std::vector<std::string>> share_rows(const nlohmann::json& backends) {
  std::vector<std::vector<std::string>> rows;
  if (!backends.is_array()) return rows;
  for (const Json& b : backends)
    for (const Json& s : list_of(b, "tenants")) {
      // A missing value becomes null, which fair_slots_text words as "none". The conditional
      // yields a temporary, and the const reference keeps it alive for the rest of the loop body.
      const Json& fair = s.is_object() && s.contains("fair_slots") ? s.at("fair_slots") : Json();
      const auto fair_made = count_of(s, "fair_made");
      const uint64_t made = count_of(s, "made").value_or(0);
      rows.push_back({"<b>" + html_escape(text_of(b, "name")) + "</b>", html_escape(text_of(s, "tenant")),
                      fmt::format("{} <span class=dim>of a fair {}</span>", count_of(s, "running").value_or(0),
                                  fair_slots_text(fair)),
                      fair_made ? fmt::format("{} <span class=dim>of a fair {}</span>", made, *fair_made)
                                : std::to_string(made),
                      s.is_object() && s.contains("waiting") && s.at("waiting").is_boolean() && s.at("waiting").get<bool>()
                          ? chip_html("wait", "waiting")
                          : std::string()});
    }
  return rows;
}

}  // namespace halvorix::ui
