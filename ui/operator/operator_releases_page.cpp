/*
 * Builds the HTML body of the console page about engine releases from one `update_status` answer
 * plus one `health` answer per tenant. The row and cell functions each turn one JSON record into
 * escaped HTML, and `operator_releases_page` gathers their rows into tables and appends the panels
 * to one string in reading order. Absent or wrongly typed fields mostly become a blank, a dash or
 * a fallback phrase, so a sparse answer still draws. No state outlives a request except a constant
 * null JSON value that stands for a missing object.
 */
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_operator_releases_page {

// Whole seconds of a number of seconds, negative ones 0.
uint64_t whole_secs(const Json& v) {
  // `v` must already be known to be a number, because `get<double>` throws on a string or null;
  // `live_cell` tests that first.
  const double d = v.get<double>();
  // Rounds to the nearest second, halves upward: 89.5 gives 90 and 0.4 gives 0. The sign test
  // comes before the cast because a negative value turned unsigned would become a huge duration.
  // NaN also fails the test and gives 0.
  return d > 0 ? static_cast<uint64_t>(std::llround(d)) : 0;
}

// Returns an empty cell, not the dash of `seconds_cell`, when the duration is missing or not a
// number.
std::string live_cell(const Json& swap) {
  const Json* live = member(swap, "landed_to_live_secs");
  return live && live->is_number() ? html_escape(format_secs_short(whole_secs(*live))) : std::string();
}

// Returns the member itself when it is an object, else a shared null value, so callers test
// `is_object()` to tell "absent" from "present but empty". The reference points into `v`, which
// must outlive it.
const Json& present_object(const Json& v, std::string_view key) {
  // Static because the function returns a reference to it; a plain local would be gone by the time
  // the caller read it.
  static const Json none;
  const Json* m = member(v, key);
  return m && m->is_object() ? *m : none;
}

}  // namespace detail_operator_releases_page

// Splits the seconds into whole days for the date and the remainder for the clock, dropping odd
// seconds instead of rounding. For 90061, the day count is 1, the remainder 3661 gives hour 1, and
// 90061 % 3600 = 61 gives minute 1, so the time reads 01:01.
std::string utc_minute_text(uint64_t secs) {
  const core::CivilDate date = core::civil_from_days(static_cast<int64_t>(secs / 86400));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", date.year, date.month, date.day, secs % 86400 / 3600,
                     secs % 3600 / 60);
}

// The result is markup, since the dash comes in a span, so it goes into a cell without further
// escaping. A value of 2.34 reads "2.3 s".
std::string seconds_cell(const nlohmann::json& record, std::string_view key) {
  const Json* v = member(record, key);
  return v && v->is_number() ? fmt::format("{:.1f} s", v->get<double>()) : std::string("<span class=dim>—</span>");
}

// Both versions are escaped here; callers place the result as HTML and must not escape it again.
std::string swap_versions_text(const nlohmann::json& swap) {
  return fmt::format("{} → {}", html_escape(text_of(swap, "from")), html_escape(text_of(swap, "to")));
}

// A rollback is tested first, so a swap flagged both ways reads "rolled back". With neither flag
// set it reads "kept", and the reason is left out.
std::string swap_result_chip(const nlohmann::json& swap) {
  const std::string why = " <span class=why>" + html_escape(text_of(swap, "why")) + "</span>";
  if (flag_of(swap, "rolled_back")) return chip_html("red", "rolled back") + why;
  if (flag_of(swap, "refused")) return chip_html("wait", "refused") + why;
  return chip_html("green", "kept");
}

// Takes the whole status as well as the release, because the "next" tag depends on comparing this
// version with the status's `next`.
std::vector<std::string> staged_release_row(const nlohmann::json& staged, const nlohmann::json& status) {
  const std::string_view version = text_of(staged, "version");
  const Json* next = member(status, "next");
  const bool is_next = next && next->is_string() && as_text(*next) == version;
  // The signature is judged before the checksum: an unsigned release shows the signature message
  // whatever `verified` says, and the checksum message appears for signed releases alone.
  std::string chip = !flag_of(staged, "signed")  ? chip_html("red", "not signed by a key this engine trusts")
                     : flag_of(staged, "verified") ? chip_html("green", "signed and verified")
                                                   : chip_html("red", "its checksum does not match");
  return {fmt::format("<b>{}</b>{}", html_escape(version), is_next ? " <span class=tag>next</span>" : ""), std::move(chip)};
}

std::vector<std::string> refused_release_row(const nlohmann::json& refused) {
  return {"<b>" + html_escape(text_of(refused, "version")) + "</b>",
          "<span class=why>" + html_escape(text_of(refused, "why")) + "</span>"};
}

// The six cells follow the column order of the "Swap history" table, so a change to one needs the
// same change in the other. A swap without `at` gets a blank first cell.
std::vector<std::string> swap_row(const nlohmann::json& swap) {
  const auto at = count_of(swap, "at");
  return {at ? utc_minute_text(*at) : std::string(), swap_versions_text(swap), swap_result_chip(swap),
          seconds_cell(swap, "pause_secs"), seconds_cell(swap, "swap_secs"),
          detail_operator_releases_page::live_cell(swap)};
}

// Draws the panels top to bottom from references into the `update_status` answer, then asks each
// tenant for its health. The query is ignored.
std::string operator_releases_page(const OperatorCtx& ctx, const nlohmann::json&) {
  namespace d = detail_operator_releases_page;
  std::string out = main_head(
      "Releases & updates",
      "The engine running, the release channel, what is staged, and every swap: new starts pause for seconds, the new "
      "daemon adopts what runs, and a release that is not healthy is undone: the previous engine starts again.",
      "<a href=\"/operator/updates\">Update mode &amp; Update now</a>");
  auto answer = ctx.call("update_status", Json::object());
  // The heading is already in `out`, so a failed call still gives a titled page with its link,
  // followed by the error text.
  if (!answer) return out + err_paragraph(op_error_text(answer.error()));
  const Json& status = *answer;
  // `last` is null when there has been no swap, and later panels branch on that. It points into
  // `answer`, as `status` does, so `answer` has to live until the page is done.
  const Json& last = d::present_object(status, "last");
  const Json* next = member(status, "next");
  const auto last_at = count_of(last, "at");
  out += kpi_row({{"Running", html_escape(text_of(status, "running")),
                   flag_of(status, "paused") ? "new starts are paused for a swap" : "the engine answering now", true},
                  {"Next", next && next->is_string() ? html_escape(as_text(*next)) : std::string("none"),
                   "the staged release the supervisor swaps in next", false},
                  {"Last swap", last.is_object() ? html_escape(text_of(last, "to")) : std::string("none yet"),
                   last_at ? html_escape(format_ago(*last_at, ctx.now)) : std::string(), false}});

  // The subscription is read with `present_object` because its absence has its own row, "no
  // channel".
  const Json& channel = object_of(status, "channel");
  const Json& subscription = d::present_object(channel, "subscription");
  const Json& seen = object_of(channel, "seen");
  std::vector<KvRow> rows;
  if (subscription.is_object()) {
    rows.push_back({"Subscribed to", fmt::format("<code>{}</code> <span class=dim>read with {}'s forge token</span>",
                                                 html_escape(text_of(subscription, "repo")),
                                                 html_escape(text_of(subscription, "tenant")))});
    const Json* pin = member(subscription, "pin");
    rows.push_back({"Takes", pin && pin->is_string() ? fmt::format("{} alone", html_escape(as_text(*pin)))
                                                     : std::string("every newer release")});
  } else {
    rows.push_back({"Subscribed to", "<span class=dim>no channel: releases are staged by hand</span>"});
  }
  // A `looked_at` of 0 counts as no look at all, which avoids printing an age measured from time
  // zero.
  if (const auto looked = count_of(seen, "looked_at"); looked && *looked > 0)
    rows.push_back({"Last look", "looked " + html_escape(format_ago(*looked, ctx.now))});
  if (const Json* e = member(seen, "error"); e && e->is_string())
    rows.push_back({"Could not look", "<span class=why>" + html_escape(as_text(*e)) + "</span>"});
  if (const Json* st = member(seen, "staged"); st && st->is_string())
    rows.push_back({"Last staged from it", html_escape(as_text(*st))});
  out += panel_head("The channel") + kv_table(rows);

  std::vector<LedgerRow> table;
  for (const Json& s : list_of(status, "staged")) table.push_back(staged_release_row(s, status));
  out += panel_head("Staged releases") + ledger_table("Releases staged on this host",
                                                      {{"Version", "", false, false}, {"Checked", "c-v", false, false}},
                                                      table, "Nothing is staged.");
  // The staged rows are already rendered into `out`, so the same vector is emptied and reused;
  // without this they would show up again below.
  table.clear();
  for (const Json& r : list_of(status, "refused")) table.push_back(refused_release_row(r));
  // The two lists differ in shape: refused entries are objects carrying their own reason, while
  // rejected ones are bare version strings that all get the same fixed reason. Entries that are
  // not strings are skipped.
  for (const Json& r : list_of(status, "rejected"))
    if (r.is_string())
      table.push_back({"<b>" + html_escape(as_text(r)) + "</b>",
                       "<span class=why>it was not healthy after its swap: rejected, never offered again</span>"});
  out += panel_head("Refused and rejected") +
         ledger_table("Releases never offered again, and why", {{"Version", "", false, false}, {"Why", "", false, false}},
                      table, "No release was refused or rejected.");

  out += panel_head("The last swap");
  if (last.is_object()) {
    // Assigning replaces the channel's rows, which are already rendered. The timing rows that
    // follow are added just for numeric values, so a missing timing leaves no row instead of a
    // dash.
    rows = {{"Release", swap_versions_text(last)},
            {"When", last_at ? fmt::format("{} <span class=dim>{}</span>", utc_minute_text(*last_at),
                                           html_escape(format_ago(*last_at, ctx.now)))
                             : std::string()},
            {"Result", swap_result_chip(last)}};
    if (const Json* p = member(last, "pause_secs"); p && p->is_number())
      rows.push_back({"Pause", fmt::format("new starts paused {:.1f} s", p->get<double>())});
    if (const Json* s = member(last, "swap_secs"); s && s->is_number())
      rows.push_back({"Swap", fmt::format("{:.1f} s from the pause to the new daemon healthy", s->get<double>())});
    if (const Json* l = member(last, "landed_to_live_secs"); l && l->is_number())
      rows.push_back({"Merged to live", d::live_cell(last)});
    out += kv_table(rows);
  } else {
    out += "<div class=ledger><p class=empty>No swap yet on this install.</p></div>";
  }

  std::vector<LedgerRow> pauses, adoptions;
  for (const std::string& tenant : ctx.tenants) {
    auto health = ctx.call("health", Json{{"tenant", tenant}});
    // A tenant whose health call fails is left out of both tables, and the rest of the page is
    // still drawn.
    if (!health) continue;
    const std::string name = "<b>" + html_escape(tenant) + "</b>";
    if (const Json& pause = d::present_object(*health, "pause"); pause.is_object())
      pauses.push_back({name, fmt::format("{} for {} {}", flag_of(pause, "paused") ? "new starts paused" : "a release is staged",
                                          html_escape(format_secs_short(count_of(pause, "for_secs").value_or(0))),
                                          flag_of(pause, "quiet") ? "<span class=dim>quiet: it may be stopped now</span>"
                                                                  : "<span class=dim>checks run on, to be adopted</span>")});
    if (const Json& adoption = d::present_object(*health, "adoption"); adoption.is_object()) {
      const auto adopted = list_of(adoption, "adopted");
      uint64_t cancelled = 0;
      // Each flag adds 0 or 1. Cancelled checks stay in the adopted total too: three entries with
      // one flagged read "3 checks adopted, 1 cancelled and re-run".
      for (const Json& a : adopted) cancelled += flag_of(a, "cancelled");
      std::string notes;
      for (const Json& n : list_of(adoption, "notes"))
        if (n.is_string()) notes += "<li>" + html_escape(as_text(n)) + "</li>";
      adoptions.push_back({name,
                           fmt::format("{} check{} adopted, {} cancelled and re-run <span class=dim>by {}</span>",
                                       adopted.size(), adopted.size() == 1 ? "" : "s", cancelled,
                                       html_escape(text_of(adoption, "engine"))),
                           notes.empty() ? std::string() : "<ul class=ticks>" + notes + "</ul>"});
    }
  }
  // This panel is left out when no tenant reports a pause, so its empty-table text is blank. The
  // adoption panel is drawn either way and needs a real one.
  if (!pauses.empty())
    out += panel_head("Paused now") + ledger_table("Each tenant's loop paused for a swap",
                                                   {{"Tenant", "", false, false}, {"Pause", "", false, false}}, pauses, "");
  out += panel_head("Adoption") +
         ledger_table("What each tenant's new daemon adopted from the one it replaced",
                      {{"Tenant", "", false, false}, {"Adopted", "", false, false}, {"Notes", "", false, false}}, adoptions,
                      "Nothing was adopted: no check was running at the last swap.");
  table.clear();
  // Rows keep the order of the answer's `swaps`; nothing here sorts them, so the caption's "latest
  // first" rests on that order.
  for (const Json& s : list_of(status, "swaps")) table.push_back(swap_row(s));
  out += panel_head("Swap history") +
         ledger_table("Every swap on this install, latest first",
                      {{"When", "", false, false}, {"Release", "", false, false}, {"Result", "c-v", false, false},
                       {"Pause", "", true, false}, {"Swap", "", true, false}, {"Merged to live", "", true, false}},
                      table, "No swap yet on this install.");
  // Escaping matters even for these fixed strings: placeholders such as <tenant> would otherwise
  // be parsed as HTML tags and vanish from the shown command.
  const auto code = [](std::string_view line) { return "<code>" + html_escape(line) + "</code>"; };
  out += panel_head("Controls") +
         "<p class=dim>This page reads and changes nothing. Run these on the daemon's host, as its operator.</p>" +
         kv_table({{"Subscribe to a release channel",
                    code("halvorix call update_channel --tenant <tenant> --repo <owner/name>")},
                   {"Take one version alone",
                    code("halvorix call update_channel --tenant <tenant> --repo <owner/name> --pin <version>")},
                   {"Stage a release binary by hand", code("halvorix call update_stage --binary <path>")}});
  return out;
}

}  // namespace halvorix::ui
