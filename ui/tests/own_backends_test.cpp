// The own backends editor of the tenant's Backends page: its line edits of
// the file (adding a Brindlow runner, removing an entry), the checks of the
// add form, and the forms over canned answers, with a refused text kept.

#include <gtest/gtest.h>

#include "ui/machines/backends_page.hpp"
#include "ui/machines/own_backends.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// Checks the line edits of the backends file on their own and then through the page's forms. The
// first two tests hand whole file texts to append_own_backend and remove_own_backend and compare
// the result byte for byte. The last one posts to backends_page with an OwnPage, whose canned
// operations note each call, and reads the text handed to set_own_backends back out of that log.
// Nothing sent is written into the canned answers, so each post starts again from the same file
// holding old-1.
TEST(OwnBackends, AddingARunnerKeepsTheRestOfTheFile) {
  // Spacing and key order count here: the tests compare whole texts, so another layout of the
  // entry fails every case below.
  constexpr std::string_view kEntry = "gpu-1: { kind: brindlow, key_secret: BK, size: large }";
  struct Case {
    std::string why, before, after;
  };
  const std::string e(kEntry);
  // The new entry takes the indent of the entries already there, four blanks in the fourth case,
  // and two where there are none. It goes after the last line of the last entry, so a comment
  // trailing the block, like "# last", ends up below it.
  const Case cases[] = {
      {"no backends line: trailing blanks dropped, a new block", "# mine\nother: 1\n\n\n",
       "# mine\nother: 1\nbackends:\n  " + e + "\n"},
      {"an empty file", "", "backends:\n  " + e + "\n"},
      {"the empty form, its comment dropped", "backends: {}  # none yet\nx: 1\n", "backends:\n  " + e + "\nx: 1\n"},
      {"a block indented by four, before its trailing comment",
       "backends:\n    a: { kind: brindlow }\n      # inner\n    b:\n      size: small\n    # last\n\nnext: 2\n",
       "backends:\n    a: { kind: brindlow }\n      # inner\n    b:\n      size: small\n    " + e +
           "\n    # last\n\nnext: 2\n"},
      {"a block with no entry", "backends:\n# nothing\nz: 1\n", "backends:\n  " + e + "\n# nothing\nz: 1\n"},
      {"CRLF comes back as LF", "backends:\r\n  a: {}\r\n", "backends:\n  a: {}\n  " + e + "\n"},
      {"a backends line with a value is passed over", "backends: [a]\n", "backends: [a]\nbackends:\n  " + e + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_own_backend(c.before, "gpu-1", "BK", "large"), c.after) << c.why;
}

TEST(OwnBackends, RemovingAnEntryTakesItsLinesOnly) {
  struct Case {
    std::string_view why, before, name;
    // Empty when the name has no entry of its own to cut, which the caller must tell apart from a
    // file that came out changed.
    std::optional<std::string_view> after;
  };
  // Removing the last entry has to leave "{}" behind, because a bare "backends:" line is null in
  // YAML and not an empty map.
  const Case cases[] = {
      {"the only entry leaves the empty form", "backends:\n  gpu-1: { kind: brindlow }\nx: 1\n", "gpu-1",
       "backends: {}\nx: 1\n"},
      {"an entry of many lines with its comments, quoted", "backends:\r\n  \"a\":\r\n    size: small\r\n    # its note\r\n  b: {}\r\n",
       "a", "backends:\n  b: {}\n"},
      {"single quotes", "backends:\n  'a': {}\n  b: {}\n", "a", "backends:\n  b: {}\n"},
      {"a deeper line of the same name is no entry", "backends:\n  b:\n    a: 1\n", "a", std::nullopt},
      {"flow style inside the backends line", "backends: { a: {} }\n", "a", std::nullopt},
      {"under the empty form", "backends: {}\n", "a", std::nullopt},
      {"no backends line", "x: 1\n", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = remove_own_backend(c.before, c.name);
    if (c.after) {
      // An assert and not an expect, since the next line dereferences the optional.
      ASSERT_TRUE(got) << c.why;
      EXPECT_EQ(*got, *c.after) << c.why;
    } else {
      EXPECT_FALSE(got) << c.why << ": " << got.value_or("");
    }
  }
  // A digit may come first, while a hyphen, dot or underscore is shown only after the first
  // character. "é" is refused, so letters here means ASCII ones.
  for (std::string_view name : {"a", "my-brindlow", "A.b_c", "9x"}) EXPECT_TRUE(is_backend_name(name)) << name;
  for (std::string_view name : {"", "-a", "a b", "é", "a/b"}) EXPECT_FALSE(is_backend_name(name)) << name;
}

// One tenant's state for the forms. The contexts made from c point back at it, so the object has
// to stay in place while a page is being built.
struct OwnPage {
  Canned c;
  std::string kept_text;
  OwnPage() {
    c.answers["capacity"] = json{{"backends", json::array()}};
    // The text and the list differ: "b<2" is declared but has no line in the file, which gives the
    // remove form a name it can offer and yet not cut.
    c.answers["backends"] = json{{"text", "backends:\n  old-1: { kind: brindlow, key_secret: BK, size: small }\n"},
                                 {"backends", {{"old-1", {{"kind", "brindlow"}}}, {"b<2", json::object()}}}};
    c.answers["secrets"] = json::array({{{"name", "BK"}}, {{"name", "bad key"}}, {{"name", "K<"}}});
    c.answers["set_own_backends"] = json::object();
  }
  // The form is taken by value, so adding the edit field leaves the caller's own copy, such as a
  // row of the refusals table, as it was.
  std::string post(json form, std::vector<std::string> scopes = {"manage"}) {
    form["edit"] = "1";
    return backends_page(c.ctx(std::move(scopes)), form, true);
  }
  // Walks the log from its newest call, so reads made after a save don't hide it. A save from an
  // earlier post is found just as well, so this can't show that the latest post sent nothing.
  json sent() const {
    for (auto it = c.calls.rbegin(); it != c.calls.rend(); ++it)
      if (it->first == "set_own_backends") return it->second;
    return nullptr;
  }
};

TEST(OwnBackends, TheEditorsFormsAndTheirOutcomes) {
  // The steps below share this page and their order matters: the refused save at the end makes
  // set_own_backends fail from then on.
  OwnPage p;
  // The editor for a maintainer: key choices that are names, large chosen,
  // the declared backends in byte order, the file closed.
  const std::string editor = backends_page(p.c.ctx({"manage"}), json{{"edit", "1"}}, false);
  EXPECT_TRUE(has(editor, "<option value=\"BK\">BK</option></select>"));
  EXPECT_FALSE(has(editor, "bad key"));
  // Searched for in its escaped form, because an escaped option would still be a wrong choice:
  // such secrets are left out altogether.
  EXPECT_FALSE(has(editor, "K&lt;"));
  EXPECT_TRUE(has(editor, "<option value=\"large\" selected>large</option>"));
  EXPECT_TRUE(has(editor, "<select name=name><option value=\"b&lt;2\">b&lt;2</option><option value=\"old-1\">"));
  EXPECT_TRUE(has(editor, "<details><summary>Edit the file</summary>"));
  EXPECT_TRUE(has(editor, "rows=12>backends:\n  old-1:"));
  EXPECT_FALSE(has(editor, "later")) << "the editor is there";

  // Someone who is no maintainer reads only the heading and one line.
  const std::string reader = backends_page(p.c.ctx({"operate"}), json{{"edit", "1"}}, false);
  EXPECT_TRUE(has(reader, "<p class=dim>Changing this tenant's backends is a maintainer's.</p>"));
  EXPECT_FALSE(has(reader, "name=do value=add"));

  // Without a secret the add form asks for one.
  Canned none;
  none.answers = p.c.answers;
  // Canned looks at failures before answers, so the copied list of secrets is never reached.
  none.failures["secrets"] = "no";
  const std::string asks = backends_page(none.ctx({"manage"}), json{{"edit", "1"}}, false);
  EXPECT_TRUE(has(asks, "none is set. Set one first"));
  EXPECT_FALSE(has(asks, "name=do value=add"));

  // An add, trimmed and appended to the file.
  std::string page = p.post({{"do", "add"}, {"name", "  gpu-1 "}, {"secret", " BK"}, {"size", "large"}});
  EXPECT_TRUE(has(page, "<p class=ok>Added gpu-1: a Brindlow runner of size large, keyed by BK.</p>"));
  EXPECT_EQ(p.sent(), (json{{"text", "backends:\n  old-1: { kind: brindlow, key_secret: BK, size: small }\n  gpu-1: "
                                     "{ kind: brindlow, key_secret: BK, size: large }\n"}}));

  // The add's checks, in order, before any op runs.
  struct Refusal {
    // A braced list of pairs that each start with a string becomes a JSON object, which is how the
    // rows below build their forms.
    json form;
    std::string_view said;
  };
  // The second row is wrong in name, secret and size at once, yet only the name is reported, which
  // pins the order of the checks. "Large" is refused because sizes are matched by case.
  const Refusal refusals[] = {
      {{{"do", "add"}, {"name", "-x"}, {"secret", "BK"}, {"size", "large"}},
       "A backend&#39;s name is letters, digits, _, - or . (like my-brindlow)."},
      {{{"do", "add"}, {"name", "old-1"}, {"secret", "nope nope"}, {"size", "Large"}},
       "You already have a backend named old-1."},
      {{{"do", "add"}, {"name", "new"}, {"secret", ""}, {"size", "large"}}, "Pick the secret that holds the Brindlow key."},
      {{{"do", "add"}, {"name", "new"}, {"secret", "BK"}, {"size", "Large"}}, "A size is small, medium, large, xlarge."},
      {{{"do", "remove"}, {"name", "b<2"}}, "b&lt;2 is not written as its own entry: remove it in the file below."},
  };
  for (const auto& r : refusals) {
    // The add above has already sent a file, so only calls from this index on belong to this post.
    const size_t before = p.c.calls.size();
    page = p.post(r.form);
    EXPECT_TRUE(has(page, "<p class=err>" + std::string(r.said) + "</p>")) << r.said;
    bool set = false;
    for (size_t i = before; i < p.c.calls.size(); ++i) set = set || p.c.calls[i].first == "set_own_backends";
    EXPECT_FALSE(set) << r.said;
  }

  // A remove of the only entry, and a save sent exactly as posted.
  page = p.post({{"do", "remove"}, {"name", "old-1"}});
  EXPECT_TRUE(has(page, "<p class=ok>Removed old-1.</p>"));
  // The runner added earlier is missing because the canned file never took it in, and "b<2"
  // doesn't count as it has no line there.
  EXPECT_EQ(p.sent(), (json{{"text", "backends: {}\n"}}));
  page = p.post({{"do", "save"}, {"text", "backends:\r\n  x: {}"}});
  EXPECT_TRUE(has(page, "<p class=ok>Saved your backends file.</p>"));
  // A save keeps the CRLF and the missing last newline, unlike the line edits, which turn CRLF
  // into LF.
  EXPECT_EQ(p.sent(), (json{{"text", "backends:\r\n  x: {}"}}));

  // A refused text comes back in the opened editor, escaped.
  p.c.answers.erase("set_own_backends");
  p.c.failures["set_own_backends"] = "a local backend <is> the operator's";
  page = p.post({{"do", "save"}, {"text", "backends:\n  mine: { kind: local }</textarea>"}});
  EXPECT_TRUE(has(page, "<p class=err>a local backend &lt;is&gt; the operator&#39;s</p>"));
  EXPECT_TRUE(has(page, "<details open><summary>Edit the file</summary>"));
  EXPECT_TRUE(has(page, "rows=12>backends:\n  mine: { kind: local }&lt;/textarea&gt;</textarea>"));
  // The posted closing tag must not end the field early, so the only real one is the page's own.
  EXPECT_EQ(count_of_text(page, "</textarea>"), 1u);
}

}  // namespace
}  // namespace halvorix::ui
