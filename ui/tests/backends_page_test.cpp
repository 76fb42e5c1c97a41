// The tenant's backends page over canned answers: its figures, which
// sections show for whom, its reload note, the install's own backend names
// kept from the tenant, the checks waiting for a machine, the on and off
// actions and their notices, and its failures; with the option lists.

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/machines/backends_page.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/page_values.hpp"

namespace halvorix::ui::backends_page_test {

using namespace page_fixture;

constexpr uint64_t kBackendsNow = 1'700'000'000;

// Returned by value, so a test can change answers or add failures without touching another's.
// `mine` has both `in_use` and `running` to show which one counts, the running jobs are listed
// against their sorted order, and two moves leave the branch `feat` while none leaves `lost`.
Canned busy() {
  Canned c;
  c.answers["capacity"] = {
      {"backends",
       {{{"owner", "acme"}, {"backend", "mine"}, {"enabled", true}, {"in_use", 2}, {"running", 9}},
        {{"owner", "acme"}, {"backend", "spare"}, {"running", 1}, {"capacity_detail", json::object()}},
        {{"owner", "halvorix"}, {"backend", "hx-large-7"}, {"size", "large"}, {"running", 3}}}},
      {"eta_secs", 95}};
  c.answers["jobs"] = json::array({
      {{"state", "running"}, {"backend", "zeta"}, {"repo", "a/b"}, {"move", "z"}, {"check", "late"}},
      {{"state", "running"}, {"backend", "hx-large-7"}, {"repo", "a/b"}, {"move", "a"}, {"check", "early"}},
      {{"state", "queued"}, {"repo", "a/b"}, {"move", "feat"}, {"position", 2}, {"elapsed", 65}, {"why", "no <room>"}},
      {{"state", "queued"}, {"repo", "a/b"}, {"move", "lost"}, {"why", "x"}},
  });
  c.answers["repos"] = json::array({{{"repo", "a/b"}}});
  c.answers["backends"] = {{"backends", {{"mine", {{"host", "h<1>"}}}}}, {"text", ""}};
  c.answers["moves"] = json::array({
      {{"repo", "a/b"}, {"from", "feat"}, {"to", "main"}, {"change", 9}, {"eta", {{"start", kBackendsNow + 120}}}},
      {{"repo", "a/b"}, {"from", "feat"}, {"to", "other"}, {"change", 10}},
  });
  c.answers["backend_enable"] = json::object();
  c.failures["backend_disable"] = "needs the <manage> scope";
  return c;
}

TEST(BackendsPage, FiguresSectionsAndTheInstallsNamesKeptOut) {
  Canned c = busy();
  // The running figure is 2 + 1 + 3 = 6: for `mine` the `in_use` of 2 is taken over the `running`
  // of 9, and the others have `running` alone. One backend is on because only `mine` says
  // `enabled`. The wait of 95 seconds reads 1m 35s.
  const std::string html = backends_page(c.ctx({"manage"}), json::object(), false);
  for (const char* want : {
           "<span class=\"label\">Running</span><div class=\"fig\">6</div>",
           "<span class=\"label\">Waiting for room</span><div class=\"val\">2</div>",
           "<span class=\"label\">Your backends</span><div class=\"val\">2</div><span class=\"delta\">1 on</span>",
           "<span class=\"label\">Halvorix compute</span><div class=\"val\">1</div>",
           "<p class=dim>Your next check should start in about 1m 35s.</p>",
           "<a href=\"/backends?edit=1\">Add or remove</a>",
           ">Controls</th>",
           "h&lt;1&gt;",
           "Reloads every 30 s",
           "data-refresh=\"30\"",
       })
    EXPECT_TRUE(has(html, want)) << want << "\n" << html;
  // The install's own backend is "Halvorix compute" in what runs where,
  // sorted under that name; its own name is never shown.
  EXPECT_FALSE(has(html, "hx-large-7"));
  const size_t early = html.find("early"), late = html.find("late");
  ASSERT_NE(early, std::string::npos);
  EXPECT_LT(early, late);
  // No backend has a region: no section, and no note of the backend with a
  // detail but no regions.
  EXPECT_FALSE(has(html, "Capacity by region"));
  EXPECT_FALSE(has(html, "<b>spare</b>:"));

  // Waiting for a machine: the job's own place; the first move of its
  // branch; one with no move shows its branch alone.
  const auto rows = waiting_check_rows({&c.answers["jobs"][2], &c.answers["jobs"][3]}, c.answers["moves"], 2, kBackendsNow);
  // The rows are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(rows.size(), 2u);
  // The place comes from the job's `position` and the total from the argument 2. The second job
  // has no position, so its cell is empty.
  EXPECT_EQ(rows[0][0], "2nd of 2");
  EXPECT_TRUE(rows[0][1].starts_with("<a href=\"/move?repo=a%2Fb&amp;from=feat\">#9</a> <span class=\"move\">feat"))
      << rows[0][1];
  EXPECT_TRUE(has(rows[0][1], ">main</span> <span class=dim>a/b</span>")) << rows[0][1];
  // The 65 elapsed seconds of the job.
  EXPECT_EQ(rows[0][2], "1m 5s");
  // The estimate starts 120 seconds after the given time. Its wording is left open here; the row
  // without a move has an empty cell instead.
  EXPECT_FALSE(rows[0][3].empty());
  EXPECT_EQ(rows[0][4], "<span class=why>no &lt;room&gt;</span>");
  EXPECT_EQ(rows[1][0], "");
  EXPECT_EQ(rows[1][1], "<span class=move>lost</span> <span class=dim>a/b</span>");
  EXPECT_EQ(rows[1][3], "");
  EXPECT_TRUE(has(html, "2nd of 2"));
  // Checks are waiting, so the moves are read once without a filter; the test below holds the
  // reverse, that this read is skipped when nothing waits.
  EXPECT_TRUE(std::find(c.calls.begin(), c.calls.end(), std::pair<std::string, json>{"moves", json::object()}) != c.calls.end());
}

TEST(BackendsPage, WhoSeesTheControlsAndWhenItReloads) {
  struct Case {
    std::vector<std::string> scopes;
    json query;
    bool controls, paused;
  };
  // Neither `admin` nor `operate` alone brings the controls; `manage` does. Reloading stops for
  // `reload=off` and also while editing, where a reload could throw away what is being typed.
  const std::vector<Case> cases{
      {{"admin"}, json::object(), false, false},
      {{"operate"}, {{"reload", "off"}}, false, true},
      {{"manage"}, {{"edit", "1"}}, true, true},
  };
  for (const auto& k : cases) {
    Canned c = busy();
    const std::string html = backends_page(c.ctx(k.scopes), k.query, false);
    EXPECT_EQ(has(html, ">Controls</th>"), k.controls) << k.scopes[0];
    // Even `manage` has no such link in its case, because `edit=1` is already in the query.
    EXPECT_FALSE(has(html, "Add or remove")) << k.scopes[0];
    EXPECT_EQ(has(html, "Reloading is paused</span> · <a href=\"/backends\">Resume</a>"), k.paused) << k.scopes[0];
    // The page either reloads itself or says that it is paused, so the two are checked as
    // opposites.
    EXPECT_EQ(has(html, "data-refresh="), !k.paused) << k.scopes[0];
  }
  // Only the install's compute: none of the tenant's own, none on.
  Canned platform;
  // The one backend belongs to the install, so the tenant's own count and its count of those
  // switched on must both be 0.
  platform.answers["capacity"] = {{"backends", {{{"owner", "halvorix"}, {"backend", "p"}}}}};
  const std::string html = backends_page(platform.ctx(), json::object(), false);
  EXPECT_TRUE(has(html, "This tenant has no backends of its own."));
  EXPECT_TRUE(has(html, "<div class=\"val\">0</div><span class=\"delta\">0 on</span>"));
  EXPECT_TRUE(has(html, "Nothing is waiting."));
  // Only a `moves` call without arguments is ruled out; one with a filter would pass.
  for (const auto& [op, args] : platform.calls)
    EXPECT_FALSE(op == "moves" && args == json::object()) << "no check waits, so no moves are read";
}

TEST(BackendsPage, ActionsRegionsAndFailures) {
  {
    Canned c = busy();
    // The same fields as a real action, but with the post flag false.
    const std::string got = backends_page(c.ctx({"manage"}), json{{"do", "enable"}, {"backend", "mine"}}, false);
    EXPECT_FALSE(c.called("backend_enable")) << "a GET acts on nothing";
    EXPECT_FALSE(has(got, "<p class=ok>"));
  }
  {
    Canned c = busy();
    const std::string on = backends_page(c.ctx({"manage"}), json{{"do", "enable"}, {"backend", "m<i>ne"}}, true);
    ASSERT_FALSE(c.calls.empty());
    // The action is the first call, ahead of the reads, so the page shows the state after it. The
    // name is sent raw and escaped only in the notice, and a missing repo is sent as an empty
    // string, which is why the notice below ends in "for .".
    EXPECT_EQ(c.calls[0], (std::pair<std::string, json>{"backend_enable", json{{"name", "m<i>ne"}, {"repo", ""}}}));
    EXPECT_TRUE(has(on, "<p class=ok>m&lt;i&gt;ne is on for .</p>"));
    const std::string off =
        backends_page(c.ctx({"manage"}), json{{"do", "disable"}, {"backend", "mine"}, {"repo", "a/b"}}, true);
    // A refused action costs only its notice: the rest of the page is still drawn below the error.
    EXPECT_TRUE(has(off, "<p class=err>needs the &lt;manage&gt; scope</p>"));
    EXPECT_TRUE(has(off, "The tenant's own backends"));
  }
  {
    Canned c = busy();
    // Index 0 is `mine`. Regions on this one backend are enough to open the section, and then the
    // empty detail of `spare` gets a note too, which it did not have in the first test.
    c.answers["capacity"]["backends"][0]["capacity_detail"] = {
        {"capacity", 4}, {"regions", {{{"region", "eu-1"}, {"market", "spot"}, {"quota_name", "q<1>"}, {"vcpus", 64}, {"source", "api"}}}}};
    const std::string html = backends_page(c.ctx(), json::object(), false);
    EXPECT_TRUE(has(html, "<h2>Capacity by region</h2>"));
    EXPECT_TRUE(has(html, "<b>mine</b>: 4 at once"));
    EXPECT_TRUE(has(html, "<b>spare</b>:")) << "every backend with a detail has its note";
    EXPECT_TRUE(has(html, "spot q&lt;1&gt;"));
  }
  {
    Canned c = busy();
    // The action itself succeeds here. The page then stops at the failed capacity read, before it
    // asks for jobs, and shows that error without the notice.
    c.failures["capacity"] = "no <capacity>";
    const std::string html = backends_page(c.ctx({"manage"}), json{{"do", "enable"}, {"backend", "mine"}}, true);
    EXPECT_TRUE(has(html, "<p class=err>no &lt;capacity&gt;</p>"));
    EXPECT_FALSE(has(html, "is on for")) << "the notice goes with the page";
    EXPECT_FALSE(c.called("jobs"));
  }
  {
    // These three reads are optional: a failure counts as an empty answer, so nothing waits and
    // the repo list has no options, but the page stands.
    Canned c = busy();
    c.failures["jobs"] = "x";
    c.failures["repos"] = "x";
    c.failures["backends"] = "x";
    const std::string html = backends_page(c.ctx({"manage"}), json::object(), false);
    EXPECT_TRUE(has(html, "Nothing is waiting."));
    EXPECT_TRUE(has(html, "<select name=repo aria-label=\"Repo to switch mine for\"></select>"));
  }
  // `large` is selected although it is second, so the choice goes by the value and not by its
  // position. Both the value and the text are escaped.
  EXPECT_EQ(size_options({"medium", "large", "x<l>"}), "<option value=\"medium\">medium</option><option value=\"large\" selected>large</option><option "
                   "value=\"x&lt;l&gt;\">x&lt;l&gt;</option>");
  // The plain list marks nothing as selected. A double quote is escaped as well, since it would
  // otherwise end the attribute.
  EXPECT_EQ(text_options({"a/b", "c\"d"}), "<option value=\"a/b\">a/b</option><option value=\"c&quot;d\">c&quot;d</option>");
}

}  // namespace halvorix::ui::backends_page_test
