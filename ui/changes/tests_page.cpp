/*
 * Builds the tests page from the verdicts, flakes and moves calls. A posted lift runs first, so
 * the flakes read after it can show its effect. The verdicts are then put newest first, an order
 * that failing_now_rows and pr_failed_tests rely on to tell the present state and the last
 * failure. One Knowledge value steers the lead, the figures, the tab counts and the content, so
 * that missing data is not shown as zero failures. The flakes have their own error path, so either
 * source can fail while the other is still shown.
 */
#include "ui/changes/tests_page.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "ui/move/move_row_helpers.hpp"
#include "ui/queue/change_orders.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/list_ops.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small_lists.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace {

using nlohmann::json;

std::string str(const json& v, std::string_view key) { return std::string(text_of(v, key)); }
// A record without a time counts as 0, the earliest there is.
uint64_t at_of(const json& v) { return count_of(v, "at").value_or(0); }
std::string plural(uint64_t n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }
// The results that make failing_now_rows keep a failing check even when it names no test.
bool target_red(std::string_view result) { return result == "standing" || result == "blocked by target"; }
std::string code(std::string_view text) { return "<code>" + html_escape(text) + "</code>"; }
// Finished markup, so it must not pass through html_escape again.
const std::string kNotKnown = "<span class=dim>Not known</span>";

}  // namespace

// Anything but an array, such as the null left by a failed call, gives an empty list. Equal times
// keep the answer's order.
std::vector<json> verdicts_newest_first(const json& verdicts) {
  std::vector<json> out;
  if (!verdicts.is_array()) return out;
  out.assign(verdicts.begin(), verdicts.end());
  std::stable_sort(out.begin(), out.end(), newest_at_order);
  return out;
}

// Needs the verdicts newest first. Each target's newest verdict alone decides which rows exist,
// one for each test of each failing check; the older ones only tell how long the failure has
// lasted and what broke it. Targets come out in the order they are first met.
std::vector<FailingNowRow> failing_now_rows(const std::vector<json>& verdicts) {
  std::vector<std::pair<std::string, std::string>> targets;
  for (const auto& v : verdicts) {
    std::pair<std::string, std::string> key{str(v, "repo"), str(v, "to")};
    if (std::find(targets.begin(), targets.end(), key) == targets.end()) targets.push_back(std::move(key));
  }
  std::vector<FailingNowRow> rows;
  for (const auto& [repo, to] : targets) {
    std::vector<const json*> t;
    for (const auto& v : verdicts)
      if (text_of(v, "repo") == repo && text_of(v, "to") == to) t.push_back(&v);
    // There is always a first entry, because the target's key was taken from one of these
    // verdicts. If that newest verdict has no failing list, the target gets no rows, whatever the
    // older ones say.
    const json* failing = member(*t[0], "failing");
    if (!failing || !failing->is_array()) continue;
    for (const auto& entry : *failing) {
      const std::string check = str(entry, "check");
      std::vector<std::optional<std::string>> tests;
      const json* target = member(entry, "target");
      if (target)
        for (std::string_view name : collect_json_strs(*target)) tests.emplace_back(std::string(name));
      // A check that names no target test still gets one row, without a test name, when its result
      // puts the failure on the target; with another result it is passed over.
      if (tests.empty()) {
        if (!target_red(text_of(entry, "result"))) continue;
        tests.emplace_back(std::nullopt);
      }
      for (const auto& test : tests) {
        const std::optional<std::string_view> named = test ? std::optional<std::string_view>(*test) : std::nullopt;
        // Counts how many verdicts in a row, from the newest back, still have this failure. A
        // verdict without a failing list ends the count just as a non-matching one does: failures
        // at 300 and 100 with none at 200 give a run of 1.
        size_t run = 0;
        while (run < t.size()) {
          const json* f = member(*t[run], "failing");
          if (!f || !f->is_array()) break;
          bool any = false;
          for (const auto& e : *f) any = any || failing_row_matches(e, check, named);
          if (!any) break;
          ++run;
        }
        // The verdict the row came from counts even if failing_row_matches rejects it; with a run
        // of 0 the index run - 1 below would fall outside the list.
        run = std::max<size_t>(run, 1);
        // The time is that of the oldest verdict in the run. With verdicts at 300, 200 and 100 and
        // failures at 300 and 200, it is 200 and exact; if the one at 100 fails too, it is 100 and
        // only a lower bound, as the failure may have begun before the verdicts read.
        FailingNowRow row{repo, to, check, test, std::nullopt, at_of(*t[run - 1]), run == t.size()};
        // A culprit text of "lint broke at abc" gives "abc" for the check lint. Only verdicts
        // within the run are searched, so an earlier breakage that has since ended is not blamed,
        // and the newest match wins.
        const std::string prefix = check + " broke at ";
        for (size_t i = 0; i < run; ++i) {
          const json* c = member(*t[i], "culprit");
          if (c && c->is_string() && c->get_ref<const std::string&>().starts_with(prefix)) {
            row.broken_by = c->get<std::string>().substr(prefix.size());
            break;
          }
        }
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

// Counts rows and not distinct tests, so a test that fails in two checks of one target counts
// twice. Groups keep the order of their first rows.
std::vector<TargetGroup> target_groups(const std::vector<FailingNowRow>& rows) {
  std::vector<TargetGroup> out;
  for (const auto& r : rows) {
    auto it = std::find_if(out.begin(), out.end(), [&](const TargetGroup& g) { return g.repo == r.repo && g.to == r.to; });
    if (it == out.end()) out.push_back(TargetGroup{r.repo, r.to, 1});
    else ++it->rows;
  }
  return out;
}

// Passes the failures of all targets but asks about one only. The first line is taken without a
// check, so broken_target_lines must return at least one for the target.
std::string target_sentence(const TargetGroup& group, const std::vector<FailingNowRow>& rows) {
  const BrokenTarget target{group.repo, group.to, group.rows};
  std::vector<TargetFailure> failures;
  for (const auto& r : rows) failures.push_back({r.repo, r.to, r.check, r.test});
  return broken_target_lines(std::span(&target, 1), failures).front();
}

// The number of verdicts read is used only in the text for an empty table, to say how far the
// claim reaches.
std::string failing_now_table(const std::vector<FailingNowRow>& rows, uint64_t read, const PageCtx& ctx) {
  const std::vector<LedgerColumn> cols{
      {"Test", "", false, false}, {"Target", "", false, false}, {"Check", "", false, false},
      {"Since", "", false, true}, {"Broken by", "", false, true}};
  std::vector<LedgerRow> out;
  for (const auto& r : rows) {
    const std::string ago = html_escape(format_ago(r.since, ctx.now));
    out.push_back(LedgerRow{
        r.test ? code(*r.test) : "<span class=dim>Its log names no test</span>",
        "<b>" + html_escape(r.to) + "</b> <span class=dim>" + html_escape(r.repo) + "</span>", code(r.check),
        r.since_is_lower_bound ? "at least " + ago + " <span class=dim>(the oldest result read)</span>" : ago,
        r.broken_by ? html_escape(*r.broken_by)
                    : "<span class=dim>Not known: no merge was found to have broken it</span>"});
  }
  return ledger_table("Tests each target fails now", cols, out,
                      fmt::format("No target fails a test now, by the newest of the last {}.",
                                  plural(read, "check result")));
}

// Tallies the tests listed under "own", by name alone, so the same name in two repos shares one
// entry. The count is of verdicts, not PRs: a test that fails in three verdicts of one branch has
// count 3 and a single PR.
std::vector<PrFailedTest> pr_failed_tests(const std::vector<json>& verdicts) {
  std::map<std::string, PrFailedTest> tally;
  for (const auto& v : verdicts) {
    std::pair<std::string, std::string> pr{str(v, "repo"), str(v, "from")};
    const uint64_t at = at_of(v);
    std::set<std::string> seen;
    const json* failing = member(v, "failing");
    if (!failing || !failing->is_array()) continue;
    for (const auto& entry : *failing) {
      const json* own = member(entry, "own");
      if (!own) continue;
      for (std::string_view own_name : collect_json_strs(*own)) {
        const std::string name(own_name);
        // A verdict counts a test once, even when several of its checks name it.
        if (!seen.insert(name).second) continue;
        // The time is set only when the name is first met, which makes it the latest failure
        // because the verdicts come newest first.
        auto [it, added] = tally.try_emplace(name, PrFailedTest{name, {}, 0, at});
        ++it->second.count;
        if (std::find(it->second.prs.begin(), it->second.prs.end(), pr) == it->second.prs.end())
          it->second.prs.push_back(pr);
      }
    }
  }
  // The map yields the names in alphabetical order, and the stable sort keeps that order for
  // entries that frequent_failures_order ranks as equal.
  std::vector<PrFailedTest> out;
  for (auto& [name, t] : tally) out.push_back(std::move(t));
  std::stable_sort(out.begin(), out.end(), [](const PrFailedTest& a, const PrFailedTest& b) {
    return frequent_failures_order({a.count, a.last}, {b.count, b.last});
  });
  return out;
}

// Labels the link with the PR number when the moves have one for the branch, and otherwise with
// the branch name, so a failed moves call still leaves a working label. The search ends at the
// first matching move even if it has no number.
std::string pr_link(const json& moves, std::string_view repo, std::string_view from) {
  std::string label = html_escape(from);
  if (moves.is_array())
    for (const auto& m : moves) {
      if (text_of(m, "repo") != repo || text_of(m, "from") != from) continue;
      if (auto n = count_of(m, "change")) label = fmt::format("#{}", *n);
      break;
    }
  return "<a href=\"" + move_link(repo, from) + "\">" + label + "</a>";
}

std::string pr_failed_table(const std::vector<PrFailedTest>& tests, uint64_t read, const json& moves,
                            const PageCtx& ctx) {
  const std::vector<LedgerColumn> cols{{"Test", "", false, false},
                                       {"Check results", "", true, false},
                                       {"PRs", "", false, true},
                                       {"Last", "", false, true}};
  std::vector<LedgerRow> out;
  for (const auto& t : tests) {
    std::vector<std::string> links;
    // At most five PRs are linked: seven give five links and "and 2 more".
    for (size_t i = 0; i < t.prs.size() && i < 5; ++i) links.push_back(pr_link(moves, t.prs[i].first, t.prs[i].second));
    std::string prs = fmt::format("{}", fmt::join(links, ", "));
    if (t.prs.size() > 5) prs += fmt::format(" <span class=dim>and {} more</span>", t.prs.size() - 5);
    out.push_back(LedgerRow{code(t.name), std::to_string(t.count), prs, html_escape(format_ago(t.last, ctx.now))});
  }
  return ledger_table("Tests that failed on PRs, the most frequent first", cols, out,
                      fmt::format("No test failed on a PR in the last {}.", plural(read, "check result")));
}

// Copies the entries out of the pointers, so the list does not depend on the flakes answer staying
// alive.
std::vector<json> flaky_entries(const json& flakes) {
  std::vector<json> out;
  for (const json* e : flaky_or_quarantined(flakes)) out.push_back(*e);
  return out;
}

namespace {

// The first `n` bytes of a text, or the whole text when its n-th byte does
// not end a character.
std::string_view head_prefix(std::string_view head, size_t n) {
  if (head.size() <= n) return head;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut just before it would split
  // that character.
  if ((static_cast<unsigned char>(head[n]) & 0xC0) == 0x80) return head;
  return head.substr(0, n);
}

// Finds the PR by the head the test last tripped at. A head that is not among the verdicts read,
// for instance because it is older than them, is shown as a short code instead.
std::string tripped_place(const json& last, const json& verdicts, const json& moves) {
  const std::string_view head = text_of(last, "head");
  if (head.empty()) return kNotKnown;
  if (verdicts.is_array())
    for (const auto& v : verdicts)
      if (text_of(v, "head") == head) return pr_link(moves, text_of(v, "repo"), text_of(v, "from"));
  return "<span class=dim>PR not known (at " + code(head_prefix(head, 10)) + ")</span>";
}

}  // namespace

// The form sends back the fields lift_quarantine reads, do and test, and also the tab, so the
// answer opens on the flaky list. The button appears only on a quarantined test for a viewer who
// may lift it; lift_quarantine tests the role again, since a post need not come from this button.
std::vector<std::string> flaky_test_row(const json& record, const json& verdicts, const json& moves, const PageCtx& ctx,
                                        bool can_lift) {
  const bool quarantined = flag_of(record, "quarantined");
  const json& last = object_of(record, "last");
  const std::string test = str(record, "test");
  return {code(test), chip_html("wait", quarantined ? "quarantined" : "flaky"),
          fmt::format("{} of {} <span class=dim>suite failures passed alone</span>",
                      count_of(record, "flakes").value_or(0), count_of(record, "failures").value_or(0)),
          tripped_place(last, verdicts, moves) + " <span class=dim>" +
              html_escape(format_ago(count_of(last, "at").value_or(0), ctx.now)) + "</span>",
          quarantined && can_lift
              ? "<form class=form method=post action=/tests><input type=hidden name=tab value=flaky><input "
                "type=hidden name=test value=\"" +
                    html_escape(test) + "\"><button class=btn name=do value=lift>Lift</button></form>"
              : ""};
}

std::string flaky_table(const std::vector<json>& entries, const json& verdicts, const json& moves, const PageCtx& ctx,
                        bool is_maintainer) {
  const std::vector<LedgerColumn> cols{{"Test", "", false, false},
                                       {"State", "c-v", false, false},
                                       {"Passed alone", "", true, false},
                                       {"Last tripped", "", false, true},
                                       {"", "", false, true}};
  std::vector<LedgerRow> out;
  for (const auto& e : entries) out.push_back(flaky_test_row(e, verdicts, moves, ctx, is_maintainer));
  return ledger_table("Flaky tests, how often each passed alone, and their quarantine", cols, out,
                      "No test has flaked: none failed in its suite and then passed alone.");
}

// Returns a notice for the page, or an empty text when there was nothing to do. A request that is
// not a post changes nothing, even with do=lift in its fields.
std::string lift_quarantine(const PageCtx& ctx, const json& fields, bool post, bool is_maintainer) {
  if (!post || text_of(fields, "do") != "lift") return "";
  if (!is_maintainer) return "<p class=err>" + html_escape("A quarantine is lifted by a Maintainer.") + "</p>";
  const std::string test = str(fields, "test");
  auto answer = ctx.call("unquarantine", json{{"test", test}});
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  return "<p class=ok>" + html_escape(test) + " is no longer quarantined.</p>";
}

namespace {

// What the verdicts can tell: none were read, at least one has a failing field, or there are some
// but none has it. A failed call also ends as no_results, so the code below tests for the error
// first.
enum class Knowledge { no_results, known, not_named };

std::string kpi_count_text(bool ok, size_t count) {
  if (!ok) return kNotKnown;
  return count == 0 ? "None" : std::to_string(count);
}

// The default tab links to plain /tests; the others add their key as the tab field.
std::string tests_tab_link(std::string_view chosen, std::string_view key, std::string_view label, std::string count) {
  const bool on = chosen == key;
  return fmt::format("<a class=\"car{}\" href=\"{}\"{}>{} <span class=dim>{}</span></a>", on ? " front" : "",
                     key == "now" ? std::string("/tests") : fmt::format("/tests?tab={}", key),
                     on ? " aria-current=page" : "", label, count);
}

}  // namespace

std::string tests_page(const PageCtx& ctx, const json& fields, bool post) {
  const bool maintainer = role_level(ctx.scopes) == 2;
  // Must stay ahead of the flakes call, or the page would still list a test just lifted as
  // quarantined.
  const std::string notice = lift_quarantine(ctx, fields, post, maintainer);
  std::string tab(text_of(fields, "tab"));
  // An unknown or missing tab falls back to the first one.
  if (tab != "flaky" && tab != "prs") tab = "now";

  auto verdicts = ctx.call("verdicts", json{{"limit", 200}});
  auto flakes = ctx.call("flakes", json::object());
  auto moves_answer = ctx.call("moves", json::object());
  // A failed moves call is not reported; links then show branch names in place of PR numbers.
  const json moves = moves_answer ? *moves_answer : json();
  const json verdicts_json = verdicts ? *verdicts : json();
  const std::vector<json> list = verdicts_newest_first(verdicts_json);
  const uint64_t read = verdicts_json.is_array() ? verdicts_json.size() : 0;
  Knowledge knowledge = Knowledge::no_results;
  if (!list.empty()) {
    knowledge = Knowledge::not_named;
    for (const auto& v : list)
      if (present(v, "failing")) knowledge = Knowledge::known;
  }
  std::vector<FailingNowRow> rows;
  std::vector<TargetGroup> groups;
  std::vector<PrFailedTest> prs;
  // Otherwise the three lists stay empty, which means not known and must not be shown as a count
  // of 0.
  if (knowledge == Knowledge::known) {
    rows = failing_now_rows(list);
    groups = target_groups(rows);
    prs = pr_failed_tests(list);
  }
  const std::vector<json> flaky = flakes ? flaky_entries(*flakes) : std::vector<json>{};
  const size_t quarantined =
      std::count_if(flaky.begin(), flaky.end(), [](const json& e) { return flag_of(e, "quarantined"); });
  // Escaped once here, because the lead and the content both put it into markup as it stands.
  const std::string verdicts_error = verdicts ? "" : html_escape(op_error_text(verdicts.error()));

  std::string lead;
  if (!verdicts) lead = "The check results could not be read: " + verdicts_error + ".";
  else if (knowledge == Knowledge::not_named)
    lead = "This Halvorix does not name the failing tests in its check results, so which tests fail is not known "
           "here. Each PR's page has its checks' logs.";
  else if (knowledge == Knowledge::no_results) lead = "No check results yet, so no test is known to fail.";
  else if (!groups.empty()) {
    std::vector<std::string> sentences;
    for (const auto& g : groups) sentences.push_back(target_sentence(g, rows));
    lead = fmt::format("{}. A PR into a red target waits until the target is fixed.", fmt::join(sentences, "; "));
  } else lead = "No target fails a test now, by the newest check results into each.";

  // Gives the count only when it rests on named tests. The error is tested before no_results, so a
  // failed call reads "Not known" and not "No results yet".
  auto verdict_figure = [&](std::string known_value) {
    if (!verdicts || knowledge == Knowledge::not_named) return kNotKnown;
    if (knowledge == Knowledge::no_results) return std::string("<span class=dim>No results yet</span>");
    return known_value;
  };
  const std::vector<Kpi> figures{
      {"Failing on a target now", verdict_figure(std::to_string(rows.size())),
       groups.empty() ? "by the newest check results into each target"
                      : "on " + plural(groups.size(), "target"),
       true},
      {"Flaky", kpi_count_text(bool(flakes), flaky.size()), "failed in the suite, passed alone", false},
      {"Quarantined", kpi_count_text(bool(flakes), quarantined), "kept from gating, never hidden", false},
      {"Failed on PRs", verdict_figure(prs.empty() ? "None" : std::to_string(prs.size())),
       "in the last " + plural(read, "check result"), false},
  };
  // Without this the tab counts show a question mark, since the lists are empty for lack of data.
  const bool verdict_counts = verdicts && knowledge == Knowledge::known;
  const std::string tabs =
      "<div class=ledger><div class=cars>" +
      tests_tab_link(tab, "now", "Failing on a target now", verdict_counts ? std::to_string(rows.size()) : "?") +
      tests_tab_link(tab, "flaky", "Flaky", flakes ? std::to_string(flaky.size()) : "?") +
      tests_tab_link(tab, "prs", "Failed on PRs", verdict_counts ? std::to_string(prs.size()) : "?") +
      "</div></div><div class=spacer></div>";

  std::string content;
  // The flaky tab depends on the flakes call alone, so it is settled before any test of the
  // verdicts; the other two tabs share the error and empty texts that follow.
  if (tab == "flaky") {
    if (!flakes) content = "<p class=err>" + html_escape(op_error_text(flakes.error())) + "</p>";
    else
      content = flaky_table(flaky, verdicts_json, moves, ctx, maintainer) +
                "<p class=dim>Runs that passed are not counted per test, so a rate over all runs is not known; the "
                "figure is of the suite failures each had.</p>";
  } else if (!verdicts) content = "<p class=err>" + verdicts_error + "</p>";
  else if (knowledge == Knowledge::not_named)
    content = "<div class=ledger><p class=empty>Not known: this Halvorix does not name the failing tests in its check "
              "results. Each PR's page has its checks' logs.</p></div>";
  else if (knowledge == Knowledge::no_results) content = "<div class=ledger><p class=empty>No check results yet.</p></div>";
  else content = tab == "now" ? failing_now_table(rows, read, ctx) : pr_failed_table(prs, read, moves, ctx);

  const std::string body = main_head("Tests", lead, "") + notice + kpi_row(figures) + tabs + content;
  // Asks for no timed refresh, where the changes page passes one of 30.
  return project_page_shell(ctx, NavId::tests, "Tests", std::nullopt, body);
}

}  // namespace halvorix::ui
