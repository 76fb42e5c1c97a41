/*
 * Renders the brain page from a single answer of the `brain` operation. brain_page makes the call
 * and chooses between an error, the answer's own note and the full body, which brain_body joins
 * from panels in a fixed order. Each panel reads its part of the same answer and lays out rows,
 * many of them built by the public row and cell functions further down. Missing values turn into
 * zeros, dashes or short texts on the way, so a partly filled answer still gives a page. The
 * current time is handed down as `now`, so the ages on one page are measured from the same moment.
 */
#include "ui/brain/brain_page.hpp"

#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_brain_page {

constexpr std::string_view kLead = kBrainLead;

// A number from any JSON number; none for anything else.
std::optional<double> number(const Json* value) {
  // Takes a null pointer, so the result of member() can be passed straight in. A numeric string
  // such as "0.5" is not a number here and gives none.
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}
// Used where a missing figure may read as 0. Where that would mislead, as with a model's skill,
// callers use number() and print a dash.
double number_or_zero(const Json& object, std::string_view key) { return number(member(object, key)).value_or(0.0); }
uint64_t count_or_zero(const Json& object, std::string_view key) { return count_of(object, key).value_or(0); }
// One static value for the whole run, so that member_or_null has something lasting to refer to; a
// reference to a local value would dangle.
const Json& null_json() {
  static const Json value;
  return value;
}
// The result refers into `object` when the member exists, so it must not outlive it. The null
// given otherwise is what lets mean_loss_text print a dash.
const Json& member_or_null(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? *m : null_json();
}

// Each text is escaped but `between` goes in as it is, which is why it can be markup such as a
// line break. Entries that are not strings are skipped and leave no gap between separators.
std::string escaped_texts(std::span<const Json> list, std::string_view between) {
  std::vector<std::string> parts;
  for (const auto& t : list)
    if (t.is_string()) parts.push_back(html_escape(as_text(t)));
  return core::joined(parts, between);
}

std::string replayed_live(uint64_t replayed, uint64_t live) { return fmt::format("{} replayed · {} live", replayed, live); }

// The mere presence of `rebuild` switches both the value and the small text of the last figure.
// The other three are filled either way.
std::string figure_row(uint64_t now, const Json& answer) {
  const bool rebuilding = present(answer, "rebuild");
  return kpi_row({
      {"Placement champion", html_escape(text_of(answer, "champion")), "its predictions place every check", true},
      {"Models", std::to_string(list_of(answer, "models").size()), "every one predicts every decision", false},
      {"Learned through", html_escape(learned_through_text(member_or_null(answer, "watermark"), now)),
       html_escape(text_of(answer, "state")), false},
      {"Rebuild", rebuilding ? "replaying" : "none",
       rebuilding ? html_escape(text_in(answer, "rebuild", "state")) : std::string("the state is the facts'"), false},
  });
}

// The result is markup, so each text taken from the pin is escaped on its own before it goes in.
std::string pin_row_value(const Json& pin, uint64_t now) {
  return fmt::format("{} the baseline decides <b>{}</b> in {}: {} <span class=dim>({}, {})</span>",
                     chip_html("wait", "pinned"), html_escape(text_of(pin, "question")),
                     html_escape(text_of(pin, "tenant")), html_escape(text_of(pin, "why")),
                     html_escape(text_of(pin, "who")), html_escape(format_ago(count_or_zero(pin, "at"), now)));
}

// Without pins the result is empty and the whole panel, heading included, disappears from the
// page.
std::string kill_switch(uint64_t now, const Json& answer) {
  const auto pins = list_of(answer, "pins");
  if (pins.empty()) return {};
  std::vector<KvRow> rows;
  for (const auto& pin : pins) rows.push_back({"Pinned", pin_row_value(pin, now)});
  return panel_head("Kill switch") + kv_table(rows);
}

// Reaches a decision type's entry through `questions`. The panels that use it loop over
// kDecisionTypes, so their rows follow that list's order and a type outside it is not shown.
const Json& question(const Json& answer, std::string_view type) { return object_of(object_of(answer, "questions"), type); }

// The seven headings have to match, in order, the cells that decision_type_rows returns.
std::string decision_types(uint64_t now, const Json& answer) {
  return panel_head("Decision types") +
         ledger_table("Each decision type's champion and why",
                      {{"Decision type", "", false, false},
                       {"Evidence", "", false, true},
                       {"Champion", "", false, false},
                       {"Why", "", false, false},
                       {"Units", "", true, false},
                       {"Placebo (A/A)", "", false, true},
                       {"Repo champions", "", false, true}},
                      decision_type_rows(kDecisionTypes, object_of(answer, "questions"), now), "No decision types.");
}

// Takes a fraction, not a percentage, and prints the sign for gains too: 0.123 gives "+12%" and
// -0.05 gives "-5%".
std::string percent_signed(double fraction) { return fmt::format("{:+.0f}%", fraction * 100.0); }

// An empty verdict is worded as "not enough data". That text and any other not named here get the
// neutral "run" kind, so a new verdict still shows, without a colour of its own.
std::string verdict_chip(std::string_view verdict) {
  const std::string_view text = verdict.empty() ? std::string_view("not enough data") : verdict;
  const std::string_view kind = text == "no better" ? "wait" : text == "works" ? "green" : text == "worse" ? "red" : "run";
  return chip_html(kind, text);
}

// One row for each pair of decision type and model found under `versus_baseline`. The unnamed
// parameter is the current time, which the panels all take so that brain_body can call them alike;
// no age is shown here.
std::string models_work(uint64_t, const Json& answer) {
  std::vector<LedgerRow> rows;
  for (std::string_view type : kDecisionTypes)
    for (const auto& [name, v] : object_of(question(answer, type), "versus_baseline").items()) {
      // Kept optional so that a missing skill prints a dash; "+0%" would claim that the model was
      // measured and came out equal to the baseline.
      const auto skill = number(member(v, "skill"));
      const Json* ci = member(v, "ci");
      std::string range = "—";
      // A range needs exactly two ends: [-0.02, 0.15] prints "-2% to +15%", and any other shape
      // keeps the dash. An end that is not a number reads as 0.
      if (ci && ci->is_array() && ci->size() == 2)
        range = fmt::format("{} to {}", percent_signed(number(&(*ci)[0]).value_or(0.0)),
                            percent_signed(number(&(*ci)[1]).value_or(0.0)));
      rows.push_back({"<b>" + html_escape(type) + "</b>", html_escape(name), std::to_string(count_or_zero(v, "units")),
                      skill ? percent_signed(*skill) : std::string("—"), range, verdict_chip(text_of(v, "verdict"))});
    }
  // With nothing to compare, the panel is dropped together with its explanation, so the table's
  // text for no rows can stay blank.
  if (rows.empty()) return {};
  return panel_head("Does each model work?") +
         "<p class=dim>Each model against the baseline (today's rules) on the same decisions: skill is how much less "
         "it errs; the range is how sure that is.</p>" +
         ledger_table("Each model against the baseline, by decision type",
                      {{"Decision type", "", false, false},
                       {"Model", "", false, false},
                       {"Units", "", true, false},
                       {"Skill", "", true, false},
                       {"Range (95%)", "", true, true},
                       {"Verdict", "", false, false}},
                      rows, "");
}

// Lists the challengers under each type's `tenant` entry; the entries under `repos` are not read
// here.
std::string challengers(uint64_t, const Json& answer) {
  std::vector<LedgerRow> rows;
  for (std::string_view type : kDecisionTypes)
    for (const auto& c : list_of(object_of(question(answer, type), "tenant"), "challengers")) {
      // Both figures are logarithms, so the gap between them is a factor: "ln 2.0 of 3.0" is short
      // of the bar by a factor of e, about 2.7, not by a third.
      std::string bar = fmt::format("ln {:.1f} of {:.1f}", number_or_zero(c, "log_e"), number_or_zero(c, "log_threshold"));
      if (present(c, "screened")) bar += "; screened on replay, confirming live";
      // The challenger's own loss comes first and the champion's second; either one prints a dash
      // when it is missing.
      rows.push_back({html_escape(type) + " · " + html_escape(text_of(c, "model")), bar,
                      std::to_string(count_or_zero(c, "units")), std::to_string(count_or_zero(c, "runs")),
                      mean_loss_text(member_or_null(c, "mean_loss")) + " against " +
                          mean_loss_text(member_or_null(c, "mean_loss_champion")),
                      replayed_live(count_or_zero(c, "replayed"), count_or_zero(c, "live"))});
    }
  return panel_head("Challengers") +
         ledger_table("Each challenger against its champion since the last swap",
                      {{"Decision type · model", "", false, false},
                       {"e-detector / bar", "", false, false},
                       {"PRs", "", true, false},
                       {"Runs", "", true, true},
                       {"Mean loss", "", false, false},
                       {"Evidence", "", false, true}},
                      rows, "No challenger has predicted a scored decision yet.");
}

// Puts one row per policy first and the placements as they really happened last, so each estimate
// can be held against that row.
std::string placement_policies(uint64_t, const Json& answer) {
  const Json& place = question(answer, "place");
  std::vector<LedgerRow> rows;
  for (const auto& [name, p] : object_of(place, "policies").items()) rows.push_back(policy_row(name, p));
  const Json& logged = object_of(place, "logged");
  // The "as placed" row needs at least one logged decision. Without this test a row of zeros would
  // keep the table from showing its text for no placements.
  if (present(place, "logged") && count_or_zero(logged, "decisions") > 0)
    rows.push_back({"<i>as placed</i>", dollars3_text(member_or_null(logged, "snips")),
                    dollars3_text(member_or_null(logged, "dr")), "—",
                    fmt::format("{} ({} in the slice)", count_or_zero(logged, "decisions"), count_or_zero(logged, "slice"))});
  return panel_head("Placement policies") +
         ledger_table("What each model's own picks would cost a placement, measured off-policy on the evaluation slice",
                      {{"Policy", "", false, false},
                       {"SNIPS", "", false, false},
                       {"Doubly robust", "", false, false},
                       {"Effective n", "", true, true},
                       {"Its pick acted", "", false, true}},
                      rows, "No placement with a recorded propensity has ended yet.");
}

// One row per decision type and model. Calibration and interval coverage are each optional, so a
// model that has only one of them gets a dash for the other.
std::string scores(uint64_t, const Json& answer) {
  std::vector<LedgerRow> rows;
  for (std::string_view type : kDecisionTypes)
    for (const auto& [name, m] : object_of(question(answer, type), "models").items()) {
      // Stopped runs are counted apart, with a loss of their own; at 0 the cell is a dash, because
      // there is no loss to quote.
      const uint64_t censored = count_or_zero(m, "censored");
      std::string chances = "—";
      if (present(m, "calibration")) {
        const Json& c = object_of(m, "calibration");
        // The Brier score splits into reliability minus resolution plus uncertainty: 0.010 - 0.050
        // + 0.250 = 0.210. Lower reliability and higher resolution are better. The four numbers
        // are printed as received and not recomputed, so small rounding differences can show.
        chances = fmt::format("Brier {:.3f} = rel {:.3f} − res {:.3f} + unc {:.3f}", number_or_zero(c, "brier"),
                              number_or_zero(c, "reliability"), number_or_zero(c, "resolution"),
                              number_or_zero(c, "uncertainty"));
      }
      std::string held = "—";
      if (present(m, "distribution")) {
        const Json& d = object_of(m, "distribution");
        // Coverage is a fraction of outcomes that fell inside the interval: 0.48 and 0.83 print
        // "50%: 48% · 80%: 83%". Well calibrated intervals land close to their nominal 50 and 80.
        held = fmt::format("50%: {:.0f}% · 80%: {:.0f}%", number_or_zero(d, "coverage50") * 100.0,
                           number_or_zero(d, "coverage80") * 100.0);
      }
      rows.push_back({html_escape(type) + " · " + html_escape(name), mean_loss_text(member_or_null(m, "mean_loss")),
                      fmt::format("{} · {} fell back", count_or_zero(m, "units"), count_or_zero(m, "fallback")),
                      mean_loss_text(member_or_null(m, "quantile_score")),
                      censored > 0 ? fmt::format("{} at {}", censored, mean_loss_text(member_or_null(m, "censored_loss")))
                                   : std::string("—"),
                      chances, held, mean_loss_text(member_or_null(m, "ln_err"))});
    }
  return panel_head("Scores and calibration") +
         ledger_table("Every model's proper score per decision type, with its calibration",
                      {{"Decision type · model", "", false, false},
                       {"Mean loss", "", false, false},
                       {"Units", "", false, true},
                       {"Quantile score", "", true, true},
                       {"Stopped runs", "", false, true},
                       {"Chances", "", false, false},
                       {"Intervals held", "", false, false},
                       {"|ln| error (shown only)", "", true, true}},
                      rows, "Nothing scored yet.");
}

// model_row gets the whole `questions` object as well, because the replayed and live counts of a
// model are stored there by decision type and not in the model's own entry.
std::string models(uint64_t now, const Json& answer) {
  std::vector<LedgerRow> rows;
  const Json& questions = object_of(answer, "questions");
  for (const auto& m : list_of(answer, "models")) rows.push_back(model_row(m, questions, now));
  return panel_head("Models") + ledger_table("Every model",
                                             {{"Model", "", false, false},
                                              {"Predicts", "", false, true},
                                              {"Champion of", "", false, false},
                                              {"Health", "", false, false},
                                              {"Learned through", "", false, true},
                                              {"Predict p99", "", true, true},
                                              {"Evidence", "", false, false}},
                                             rows, "No models.");
}

// Writes one heading and table per card. The panel heading stays even when no model has a card.
std::string model_cards(uint64_t, const Json& answer) {
  std::string out = panel_head("Model cards");
  for (const auto& m : list_of(answer, "models")) {
    if (!present(m, "card")) continue;
    const Json& card = object_of(m, "card");
    // Both lists hold finished markup, escaped piece by piece in the functions that build them, so
    // they are joined below without escaping again.
    std::vector<std::string> data, score;
    for (const auto& d : list_of(card, "data")) data.push_back(card_data_line(d));
    for (const auto& [type, s] : object_of(m, "scores").items()) score.push_back(card_score_entry(type, s));
    out += fmt::format("<h3 class=card-model>{} {}</h3>", html_escape(text_of(m, "name")), count_or_zero(m, "semver"));
    out += kv_table({{"Question", html_escape(text_of(card, "question"))},
                     {"Intended use", html_escape(text_of(card, "intended"))},
                     {"Data used, live coverage over the last week", core::joined(data, "<br>")},
                     {"Known limits", escaped_texts(list_of(card, "limits"), "<br>")},
                     {"Tuned on", html_escape(text_of(card, "tuned_on"))},
                     {"Score", score.empty() ? std::string("not scored on any decision type yet") : core::joined(score, "; ")}});
  }
  return out;
}

// The rows keep the order of the answer; nothing is sorted here.
std::string swaps(uint64_t now, const Json& answer) {
  std::vector<LedgerRow> rows;
  for (const auto& s : list_of(answer, "swaps")) rows.push_back(brain_swap_row(s, now));
  return panel_head("Swaps") + ledger_table("Every champion change and its evidence",
                                            {{"When", "", false, false},
                                             {"Decision type", "", false, false},
                                             {"Swap", "", false, false},
                                             {"Reason", "", false, true},
                                             {"Evidence", "", false, false}},
                                            rows, "No swaps yet: the baseline holds every seat.");
}

// Weeks also appear in the order received, one row each, whatever the number of deciders.
std::string weeks(uint64_t, const Json& answer) {
  std::vector<LedgerRow> rows;
  for (const auto& w : list_of(answer, "weeks")) rows.push_back(week_row(w));
  return panel_head("Who placed the checks") +
         ledger_table("Placements by who decided and why, by week",
                      {{"Week", "", false, false}, {"Decided by", "", false, false}}, rows, "No placements yet.");
}

}  // namespace detail_brain_page

// Null and every other value that is not a number give a dash, so member_or_null can feed it
// directly. 0.4187 prints "0.419". Despite the name it also formats quantile scores, log errors
// and effective sample sizes.
std::string mean_loss_text(const nlohmann::json& value) {
  if (!value.is_number()) return "—";
  return fmt::format("{:.3f}", value.get<double>());
}

std::string dollars3_text(const nlohmann::json& value) { return estimate_dollars(value); }

// Expects the object that holds the time under `at`, not the time itself; an object without it
// gives "nothing yet".
std::string learned_through_text(const nlohmann::json& value, uint64_t now) {
  const auto at = count_of(value, "at");
  if (!at) return "nothing yet";
  return format_ago(*at, now);
}

// Builds a short summary and an optional detail that opens below it. The summary stays plain text
// until it is escaped at the end, while the detail is markup whose texts are escaped as they are
// added, so it must not be escaped again.
std::string champion_why_cell(const nlohmann::json& seat, uint64_t now) {
  namespace d = detail_brain_page;
  std::string summary, detail;
  const Json* evidence = member(seat, "evidence");
  if (evidence && evidence->is_object()) {
    // Copied into a string so that a missing phase can be replaced; the summary then starts "won
    // on evidence".
    std::string phase(text_of(*evidence, "phase"));
    if (phase.empty()) phase = "evidence";
    summary = fmt::format("won on {}, {}", phase, format_ago(d::count_or_zero(seat, "since"), now));
    detail = fmt::format("{}; mean loss {} against {}", e_detector_text(*evidence),
                         mean_loss_text(d::member_or_null(*evidence, "mean_loss_to")),
                         mean_loss_text(d::member_or_null(*evidence, "mean_loss_from")));
  } else {
    summary = "nothing has beaten it yet";
  }
  // Divergence is independent of the evidence: a seat that nothing has beaten can still have a
  // detail to open. The separator is needed only when evidence has already filled the text.
  if (const Json* diverged = member(seat, "diverged"); diverged && diverged->is_string()) {
    if (!detail.empty()) detail += "; ";
    detail += html_escape(as_text(*diverged));
  }
  // With no detail the summary is returned as plain text, since a fold with nothing inside would
  // invite a useless click.
  if (detail.empty()) return html_escape(summary);
  return fmt::format("<details><summary>{}</summary><span class=why>{}</span></details>", html_escape(summary), detail);
}

// Returns finished markup with the phase already escaped. The "≥" is fixed text and nothing is
// compared here, so it suits evidence of a swap that happened; challengers() words its own bar
// with "of".
std::string e_detector_text(const nlohmann::json& evidence) {
  namespace d = detail_brain_page;
  return fmt::format("e-detector ln {:.1f} ≥ {:.1f} ({}) over {} PRs, {} runs ({})", d::number_or_zero(evidence, "log_e"),
                     d::number_or_zero(evidence, "log_threshold"), html_escape(text_of(evidence, "phase")),
                     d::count_or_zero(evidence, "units"), d::count_or_zero(evidence, "runs"),
                     d::replayed_live(d::count_or_zero(evidence, "replayed"), d::count_or_zero(evidence, "live")));
}

// Reads, for example, "2 alarms over 140 PR pairs (0.31 a pair-year)"; the bracket is left out
// when there is no yearly rate.
std::string placebo_text(const nlohmann::json& seat) {
  namespace d = detail_brain_page;
  // A dash keeps "no placebo run reported" apart from "0 alarms", which would read as a test that
  // was passed.
  if (!present(seat, "placebo")) return "—";
  const Json& p = object_of(seat, "placebo");
  std::string rate;
  if (auto per = d::number(member(p, "per_pair_year"))) rate = fmt::format(" ({:.2f} a pair-year)", *per);
  return fmt::format("{} alarms over {} PR pairs{}", d::count_or_zero(p, "alarms"), d::count_or_zero(p, "pair_units"), rate);
}

std::string repo_champion_entry(std::string_view repo, const nlohmann::json& entry) {
  return html_escape(repo) + ": " + html_escape(text_of(entry, "champion"));
}

// Gives one row for each requested type even when `questions` says nothing about it, so the
// table's length depends on `types` alone.
std::vector<std::vector<std::string>> decision_type_rows(std::span<const std::string_view> types,
                                                         const nlohmann::json& questions, uint64_t now) {
  namespace d = detail_brain_page;
  std::vector<std::vector<std::string>> rows;
  for (std::string_view type : types) {
    const Json& q = object_of(questions, type);
    const std::string kind = html_escape(text_of(q, "kind"));
    const std::string_view unit = text_of(q, "unit");
    std::string evidence = kind;
    // The unit "move" is shown as "PR"; other units keep their own name, and without a unit only
    // the kind is printed.
    if (unit == "move") evidence = kind + " · per PR";
    else if (!unit.empty()) evidence = kind + " · per " + html_escape(unit);
    const std::string_view champion = text_of(q, "champion");
    std::vector<std::string> repos;
    for (const auto& [repo, entry] : object_of(q, "repos").items()) repos.push_back(repo_champion_entry(repo, entry));
    // The reason and the placebo figures come from the `tenant` seat, while the champion's name,
    // units and runs are read from the question itself.
    const Json& seat = d::member_or_null(q, "tenant");
    // The baseline gets the "wait" kind, so a seat won by a model stands out in green. Runs and
    // stopped runs appear only in the tooltip over the units.
    rows.push_back({"<b>" + html_escape(type) + "</b>", evidence, chip_html(champion == "baseline" ? "wait" : "green", champion),
                    champion_why_cell(seat, now),
                    fmt::format("<span title=\"{} runs, {} stopped\">{}</span>", d::count_or_zero(q, "runs"),
                                d::count_or_zero(q, "censored"), d::count_or_zero(q, "units")),
                    html_escape(placebo_text(seat)), repos.empty() ? std::string("—") : core::joined(repos, "; ")});
  }
  return rows;
}

// The five cells follow the headings in swaps(). A swap that names a repo adds it to the type, as
// in "place in R"; without one the type stands alone.
std::vector<std::string> brain_swap_row(const nlohmann::json& swap, uint64_t now) {
  namespace d = detail_brain_page;
  std::string type = html_escape(text_of(swap, "question"));
  if (const Json* repo = member(swap, "repo"); repo && repo->is_string()) type += " in " + html_escape(as_text(*repo));
  return {html_escape(format_ago(d::count_or_zero(swap, "at"), now)), type,
          html_escape(text_of(swap, "from")) + " → " + html_escape(text_of(swap, "to")),
          html_escape(text_of(swap, "reason")), e_detector_text(d::member_or_null(swap, "evidence"))};
}

// The effective sample size under `ess` passes through mean_loss_text only for its three decimals
// and its dash; it is not a loss.
std::vector<std::string> policy_row(std::string_view name, const nlohmann::json& policy) {
  namespace d = detail_brain_page;
  return {html_escape(name), dollars3_text(d::member_or_null(policy, "snips")),
          dollars3_text(d::member_or_null(policy, "dr")), mean_loss_text(d::member_or_null(policy, "ess")),
          fmt::format("{} of {} ({} in the slice)", d::count_or_zero(policy, "matched"),
                      d::count_or_zero(policy, "decisions"), d::count_or_zero(policy, "slice"))};
}

std::vector<std::string> model_row(const nlohmann::json& model, const nlohmann::json& questions, uint64_t now) {
  namespace d = detail_brain_page;
  const std::string_view name = text_of(model, "name");
  const std::string_view health = text_of(model, "health");
  uint64_t replayed = 0, live = 0;
  // Adds up a model's evidence over the decision types: 40 replayed for one type and 25 for
  // another show as "65 replayed". A type the model has no entry for adds nothing.
  for (std::string_view type : kDecisionTypes) {
    const Json& entry = object_of(object_of(object_of(questions, type), "models"), name);
    replayed += d::count_or_zero(entry, "replayed");
    live += d::count_or_zero(entry, "live");
  }
  const std::string champion_of = d::escaped_texts(list_of(model, "champion_of"), ", ");
  const auto p99 = count_of(model, "p99_micros");
  // The cells follow the headings in models(). Any health other than "ok" or "broken" gets the
  // "wait" kind.
  return {fmt::format("<b>{}</b> {}", html_escape(name), d::count_or_zero(model, "semver")),
          d::escaped_texts(list_of(model, "answers"), ", "), champion_of.empty() ? std::string("—") : champion_of,
          chip_html(health == "ok" ? "green" : health == "broken" ? "red" : "wait", health),
          html_escape(learned_through_text(d::member_or_null(model, "learned_through"), now)),
          p99 ? fmt::format("{} µs", *p99) : std::string("—"), d::replayed_live(replayed, live)};
}

std::string card_data_line(const nlohmann::json& data) {
  namespace d = detail_brain_page;
  std::string chip;
  // The limits are inclusive and tested on the exact fraction, not on the rounded text: 0.9 is
  // green and 0.5 is "wait", while 0.897 prints "90%" and is still "wait". Without a coverage
  // figure the chip says that there were no facts, which differs from a coverage of 0%.
  if (auto coverage = d::number(member(data, "coverage")))
    chip = chip_html(*coverage >= 0.9 ? "green" : *coverage >= 0.5 ? "wait" : "red",
                     fmt::format("{:.0f}% of {}", *coverage * 100.0, d::count_or_zero(data, "facts")));
  else
    chip = chip_html("wait", "no facts this week");
  return fmt::format("{}.{} {} <span class=dim>({})</span>", html_escape(text_of(data, "kind")),
                     html_escape(text_of(data, "field")), chip, html_escape(text_of(data, "why")));
}

// Escapes the type itself, so model_cards can join the entries as they are.
std::string card_score_entry(std::string_view type, const nlohmann::json& score) {
  namespace d = detail_brain_page;
  return fmt::format("{}: {} over {} ({} fell back)", html_escape(type), mean_loss_text(d::member_or_null(score, "mean_loss")),
                     d::count_or_zero(score, "units"), d::count_or_zero(score, "fallback"));
}

// Joins the deciders of a week into a single cell, so the table keeps two columns however many
// deciders there are.
std::vector<std::string> week_row(const nlohmann::json& week) {
  std::vector<std::string> by;
  for (const auto& [who, count] : object_of(week, "decided_by").items()) by.push_back(decided_by_entry(who, count));
  return {"week of " + html_escape(text_of(week, "week")), core::joined(by, " · ")};
}

// A value that cannot be read as a count prints as 0, so the decider still appears.
std::string decided_by_entry(std::string_view who, const nlohmann::json& count) {
  return fmt::format("{} {}", html_escape(who), as_count(count).value_or(0));
}

// The order of these calls is the order on the page. kill_switch and models_work may add nothing,
// so a later panel cannot count on a heading before it.
std::string brain_body(uint64_t now, const nlohmann::json& answer) {
  namespace d = detail_brain_page;
  std::string out = d::figure_row(now, answer);
  out += d::kill_switch(now, answer);
  out += d::decision_types(now, answer);
  out += d::models_work(now, answer);
  out += d::challengers(now, answer);
  out += d::placement_policies(now, answer);
  out += d::scores(now, answer);
  out += d::models(now, answer);
  out += d::model_cards(now, answer);
  out += d::swaps(now, answer);
  out += d::weeks(now, answer);
  return out;
}

std::string brain_page(const PageCtx& ctx) {
  auto answer = ctx.call("brain", Json::object());
  if (!answer) return project_page_shell(ctx, NavId::brain, "Brain", std::nullopt, err_paragraph(op_error_text(answer.error())));
  std::string body = main_head("Brain", detail_brain_page::kLead, "");
  // An array of models, even an empty one, marks an answer that can be rendered in full. Any other
  // answer shows its `note` in the error paragraph below the page heading, whereas a failed call
  // returns earlier without that heading.
  const Json* models = member(*answer, "models");
  if (models && models->is_array()) body += brain_body(ctx.now, *answer);
  else body += err_paragraph(text_of(*answer, "note"));
  return project_page_shell(ctx, NavId::brain, "Brain", 10, body);
}

}  // namespace halvorix::ui
