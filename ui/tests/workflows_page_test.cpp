// The workflows page: the repos with their branch files, one file with what
// it means, the save that checks first, the import into the form.

#include <gtest/gtest.h>

#include "ui/tests/page_fixture.hpp"
#include "ui/workflows/workflows_page.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// A passing check, in the shape the page reads. The JSON library turns a list of pairs that each
// start with a string into an object, so `matrix` and `checks` are objects sorted by key. `waves`
// stays an array because its first wave has one name; with two names in both waves it would become
// an object as well.
json good_check() {
  return json{{"ok", true},
              {"to", "main"},
              {"deadline", "30m"},
              {"approve", true},
              {"matrix", {{"test", {"move", "push"}}, {"build", {"push"}}}},
              {"checks", {{"test", {{"needs", {"build", "<x>"}}, {"after", json::array()}}}}},
              {"waves", {{"build"}, {"test", "lint"}}}};
}

TEST(WorkflowsPage, ListsEachRepoWithItsFiles) {
  Canned c;
  c.answers["repos"] = json::array({{{"repo", "a/b"}}});
  // The 7 is no branch name: it gets no link and must not upset the rest of the row.
  c.answers["branch_files"] = json::array({"main", "release/1", 7});
  // A repo and no branch is still the list.
  const std::string html = workflows_page(c.ctx(), json{{"repo", "a/b"}}, false);
  EXPECT_TRUE(has(html, "<a href=\"/workflows?repo=a%2Fb&amp;from=main\">main</a> · "
                        "<a href=\"/workflows?repo=a%2Fb&amp;from=release%2F1\">release/1</a> "
                        "<a class=dim href=\"/workflows?repo=a%2Fb&amp;from=default\">new</a>"));
  // When the branch files cannot be read, the repo keeps its row with just the link for a new
  // file, and no error is shown in their place.
  c.failures["branch_files"] = "no";
  EXPECT_TRUE(has(workflows_page(c.ctx(), json::object(), false),
                  "> <a class=dim href=\"/workflows?repo=a%2Fb&amp;from=default\">new</a>"));
  // Failing the repo list comes last because it replaces the whole list with the escaped error.
  c.failures["repos"] = "no <repos>";
  EXPECT_TRUE(has(workflows_page(c.ctx(), json::object(), false), "<p class=err>no &lt;repos&gt;</p>"));
}

TEST(WorkflowsPage, AFileWithWhatItMeans) {
  Canned c;
  // The file's text contains a closing textarea tag, which would end the form field early if it
  // were not escaped.
  c.answers["branch_file"] = json{{"text", "to: main\n</textarea>"}};
  c.answers["branch_file_check"] = good_check();
  c.answers["import_workflow"] = json{{"importers", {{{"kind", "github"}, {"title", "GitHub Actions workflows"}}}}};
  std::string html = workflows_page(c.ctx({"manage"}), json{{"repo", "a/b"}, {"from", "<main>"}}, false);
  EXPECT_TRUE(has(html, "<code>.ci/&lt;main&gt;.yaml</code>"));
  EXPECT_TRUE(has(html, "Into <b>main</b> · time limit 30m · approval needed ·"));
  // Columns push then move; build first by name.
  EXPECT_TRUE(has(html, "<th scope=col>Check</th><th scope=col>push</th><th scope=col>move</th>"));
  // `build` runs on push only and has no entry under `checks`, so its move cell and the two cells
  // after it stay empty.
  EXPECT_TRUE(has(html, "<tr><td class=c-move>build</td><td class=ok>✓</td><td></td><td></td><td></td></tr>"));
  EXPECT_TRUE(has(html, "<td class=c-move>test</td><td class=ok>✓</td><td class=ok>✓</td><td>build, &lt;x&gt;</td>"));
  // An arrow separates the waves, and a comma separates the checks within one.
  EXPECT_TRUE(has(html, "Runs in waves: build → test, lint"));
  EXPECT_TRUE(has(html, "to: main\n&lt;/textarea&gt;</textarea>"));
  EXPECT_TRUE(has(html, "name=do value=save>Save</button>"));
  EXPECT_TRUE(has(html, "<option value=\"github\">GitHub Actions workflows</option>"));
  // The import form's target comes from the check's `to`. The branch asked for was "<main>", so it
  // cannot be the source of this value.
  EXPECT_TRUE(has(html, "<input name=to value=\"main\">"));
  // The operator sees the maintainer's note and no Save.
  html = workflows_page(c.ctx({"admin"}), json{{"repo", "a/b"}, {"from", "main"}}, false);
  // "admin" does not include the right to save; the button needs "manage".
  EXPECT_FALSE(has(html, "value=save"));
  EXPECT_TRUE(has(html, "Saving a CI config file is a maintainer's."));
  // A blank file is no file yet; a text that does not parse says why.
  c.answers["branch_file"] = json{{"text", " \n\n"}};
  // Blankness is decided by the text alone: the check still answers with a good result here, and
  // the page says there is no file.
  EXPECT_TRUE(has(workflows_page(c.ctx(), json{{"repo", "a/b"}, {"from", "main"}}, false), "No file yet"));
  c.answers["branch_file"] = json{{"text", "to: ["}};
  c.answers["branch_file_check"] = json{{"ok", false}, {"error", "branch file: <bad>"}};
  EXPECT_TRUE(has(workflows_page(c.ctx(), json{{"repo", "a/b"}, {"from", "main"}}, false),
                  "<p class=err>branch file: &lt;bad&gt;</p>"));
  // A refusal without an error text still needs a reason on the page, so a fixed sentence takes
  // its place.
  c.answers["branch_file_check"] = json{{"ok", false}};
  EXPECT_TRUE(has(workflows_page(c.ctx(), json{{"repo", "a/b"}, {"from", "main"}}, false),
                  "<p class=err>it does not parse</p>"));
  // Without an importer in the build, the import says so in one line.
  c.answers.erase("import_workflow");
  html = workflows_page(c.ctx(), json{{"repo", "a/b"}, {"from", "main"}}, false);
  EXPECT_EQ(count_of_text(html, "<p class=\"dim later\">"), 1u);
  // The import's input field goes away with the importer. The space after the name keeps longer
  // names from matching.
  EXPECT_FALSE(has(html, "name=gh "));
}

TEST(WorkflowsPage, SaveChecksFirstAndImportFillsTheForm) {
  Canned c;
  c.answers["branch_file"] = json{{"text", "old"}};
  c.answers["branch_file_check"] = json{{"ok", false}};
  // The same POST is sent three times below; only the canned check and save answers change between
  // them.
  const json save{{"repo", "a/b"}, {"from", "main"}, {"do", "save"}, {"text", "to: ["}};
  std::string html = workflows_page(c.ctx({"manage"}), save, true);
  EXPECT_TRUE(has(html, "<p class=err>Not saved: the file does not check.</p>"));
  // The check stands in front of the save: a text that fails it must not reach the op that writes
  // the file.
  EXPECT_FALSE(c.called("save_branch_file"));
  // The form shows the text that was posted, not the stored "old", so a refused edit is not lost.
  EXPECT_TRUE(has(html, "rows=28>to: [</textarea>"));
  c.answers["branch_file_check"] = good_check();
  c.answers["save_branch_file"] = json{{"commit", "abc"}, {"to", "<m>"}};
  html = workflows_page(c.ctx({"manage"}), save, true);
  // The op's answer is shown as compact JSON and escaped as a whole, quotes included.
  EXPECT_TRUE(has(html, "<p class=ok>Saved: {&quot;commit&quot;:&quot;abc&quot;,&quot;to&quot;:&quot;&lt;m&gt;&quot;}</p>"));
  // The check still passes at this point, so the error shown is the save op's own.
  c.failures["save_branch_file"] = "refused";
  EXPECT_TRUE(has(workflows_page(c.ctx({"manage"}), save, true), "<p class=err>refused</p>"));

  c.answers["import_workflow"] = json{{"yaml", "to: main\nchecks: {}\n"},
                                      {"unmapped", 1},
                                      {"lines", {{{"line", 3}, {"text", "uses: x"}, {"how", "NOT MAPPED"}, {"note", "n"}},
                                                 {{"text", "run: y"}, {"how", "mapped"}}}}};
  html = workflows_page(c.ctx(), json{{"repo", "a/b"}, {"from", "main"}, {"do", "import"}, {"gh", "on: push"}}, true);
  // The answer carries no count of checks, and its second line has no number; both are written as
  // JSON null.
  EXPECT_TRUE(has(html, "Imported into the form below (not saved): null checks, 1 lines not mapped."));
  // The imported text takes the place of the stored file in the form, and nothing is written until
  // the user saves.
  EXPECT_TRUE(has(html, "rows=28>to: main\nchecks: {}\n</textarea>"));
  EXPECT_TRUE(has(html, "<code>uses: x</code>"));
  EXPECT_TRUE(has(html, ">null<"));
  // The same op is also called without arguments, to list the importers for the form, so those
  // calls are passed over. In the real import, fields absent from the form are sent as empty
  // strings and `gh` travels as `text`.
  for (const auto& [op, args] : c.calls) {
    if (op == "import_workflow" && !args.empty()) {
      EXPECT_EQ(args, json({{"kind", ""}, {"text", "on: push"}, {"to", ""}, {"name", ""}}));
    }
  }
  // The third cell holds the `how` chip. A word not used above keeps its own text in the run
  // colour, and the row is built even though line, text and note are all absent.
  EXPECT_EQ(imported_line_row(json{{"how", "dropped"}})[2], chip_html("run", "dropped"));
}

}  // namespace
}  // namespace halvorix::ui
