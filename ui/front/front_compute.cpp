// The front page's compute line, what today cost, and the latest check
// results.

#include <fmt/core.h>

#include "ui/changes/wait_sentence.hpp"
#include "ui/front/front_parts.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

// Collects the backends that compute_line leaves out of its main sentence: those with another
// owner and a name to show. The name is escaped here because the caller joins the pieces as
// finished markup. A backend without an in_use count reads "0 running".
std::vector<std::string> own_backend_item(const nlohmann::json& backends) {
  std::vector<std::string> out;
  for (const auto& b : items(backends)) {
    if (text_of(b, "owner") == "halvorix" || text_of(b, "backend").empty()) continue;
    out.push_back(fmt::format("<b>{}</b>, {} running", html_escape(text_of(b, "backend")),
                              count_of(b, "in_use").value_or(0)));
  }
  return out;
}

std::optional<std::string> moves_incident_pause(const Result<nlohmann::json>& moves) {
  if (!moves) return std::nullopt;
  // The first move that yields a pause text decides, in list order, and the remaining moves are
  // not examined.
  for (const auto& m : items(*moves))
    if (auto paused = incident_pause_text(m)) return paused;
  return std::nullopt;
}

// Builds one sentence from the Halvorix backends and the queued jobs, then a second, dimmer line
// for the visitor's own backends if there are any. A failed capacity read ends it early, since
// both lines draw on the backends list.
std::string compute_line(const Result<nlohmann::json>& capacity, const Result<nlohmann::json>& jobs,
                         const std::optional<std::string>& paused) {
  if (!capacity) return "<p class=dim>Compute: not reported by this install.</p>";
  const Json* backends_member = member(*capacity, "backends");
  static const nlohmann::json none = nlohmann::json::array();
  const nlohmann::json& backends = backends_member ? *backends_member : none;
  std::vector<std::string> parts;
  for (const auto& b : items(backends)) {
    if (text_of(b, "owner") != "halvorix") continue;
    std::string part = "Compute: Halvorix " + html_escape(text_of(b, "size"));
    // The price is optional and must be numeric to appear. A value of 0.5 prints as "($0.50/min)".
    if (const Json* price = member(b, "price_per_min"); price && price->is_number())
      part += fmt::format(" (${:.2f}/min)", price->get<double>());
    // A missing count drops this phrase, whereas a reported zero still prints "your 0 checks
    // running there".
    if (auto running = count_of(b, "running"))
      part += fmt::format(" · your {} check{} running there", *running, *running == 1 ? "" : "s");
    parts.push_back(std::move(part));
  }
  // parts is empty here when no backend has the owner "halvorix", which is what this wording tells
  // the visitor.
  if (parts.empty()) parts.emplace_back("Compute: your own backends only");
  uint64_t queued = 0;
  if (jobs)
    for (const auto& j : items(*jobs))
      if (text_of(j, "state") == "queued") ++queued;
  std::string waiting;
  // The order of these cases matters. With nothing queued, neither a pause nor an estimate is
  // worth showing. With jobs queued, a pause comes before the estimate, because a start time would
  // mislead while starts are held. Three queued jobs, no pause and an eta_secs of 90 give "3 of
  // yours waiting for a machine" followed by the formatted 90 seconds.
  if (queued == 0) {
    waiting = "nothing of yours is waiting for a machine";
  } else if (paused) {
    waiting = fmt::format("{} of yours waiting for a machine · {}", queued, html_escape(*paused));
  } else if (auto eta = count_of(*capacity, "eta_secs")) {
    waiting = fmt::format("{} of yours waiting for a machine · the next starts in about {}", queued, format_secs_short(*eta));
  } else {
    waiting = fmt::format("{} of yours waiting for a machine · no start time is known yet", queued);
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " · ") + p;
  std::string out = "<p>" + joined + " · " + waiting + "</p>";
  const auto own = own_backend_item(backends);
  if (!own.empty()) {
    std::string list;
    for (const auto& o : own) list += (list.empty() ? "" : " · ") + o;
    out += "<p class=dim>Your own: " + list + "</p>";
  }
  return out;
}

std::string cost_today(const Result<nlohmann::json>& costs) {
  // A build that lacks this operation gets a mild note, and this test has to come before the
  // general one, which would show it as an error.
  if (!costs && op_not_in_build(costs.error())) return later_line("Today's cost is not counted in this build yet.");
  if (!costs) return err_paragraph(op_error_text(costs.error()));
  const std::string_view to = text_of(*costs, "to");
  // Kept in a local because today and yesterday point at its elements until the table is built.
  const auto days = list_of(*costs, "by_day");
  static const nlohmann::json none = nlohmann::json::object();
  // Both start at an empty object, so a day that is not found shows zero counts instead of needing
  // a separate branch.
  const nlohmann::json* today = &none;
  const nlohmann::json* yesterday = &none;
  for (const auto& d : days)
    if (const Json* day = member(d, "day"); day && day->is_string() && as_text(*day) == to) {
      today = &d;
      break;
    }
  // Walks from the back and stops at the first entry whose day is not the one in to. With days
  // listed oldest first, entries for the 1st, 2nd and 3rd and a to of the 3rd give the 2nd.
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    const Json* day = member(*it, "day");
    if (!day || !day->is_string() || as_text(*day) != to) {
      yesterday = &*it;
      break;
    }
  }
  const auto n = [](const nlohmann::json& d, std::string_view key) { return count_of(d, key).value_or(0); };
  return kv_table({{"Today", "<b>" + format_usd_micros(n(*today, "cost")) + "</b>"},
                   {"Runs today", fmt::format("{} runs · {} machine minutes · {} reused", n(*today, "runs"),
                                              n(*today, "minutes"), n(*today, "hits"))},
                   {"Yesterday", format_usd_micros(n(*yesterday, "cost"))}});
}

// The chip depends on the green flag alone, and the names in reds are listed beside it without
// affecting it. The link carries the first 12 characters of head while the visible code shows 7,
// so the label stays short and the link more specific.
LedgerRow latest_result_row(const nlohmann::json& verdict, uint64_t now) {
  const std::string_view head = text_of(verdict, "head");
  const std::string_view from = text_of(verdict, "from");
  const std::string_view to = text_of(verdict, "to");
  const bool green = flag_of(verdict, "green");
  std::string reds;
  // Entries that are not strings are skipped, and the separator is added only once something has
  // been written.
  for (const auto& r : list_of(verdict, "reds"))
    if (r.is_string()) reds += (reds.empty() ? "" : ", ") + std::string(as_text(r));
  const auto seen = count_of(verdict, "seen");
  const auto at = count_of(verdict, "at");
  // Both times are unsigned, so seen must not exceed at or the subtraction would wrap to a huge
  // duration. A seen of 100 and an at of 160 format 60 seconds. A missing or zero seen, or one
  // later than at, gives a dash.
  const std::string push =
      seen && at && *seen > 0 && *seen <= *at ? format_secs_short(*at - *seen) : std::string("—");
  return {fmt::format("<a class=plain href=\"{}&amp;head={}\">{}</a> <span class=dim>{} · <code>{}</code></span>",
                      move_link(text_of(verdict, "repo"), from), html_escape(byte_prefix(head, 12)),
                      move_span(from, to), html_escape(text_of(verdict, "repo")), html_escape(byte_prefix(head, 7))),
          green ? chip_html("green", "green") : chip_html("red", "red"),
          "<span class=wrap-normal>" + html_escape(reds) + "</span>", html_escape(push),
          html_escape(format_ago(at.value_or(0), now))};
}

std::string latest_results(const Result<nlohmann::json>& verdicts, uint64_t now) {
  if (!verdicts) return err_paragraph(op_error_text(verdicts.error()));
  std::vector<LedgerRow> rows;
  // Rows keep the order of the verdicts received. Nothing is sorted here, so the caller's list
  // decides which result comes first.
  for (const auto& v : items(*verdicts)) rows.push_back(latest_result_row(v, now));
  return ledger_table("The latest check results",
                      {{"PR", "", false, false},
                       {"Check results", "c-v", false, false},
                       {"Red checks", "", false, false},
                       {"Push to results", "", true, true},
                       {"When", "", true, true}},
                      rows, "No check results yet.");
}

}  // namespace halvorix::ui
