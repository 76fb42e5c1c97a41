/*
 * Renders the autofix page and takes in the feedback posted from it. A post that names a signature
 * is passed on first, and only then is the report fetched, so the page is built from a report
 * asked for after the feedback. The report's three lists feed both the sums in the figure row and
 * the three tables. Each failure becomes one row with its own forms, which post back to the same
 * address. If the report fails, the page shows that error alone; if the feedback fails, its error
 * stands above the normal page.
 */
#include "ui/autofix/autofix_page.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/shell.hpp"
#include "ui/widgets/forms.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_autofix_page {

// Matched against the start of a failure's note to choose the status chip in the "not_yet" table,
// so it has to stay in step with the wording of those notes.
constexpr std::string_view kNotByUs = "not fixable by Halvorix";

// Reads a count that is not there as 0, so sums and cells need no check of their own.
uint64_t count_or_zero(const Json& v, std::string_view key) { return count_of(v, key).value_or(0); }

// The minutes a failure wasted: `minutes_wasted`, else `minutes_lost`.
uint64_t wasted(const Json& f) {
  // A recorded 0 counts as an answer: with `minutes_wasted` 0 and `minutes_lost` 30 the result is
  // 0, and only a missing `minutes_wasted` falls back to 30.
  if (auto w = count_of(f, "minutes_wasted")) return *w;
  return count_or_zero(f, "minutes_lost");
}

// A count shown on a toggle only when above 0.
std::optional<uint64_t> badge(uint64_t n) { return n ? std::optional<uint64_t>(n) : std::nullopt; }

// Builds two separate forms, since "Wrong" first opens a note field while "Correct" has nothing to
// fill in. Each carries the signature in a hidden field, which is how the post tells which row it
// came from.
std::string feedback_widget(const Json& failure) {
  const std::string sig = html_escape(text_of(failure, "signature"));
  const Json& feedback = object_of(failure, "feedback");
  // The verdict already given, "right" or "wrong"; it decides which of the two toggles is drawn as
  // on.
  const std::string_view mine = text_of(feedback, "mine");
  std::string out = "<div class=\"f-toggles\"><form method=\"post\" action=\"/autofix\">";
  out += fmt::format("<input type=\"hidden\" name=\"signature\" value=\"{}\">", sig);
  out += toggle_button("verdict", "right", "✓", "Correct", "ok", mine == "right", badge(count_or_zero(feedback, "right")));
  out += "</form>";
  const std::string summary = fmt::format(
      "<span class=\"f-toggle no{}\" title=\"Wrong\"><span class=\"f-icon\" aria-hidden=\"true\">✗</span><span "
      "class=\"sr\">Wrong</span>{}</span>",
      mine == "wrong" ? " f-on" : "", count_badge(badge(count_or_zero(feedback, "wrong"))));
  const std::string note = fmt::format(
      "<form class=\"f-note\" method=\"post\" action=\"/autofix\"><input type=\"hidden\" name=\"signature\" "
      "value=\"{}\"><input type=\"hidden\" name=\"verdict\" value=\"wrong\"><input class=\"f-control\" type=\"text\" "
      "name=\"note\" placeholder=\"What was wrong? (optional)\" aria-label=\"What was wrong (optional)\"><button "
      "class=\"btn f-button\">Send</button></form>",
      sig);
  out += disclosure("f-wrong", summary, note);
  out += "</div>";
  return out;
}

// The texts of one table. `list` is the key of its rows in the report, and `sixth` heads the
// column whose content differs from section to section.
struct Section {
  std::string_view head, label, list, sixth, empty;
};

}  // namespace detail_autofix_page

// The cells follow the column order set in autofix_page, so the two have to change together.
// `status` goes in as finished HTML, so the caller escapes whatever it puts there.
LedgerRow autofix_failure_row(const nlohmann::json& failure, std::string status) {
  namespace d = detail_autofix_page;
  std::string cell = fmt::format("<code>{}</code><span class=why>{}</span>", html_escape(text_of(failure, "signature")),
                                 html_escape(text_of(failure, "label")));
  // The report names its sample list `sample`; `samples` is read as well.
  std::span<const Json> samples = list_of(failure, "samples");
  if (samples.empty()) samples = list_of(failure, "sample");
  // Only the first sample is shown; one that is not a string leaves an empty box.
  if (!samples.empty())
    cell += disclosure("f-sample", "Sample",
                       "<pre class=\"log\">" + html_escape(samples.front().is_string() ? as_text(samples.front()) : "") +
                           "</pre>");
  std::string minutes = "<span";
  // The tooltip that splits up the lost minutes needs `minutes_wasted`; without it the span opened
  // above is closed with no title.
  if (count_of(failure, "minutes_wasted"))
    minutes += fmt::format(" title=\"{} min lost: {} caught (real bugs), {} still open, {} wasted\"",
                           d::count_or_zero(failure, "minutes_lost"), d::count_or_zero(failure, "minutes_caught"),
                           d::count_or_zero(failure, "minutes_open"), d::wasted(failure));
  minutes += fmt::format(">{}</span>", d::wasted(failure));
  if (const uint64_t avoidable = d::count_or_zero(failure, "minutes_avoidable"))
    minutes += fmt::format("<span class=why>{} avoidable once a fixer exists</span>", avoidable);
  return {std::move(cell),
          std::to_string(d::count_or_zero(failure, "occurrences")),
          std::to_string(d::count_or_zero(failure, "changes")),
          std::move(minutes),
          std::to_string(d::count_or_zero(failure, "minutes_caught")),
          std::move(status),
          d::feedback_widget(failure)};
}

std::string autofix_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_autofix_page;
  std::string message;
  const std::string_view signature = text_of(fields, "signature");
  // A post without a signature sends nothing, and the page renders as for a plain visit.
  if (post && !signature.empty()) {
    const std::string_view verdict = text_of(fields, "verdict");
    Json args{{"signature", signature}, {"verdict", verdict}};
    // A note of nothing but blanks is left out of the call instead of being sent empty.
    if (const std::string_view note = ui_trim_text(text_of(fields, "note")); !note.empty()) args["note"] = note;
    auto answer = ctx.call("fix_feedback", args);
    // The operation gets the verdict as posted, but the message calls everything other than
    // "right" wrong.
    message = answer ? fmt::format("<p class=ok>{} marked {}.</p>", html_escape(signature),
                                   verdict == "right" ? "correct" : "wrong")
                     : err_paragraph(op_error_text(answer.error()));
  }
  auto report = ctx.call("autofix", Json::object());
  if (!report)
    return project_page_shell(ctx, NavId::autofix, "Autofix", std::nullopt, err_paragraph(op_error_text(report.error())));
  std::string body =
      main_head("Autofix", "Failures that repeat, the last 30 days: fixed for you, fixable, and not yet.", "");
  body += message;
  // Wasted and caught minutes run over all three lists, while saved minutes come from `could_fix`
  // alone, the list whose fixes can still be turned on.
  uint64_t wasted = 0, caught = 0, saved = 0;
  for (const char* list : {"fixed", "could_fix", "not_yet"})
    for (const Json& f : list_of(*report, list)) wasted += d::wasted(f), caught += d::count_or_zero(f, "minutes_caught");
  for (const Json& f : list_of(*report, "could_fix")) saved += d::count_or_zero(f, "minutes_saved");
  body += kpi_row({{"Autofix", flag_of(*report, "autofix") ? "on" : "off",
                    flag_of(*report, "strict") ? "strict" : "a fix is proposed, never forced", true},
                   {"Minutes wasted", std::to_string(wasted), fmt::format("{} more caught real bugs: not waste", caught), false},
                   {"Fixed for you", std::to_string(list_of(*report, "fixed").size()), "kinds of failure", false},
                   {"Would have saved", std::to_string(saved), "minutes, with the fixes below on", false}});
  const d::Section sections[] = {
      {"Fixed for you", "Failures fixed for you", "fixed", "Status", "Nothing has needed fixing, or autofix has not run."},
      {"Could fix", "Failures that could be fixed", "could_fix", "Turn on", "Nothing to turn on."},
      {"Not fixable yet", "Failures not fixable yet", "not_yet", "Status", "Nothing is waiting on us."},
  };
  for (const d::Section& s : sections) {
    const std::vector<LedgerColumn> cols{{"Failure", "", false, false},      {"Times", "", true, false},
                                         {"PRs", "", true, false},           {"Minutes wasted", "", true, false},
                                         {"Bugs caught (min)", "", true, false}, {std::string(s.sixth), "", false, true},
                                         {"Correct?", "", false, true}};
    std::vector<LedgerRow> rows;
    for (const Json& f : list_of(*report, s.list)) {
      std::string status;
      // In the last section the note decides: one that starts with kNotByUs asks for the author,
      // and any other, an empty one included, counts as on the roadmap.
      if (s.list == "fixed") status = chip_html("green", "fixed");
      else if (s.list == "could_fix")
        status = fmt::format("<code>{}</code><span class=why>saves {} min</span>", html_escape(text_of(f, "turn_on")),
                             d::count_or_zero(f, "minutes_saved"));
      else status = text_of(f, "note").starts_with(d::kNotByUs) ? chip_html("run", "needs the author")
                                                                : chip_html("wait", "on the roadmap");
      rows.push_back(autofix_failure_row(f, std::move(status)));
    }
    body += panel_head(s.head) + ledger_table(s.label, cols, rows, s.empty);
  }
  return project_page_shell(ctx, NavId::autofix, "Autofix", std::nullopt, body);
}

}  // namespace halvorix::ui
