// The line that says what a posted form did, on the pages that follow the
// live stream: the live script patches such a page from a fetch of its
// address, which draws no post, so the line is held in an element the script
// leaves alone; the same page drawn without a post holds no such element.

#include <gtest/gtest.h>

#include <functional>

#include "ui/brain/brain_page.hpp"
#include "ui/machines/backends_page.hpp"
#include "ui/move/move_page.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui::posted_outcome_test {

using halvorix::ui::page_fixture::Canned;
using nlohmann::json;

TEST(PostedOutcome, ALivePagesPostLineIsTheClientsAndItsPlainViewHasNone) {
  const json waiting = {{"repo", "a/b"}, {"from", "x"}, {"to", "main"}, {"state", "waiting"}, {"head", "h1"},
                        {"change", 7}, {"wait", {{"on", "approval"}, {"approval", {{"head", "h1"}}}}}};
  const struct Case {
    std::string what;
    std::function<void(Canned&)> answers;
    std::function<std::string(Canned&, bool post)> draw;
    std::string line;
  } cases[] = {
      {"backends, a switch done",
       [](Canned& c) {
         c.answers["capacity"] = {{"backends", json::array()}};
         c.answers["backend_enable"] = json::object();
       },
       [](Canned& c, bool post) {
         return backends_page(c.ctx({"manage"}), json{{"do", "enable"}, {"backend", "box"}, {"repo", "a/b"}}, post);
       },
       "<p class=ok>box is on for a/b.</p>"},
      {"backends, a switch refused",
       [](Canned& c) {
         c.answers["capacity"] = {{"backends", json::array()}};
         c.failures["backend_disable"] = "the install's <own>";
       },
       [](Canned& c, bool post) {
         return backends_page(c.ctx({"manage"}), json{{"do", "disable"}, {"backend", "box"}}, post);
       },
       "<p class=err>the install&#39;s &lt;own&gt;</p>"},
      {"the brain of every tenant, a pin",
       [](Canned& c) {
         c.answers["brain_all"] = {{"tenants", json::array()}};
         c.answers["brain_pin"] = json::object();
       },
       [](Canned& c, bool post) {
         return operator_brain_at_install(c.ctx({"admin"}), json{{"do", "pin"}, {"question", "all"}}, post, "tok");
       },
       "<p class=ok>Pinned.</p>"},
      {"a change's page, a refusal",
       [&](Canned& c) {
         c.answers["move"] = {{"move", waiting}};
         c.failures["log"] = "no check result yet";
         c.failures["reject"] = "rejections come from people";
       },
       [](Canned& c, bool post) {
         return move_page(c.ctx(), json{{"do", "reject"}, {"repo", "a/b"}, {"from", "x"}, {"note", "n"}}, post).second;
       },
       "<p class=\"note err\" role=alert>rejections come from people</p>"},
  };
  for (const auto& k : cases) {
    Canned posted;
    k.answers(posted);
    const std::string html = k.draw(posted, true);
    EXPECT_TRUE(has(html, "data-refresh=")) << k.what << ": the page is live";
    EXPECT_EQ(count_of_text(html, "data-live-keep"), 1u) << k.what;
    EXPECT_TRUE(has(html, "<div data-live-keep>" + k.line + "</div>")) << k.what << "\n" << html;
    Canned plain;
    k.answers(plain);
    const std::string fetched = k.draw(plain, false);
    EXPECT_FALSE(has(fetched, "data-live-keep")) << k.what;
    EXPECT_FALSE(has(fetched, k.line)) << k.what;
  }
  // A done action's notice is drawn from the address the post was sent on
  // to, so every fetch of that address draws it again: it is not the
  // client's, or the page would show it twice after a patch.
  Canned done;
  done.answers["move"] = {{"move", waiting}};
  done.failures["log"] = "no check result yet";
  const std::string page = move_page(done.ctx(), json{{"repo", "a/b"}, {"from", "x"}, {"done", "approve"}}, false).second;
  EXPECT_EQ(count_of_text(page, "Approved this head."), 1u);
  EXPECT_FALSE(has(page, "data-live-keep"));
  EXPECT_EQ(posted_outcome(""), "");
}

}  // namespace halvorix::ui::posted_outcome_test
