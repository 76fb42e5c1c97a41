/*
 * Turns parts of the cost answer into ledger tables. Each table function picks its list, narrows,
 * merges or sorts it where needed, makes one row of HTML cells per entry and passes the rows with
 * their headings to ledger_table, which also gets the sentence for an empty table. Rows hold
 * finished text, so ordering and cutting are done on the entries beforehand. Cells are matched to
 * headings by position alone: a change in a row's cells needs the same change in the headings.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/core.h>

#include "ui/cost/cost_page.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_cost_tables {

// kind is the key found in the answer, and the rest is text for the reader. waste_kind_label uses
// label, while waste_kind_explained uses long_label and why.
struct WasteKind {
  std::string_view kind, label, long_label, why;
};
// The size is written out: one entry too many does not compile, while one too few leaves a blank
// entry at the end. A kind not listed still shows, under its raw key.
constexpr std::array<WasteKind, 14> kKinds{{
    {"idle", "Billed idle", "Billed, not used",
     "A provider's minimum charge past what the job ran, and a machine running with no job on it until it shut down."},
    {"infra", "Machine failure", "Machine failure", "The machine failed, not the code."},
    {"flake", "Flaky re-run", "Flaky re-run", "A re-run of a test known to be flaky."},
    {"rejudge", "Re-check for a release", "Checked again for a Halvorix release",
     "Checked again only because Halvorix changed, on a commit already checked."},
    {"storage", "Disk storage", "Disk storage", "A machine's disks, billed while it runs and while it is kept stopped."},
    {"address", "Public address", "Public address", "A machine's public IPv4 address, billed by the hour while it runs."},
    {"transfer", "Data transfer", "Data transfer", "Data its machines sent, billed by the provider."},
    {"cancelled", "Cancelled", "Cancelled", "Stopped with nothing replacing it."},
    {"duplicate", "Already checked", "Already checked", "The same inputs had already been checked."},
    {"wrong_red", "Not the PR's failure", "Failure not caused by the PR", "A failing result the PR did not cause."},
    {"superseded", "Superseded", "Replaced by a newer push", "A newer push made the run unnecessary."},
    {"over_scoped", "Not needed", "Not needed", "What the PR changed says this check was not needed."},
    {"speculative", "Checked ahead", "Checked ahead, not used",
     "A PR checked ahead of its turn in the merge queue; the queue changed before the result was used."},
    {"agent_failed", "Failed agent fix", "Agent fix that pushed nothing", "An agent's attempt that pushed no fix."},
}};

// Gives cell text, not a number, and writes 0 for a missing count.
std::string n(const Json& v, std::string_view key) { return std::to_string(count_of(v, key).value_or(0)); }
std::string money(const Json& v, std::string_view key) {
  return html_escape(format_usd_micros(count_of(v, key).value_or(0)));
}

// Missing counts read as zero, so a day with none of these fields is empty too. One nonzero field
// is enough to give a day its own row.
bool empty_day(const Json& d) {
  for (auto key : {"runs", "hits", "agent_attempts", "minutes", "cost"})
    if (count_of(d, key).value_or(0) != 0) return false;
  return true;
}

}  // namespace detail_cost_tables

// A usable "spend" wins even when it is 0; "spent" is read only if "spend" is absent or not a
// count. With neither, the result is empty, so a caller can tell unknown from zero.
std::optional<uint64_t> repo_spent(const nlohmann::json& entry) {
  if (const Json* v = member(entry, "spend"); v && is_count(*v)) return as_count(*v);
  return count_of(entry, "spent");
}

// The text is not escaped here, which matters for an unknown kind, since that comes back exactly
// as the answer gave it.
std::string waste_kind_label(std::string_view kind) {
  for (const auto& k : detail_cost_tables::kKinds)
    if (k.kind == kind) return std::string(k.label);
  return std::string(kind);
}

// The long label and the reason. An unknown kind has its raw key and an empty reason, so a caller
// has to cope with no explanation.
std::pair<std::string, std::string> waste_kind_explained(std::string_view kind) {
  for (const auto& k : detail_cost_tables::kKinds)
    if (k.kind == kind) return {std::string(k.long_label), std::string(k.why)};
  return {std::string(kind), {}};
}

// An unknown project gives no rows, a single project only the rows of its repos, and otherwise
// every row passes. The rows are copies, so callers may sort them without touching the answer, and
// the list may be a temporary.
std::vector<nlohmann::json> rows_in_scope(const nlohmann::json& list, const ProjectScope& scope) {
  std::vector<nlohmann::json> out;
  if (scope.is_not_found()) return out;
  for (const auto& e : items(list)) {
    if (scope.is_one() && std::find(scope.repos.begin(), scope.repos.end(), text_of(e, "repo")) == scope.repos.end())
      continue;
    out.push_back(e);
  }
  return out;
}

// The key picks the field for the name: "check" for by_check, "move" for the rest. The five cells
// follow the headings in most_costly_table.
LedgerRow most_costly_row(const nlohmann::json& e, std::string_view key) {
  namespace d = detail_cost_tables;
  return {fmt::format("{} <span class=dim>{}</span>", html_escape(text_of(e, key == "by_check" ? "check" : "move")),
                      html_escape(text_of(e, "repo"))),
          d::n(e, "runs"), d::n(e, "hits"), d::n(e, "minutes"), d::money(e, "cost")};
}

// Takes the raw text; escaping happens here, so a caller must not do it first.
void list_item_html(std::string& buffer, const nlohmann::json& value) {
  if (value.is_string()) buffer += "<li>" + html_escape(as_text(value)) + "</li>";
}

// The repo is part of the key, which keeps equal moves of two repos apart. An entry without a
// usable cost leaves an earlier one in place.
void change_costs(std::map<std::pair<std::string, std::string>, uint64_t>& costs, const nlohmann::json& entry) {
  if (const auto cost = count_of(entry, "cost"))
    costs[{std::string(text_of(entry, "repo")), std::string(text_of(entry, "move"))}] = *cost;
}

std::string most_costly_table(const nlohmann::json& answer, std::string_view key, const ProjectScope& scope) {
  const bool checks = key == "by_check";
  const Json* list = member(answer, key);
  // The answer lists them by key: the costliest first here, then by minutes.
  std::vector<Json> in_scope = rows_in_scope(list ? *list : Json(), scope);
  // Costs of 500 and 500 with 3 and 9 minutes put the 9 first. Entries equal in both keep the
  // answer's order, because the sort is stable.
  std::stable_sort(in_scope.begin(), in_scope.end(), [](const Json& a, const Json& b) {
    const uint64_t ca = count_of(a, "cost").value_or(0), cb = count_of(b, "cost").value_or(0);
    if (ca != cb) return ca > cb;
    return count_of(a, "minutes").value_or(0) > count_of(b, "minutes").value_or(0);
  });
  std::vector<LedgerRow> rows;
  for (const auto& e : in_scope) {
    if (rows.size() == 10) break;
    rows.push_back(most_costly_row(e, key));
  }
  return ledger_table(checks ? "The ten most costly checks" : "The ten most costly PRs",
                      {{checks ? "Check" : "PR", "", false, false},
                       {"Runs", "", true, false},
                       {"Reused", "", true, false},
                       {"Minutes", "", true, false},
                       {"Cost", "c-cost", true, false}},
                      rows, "Nothing here yet.");
}

// Adds up entries that would show the same place and owner, so the table has one row per visible
// label. Totals are gathered in merged first and become cells only after sorting.
std::string where_it_ran_table(const nlohmann::json& answer) {
  std::vector<WhereGroup> merged;
  for (const auto& e : list_of(answer, "by_backend")) {
    std::string place, whose;
    const Json* backend = member(e, "backend");
    std::string lower;
    // The lower-case copy serves only the prefix test below; the row shows the name as the answer
    // spells it.
    if (backend && backend->is_string())
      for (char c : as_text(*backend)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Ownership takes both tests: an entry marked "tenant" still counts as the service's own
    // compute when its backend name begins with this prefix, in upper or lower case.
    if (text_of(e, "owner") == "tenant" && !lower.starts_with("halvorix")) {
      whose = "Yours";
      if (backend && backend->is_string() && !as_text(*backend).empty())
        place = fmt::format("<b>{}</b> <span class=dim>{}</span>", html_escape(as_text(*backend)),
                            html_escape(text_of(e, "size")));
      else place = "<span class=dim>No machine recorded</span>";
    } else {
      whose = "Halvorix";
      place = fmt::format("<b>Halvorix compute</b> <span class=dim>{}</span>", html_escape(text_of(e, "size")));
    }
    // Compares the finished HTML, which includes the size: one backend in two sizes makes two
    // rows.
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const WhereGroup& r) { return r.where == place && r.whose == whose; });
    // insert returns an iterator to the new element, valid even if the vector had to grow, so the
    // sums below work for new and known groups alike.
    if (it == merged.end()) it = merged.insert(merged.end(), WhereGroup{place, whose});
    // Agent attempts count as runs here: 12 runs and 3 attempts show as 15.
    it->runs += count_of(e, "runs").value_or(0) + count_of(e, "agent_attempts").value_or(0);
    it->reused += count_of(e, "hits").value_or(0);
    it->minutes += count_of(e, "minutes").value_or(0);
    it->cost_actual += count_of(e, "cost_actual").value_or(0);
    it->cost_reference += count_of(e, "cost_reference").value_or(0);
  }
  where_group_order(merged);
  std::vector<LedgerRow> rows;
  for (const auto& g : merged) rows.push_back(where_group_row(g));
  return ledger_table("Cost by where it ran",
                      {{"Where", "", false, false},
                       {"Whose", "", false, true},
                       {"Runs", "", true, false},
                       {"Reused", "", true, false},
                       {"Minutes", "", true, false},
                       {"Charged", "", true, true},
                       {"At reference", "c-cost", true, false}},
                      rows, "Nothing ran in this window.");
}

// Shows days newest first and folds each stretch of empty days into one line. The folding relies
// on day_order having run, since only neighbours in the list are joined.
std::string cost_by_day_table(const nlohmann::json& answer) {
  namespace d = detail_cost_tables;
  std::vector<Json> days;
  for (const auto& e : list_of(answer, "by_day")) days.push_back(e);
  day_order(days);
  std::vector<LedgerRow> rows;
  // Also true for an empty list. With no rows the table shows its own sentence instead of one long
  // folded line.
  const bool all_empty = std::all_of(days.begin(), days.end(), d::empty_day);
  if (!all_empty) {
    uint64_t top = 0;
    for (const auto& e : days) top = std::max(top, count_of(e, "cost").value_or(0));
    for (size_t i = 0; i < days.size();) {
      const Json& e = days[i];
      if (!d::empty_day(e)) {
        const uint64_t cost = count_of(e, "cost").value_or(0);
        // The bar is a share of the dearest day: 30 against a top of 120 fills 25. top is 0 when
        // no day had a cost, hence the test.
        rows.push_back({html_escape(text_of(e, "day")), d::n(e, "runs"), d::n(e, "hits"), d::n(e, "minutes"),
                        bar_meter(top ? cost * 100 / top : 0, false) + " " + d::money(e, "cost")});
        ++i;
        continue;
      }
      // j ends just past the stretch. Day i is known to be empty, so j is at least i + 1 and the
      // outer loop moves on.
      size_t j = i;
      while (j < days.size() && d::empty_day(days[j])) ++j;
      // The list runs backwards in time, so a stretch that reaches its end is older than every
      // active day; one in between is a pause.
      const std::string_view reason = j == days.size() ? "no data, before the first record" : "no runs";
      const std::string text =
          j - i == 1 ? fmt::format("1 day with {} · {}", reason, text_of(days[i], "day"))
                     : fmt::format("{} days with {} · {} to {}", j - i, reason, text_of(days[j - 1], "day"),
                                   text_of(days[i], "day"));
      rows.push_back({"<span class=dim>" + html_escape(text) + "</span>", "", "", "", ""});
      i = j;
    }
  }
  return ledger_table("Cost by day",
                      {{"Day", "", false, false},
                       {"Runs", "", true, false},
                       {"Reused", "", true, false},
                       {"Minutes", "", true, false},
                       {"Cost", "c-cost", true, false}},
                      rows, "No usage in this window.");
}

std::string repo_spend_table(const nlohmann::json& answer, const ProjectScope& scope) {
  const Json* by_repo = member(object_of(answer, "saved"), "by_repo");
  std::vector<Json> repos = rows_in_scope(by_repo ? *by_repo : Json(), scope);
  // Sorted after narrowing and before the rows are made, because the amounts are plain text
  // afterwards. Every repo in scope is shown, with no limit of ten.
  spent_order(repos);
  std::vector<LedgerRow> rows;
  for (const auto& e : repos) rows.push_back(repo_spend_row(e));
  return ledger_table("Spent and saved by repo",
                      {{"Repo", "", false, false},
                       {"Runs", "", true, false},
                       {"Reused", "", true, false},
                       {"Stopped by a newer push", "", true, true},
                       {"Minutes", "", true, false},
                       {"Spent", "c-cost", true, false},
                       {"Saved", "", true, true}},
                      rows, "No usage in this window.");
}

// Reads the list at the top of the answer, not the per-point objects behind the waste chart, and
// keeps the order in which the answer gives the kinds.
std::string waste_by_kind_table(const nlohmann::json& answer) {
  std::vector<LedgerRow> rows;
  for (const auto& e : list_of(answer, "waste")) rows.push_back(waste_kind_row(e));
  return ledger_table("Waste by kind",
                      {{"Kind", "", false, false},
                       {"Runs", "", true, false},
                       {"Minutes", "", true, false},
                       {"Cost", "c-cost", true, false}},
                      rows, "No waste in this window.");
}

}  // namespace halvorix::ui
