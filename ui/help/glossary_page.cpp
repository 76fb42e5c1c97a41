/*
 * Keeps a fixed table of terms and draws it as a single ledger table inside the page shell. The
 * terms pass from the table through `glossary_terms` to `glossary_rows`, which turns each one into
 * HTML cells, and `glossary_page` adds the heading and the column titles. The wording is plain
 * text in the table and is escaped only when the rows are built. `ctx` is handed on to the shell
 * and does not affect the terms.
 */
#include "ui/help/glossary_page.hpp"

#include <array>

#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_glossary_page {

// Each entry is filled by position as older term, standard term, meaning. Swapping the first two
// still compiles but puts them in the wrong columns. The size is written out, so adding a term
// means raising it: too many entries do not compile, while too few leave blank rows at the end.
// Write the texts as plain text, with backticks around code and no HTML.
constexpr std::array<GlossaryTerm, 21> kTerms{{
    {"merge train, train", "merge queue",
     "The line of approved PRs waiting to merge into a target branch. PRs are tested together in batches before they "
     "merge. API: `wait.on = \"train\"`."},
    {"car", "a PR in the merge queue", "One PR's place in the merge queue. API: `wait.position` of `wait.of`."},
    {"move", "pull request (PR), or change",
     "A branch headed for a target branch: a PR, or a pushed branch that has none yet. API: the `move` and `moves` "
     "operations."},
    {"land, landed", "merge, merged",
     "The PR's commits are on the target branch. API: the state `landed`, the `on.landed` steps."},
    {"judge, judging, judgement", "run checks, checks running, check run",
     "Running a PR's checks on the commit it would merge as. API: the state `judging`."},
    {"verdict", "check result",
     "Whether a commit's checks passed (green) or failed (red), with the evidence. API: the `verdicts` operation."},
    {"unit, prefix", "batch",
     "The PRs from the front of the merge queue up to one PR, merged together into one commit and tested once. API: "
     "`wait.unit` is that commit."},
    {"bisect", "bisect",
     "When a batch fails, smaller batches and each suspect PR on its own are tested at once to find the PR that fails."},
    {"ejected", "removed from the merge queue",
     "A PR whose failure only it causes leaves the queue, is tested on its own, and rejoins once it passes."},
    {"rung, ladder, failure ladder", "escalation step, escalation",
     "Who gets a failing check or a conflict next: an agent's attempts first, then a person. API: `ladders`, `rung`."},
    {"appeal", "sent back for a fix", "A failing PR becomes a work item for an agent or its author, with everything a fix needs."},
    {"sealed paths", "protected paths", "Files an agent may not weaken (tests, golden files); only a person may loosen them."},
    {"input key", "cache key",
     "What a check's stored result is reused by: the tree, the inputs the check declares and the environment it runs in."},
    {"spill", "overflow", "Work that goes to extra machines (elastic or cloud runners) when the usual ones are busy."},
    {"moot", "superseded", "A newer push replaced this run, so it is stopped. API: the waste class `superseded`."},
    {"tip", "latest commit", "The newest commit on the target branch."},
    {"target", "target branch (base branch)", "The branch a PR merges into."},
    {"red, green", "failed, passed", "A check that failed, or passed."},
    {"infra red", "infrastructure failure",
     "A failure of the machine, not the code (a lost runner, a full disk). It is not a check result; the check runs "
     "again by itself."},
    {"standing", "already failing on the target branch", "A failure the target branch has too, so the PR is not blamed for it."},
    {"branch file", "CI config file", "The checks for PRs into one branch: `.ci/<branch>.yaml`."},
}};

}  // namespace detail_glossary_page

// A view of the table, not a copy. The table has static storage, so the span stays valid for the
// whole run.
std::span<const GlossaryTerm> glossary_terms() { return detail_glossary_page::kTerms; }

// Escaping must come first, since the other order would also escape the tags added for code. In
// `.ci/<branch>.yaml` the angle brackets become entities and the backticks then turn the whole
// name into code.
std::string glossary_meaning_html(std::string_view text) { return code_spans(html_escape(text)); }

// Cells come out as standard term, older term, meaning, which is not the field order of
// `GlossaryTerm`. They must match the column titles in `glossary_page`. The rows keep the order of
// `terms`, so the order on the page is that of the table.
std::vector<std::vector<std::string>> glossary_rows(std::span<const GlossaryTerm> terms) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& t : terms)
    rows.push_back({"<b>" + html_escape(t.standard) + "</b>", html_escape(t.older),
                    "<span class=wrap-ok>" + glossary_meaning_html(t.meaning) + "</span>"});
  return rows;
}

// The last argument of `ledger_table` is the text for a table without rows. It is left blank
// because the table of terms is a constant that has entries.
std::string glossary_page(const PageCtx& ctx) {
  const std::string body =
      main_head("Glossary",
                "Halvorix uses the industry's words: merge queue, pull request, merged, check result, batch. An older "
                "term may still be in an API name or an old log; this is what it means.",
                "") +
      ledger_table("Terms",
                   {{"Standard term", "", false, false}, {"Older term", "", false, false}, {"What it means", "", false, false}},
                   glossary_rows(glossary_terms()), "");
  // No refresh is passed, as the terms are fixed when the program is built and reloading would
  // show the same ones.
  return project_page_shell(ctx, NavId::glossary, "Glossary", std::nullopt, body);
}

}  // namespace halvorix::ui
