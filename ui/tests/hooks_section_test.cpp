// The project page's hooks section over canned answers: the channels
// sentence, the grouped event boxes, the file panel, and a posted hook
// appended to the file and saved whole.

#include <gtest/gtest.h>

#include "ui/settings/hooks_section.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::has;
using page_fixture::json;

// The name, the event kinds and the URL are each written as a double-quoted string, with a quote
// inside the name escaped, so posted text cannot change the shape of the YAML around it.
TEST(HookYaml, AnEntryIsAppendedWithItsTextsQuoted) {
  const std::string entry = "  \"a\\\"b\":\n    events: [\"move.red\"]\n    webhook: { url: \"https://h.example/x\" }\n";
  // Four spellings of a file with no hooks: empty, blank, and an empty map or list after `hooks:`.
  // Each is replaced by a fresh `hooks:` line, because an indented entry cannot follow a value
  // such as `{}` on the same key.
  for (const char* empty : {"", "  \n", "hooks: {}", "hooks: []\n"})
    EXPECT_EQ(hook_yaml_append(empty, "a\"b", "https://h.example/x", {"move.red"}, {}), "hooks:\n" + entry) << empty;
  // With a hook already there, its text is kept as it stands, even its unquoted `panic`. The blank
  // lines at the end shrink to one newline before the new entry, and the `repos` line is written
  // because repos were given; the case above passes none and gets no such line.
  EXPECT_EQ(hook_yaml_append("hooks:\n  old:\n    events: [panic]\n    webhook: { url: \"https://o.example\" }\n\n\n", "n",
                             "u", {"a", "b"}, {"x/y", "p/q"}),
            "hooks:\n  old:\n    events: [panic]\n    webhook: { url: \"https://o.example\" }\n"
            "  \"n\":\n    events: [\"a\", \"b\"]\n    webhook: { url: \"u\" }\n    repos: [\"x/y\", \"p/q\"]\n");
}

TEST(HookEventGroups, NamedGroupsInTheirOrderThenTheUnknownKinds) {
  // The kinds arrive mixed on purpose. Named groups follow their own fixed order, so `move.green`,
  // given fourth, opens the list. Kinds with no known text land in "Other" with an empty text and
  // keep the order given: `zeta.new` stays ahead of `alpha.new`, so they are not sorted.
  const auto groups = hook_event_groups({"zeta.new", "backend.down", "move.red", "move.green", "alpha.new"});
  ASSERT_EQ(groups.size(), 4u);
  // A group with no kind in the input is left out, which is why the size is asserted before the
  // groups are indexed.
  EXPECT_EQ(groups[0].title, "PRs and merges");
  EXPECT_EQ(groups[0].kinds, (std::vector<std::pair<std::string, std::string>>{{"move.green", "A PR's checks passed"}}));
  EXPECT_EQ(groups[1].title, "Failures and conflicts");
  EXPECT_EQ(groups[2].title, "Backends and capacity");
  EXPECT_EQ(groups[3].title, "Other");
  EXPECT_EQ(groups[3].kinds, (std::vector<std::pair<std::string, std::string>>{{"zeta.new", ""}, {"alpha.new", ""}}));
  EXPECT_TRUE(hook_event_groups({}).empty());
}

TEST(HooksSection, ChannelsSentenceFormAndFile) {
  // `seams` is the canned answer that the channels sentence is built from. A null `notify` reads
  // as webhooks being available, while an empty list means the operator turned channels off, so
  // the two must not be merged. Entries that are not strings, such as 1 and true, are dropped,
  // which leaves the bare "Channels: .".
  const struct {
    const char* what;
    json seams;
    bool fails;
    std::string said;
  } cases[] = {
      {"no list", json{{"notify", nullptr}}, false, "Channels: Webhooks: each event is sent as JSON in a POST to your URL. Other"},
      {"turned off", json{{"notify", json::array()}}, false, "Channels: None: the operator has turned hook channels off.</p>"},
      {"webhook and mail", json{{"notify", {"webhook", "<mail>"}}}, false,
       "Channels: Webhooks (each event sent as JSON in a POST to your URL); &lt;mail&gt; (set up by the operator).</p>"},
      {"no texts", json{{"notify", {1, true}}}, false, "Channels: .</p>"},
      {"seams fail", json(), true, "Channels: not known (no seams &lt;here&gt;)</p>"},
  };
  for (const auto& c : cases) {
    Canned canned;
    // The kinds mix a known one, an unknown one and a number, and the file text holds a tag, so
    // one render covers grouping, odd input and escaping together.
    canned.answers["hooks"] = {{"text", "hooks: {}\n<x>"}, {"events", {"move.red", "brand.new", 7}}};
    // A failed `seams` read changes just the sentence: the checks below on the checkboxes, the
    // file panel and the button run for this case too.
    if (c.fails) canned.failures["seams"] = "no seams <here>";
    else canned.answers["seams"] = c.seams;
    const std::string html = hooks_section(canned.ctx({"manage"}));
    EXPECT_TRUE(has(html, c.said)) << c.what << "\n" << html;
    // The expected text runs from the opening to the closing fieldset tag, so it also pins that
    // `move.red` is the one checkbox in its group. The label goes through `html_escape` because of
    // its apostrophe.
    EXPECT_TRUE(has(html, "<fieldset class=events><legend>Failures and conflicts</legend><label class=check><input "
                          "type=checkbox name=\"ev.move.red\" value=on> " + html_escape("A PR's checks failed") +
                              " <code class=dim>move.red</code></label></fieldset>"))
        << html;
    // A kind without a text is labelled with its own name, so the name shows twice: once as the
    // label and once as the code.
    EXPECT_TRUE(has(html, "<legend>Other</legend><label class=check><input type=checkbox name=\"ev.brand.new\" value=on> "
                          "brand.new <code class=dim>brand.new</code></label>"));
    EXPECT_TRUE(has(html, "hooks: {}\n&lt;x&gt;</pre>"));
    EXPECT_TRUE(has(html, "<button class=\"btn btn-ink\" name=do value=hook_add>Add the hook</button></form>"));
  }
  // When the hooks cannot be read, the error takes the place of the form, and `seams` is not asked
  // at all, so the hooks read has to come first.
  Canned broken;
  broken.failures["hooks"] = "config/hooks.yaml is not UTF-8";
  const std::string html = hooks_section(broken.ctx({"manage"}));
  EXPECT_TRUE(has(html, "<p class=err>config/hooks.yaml is not UTF-8</p>"));
  EXPECT_FALSE(has(html, "<form"));
  EXPECT_FALSE(broken.called("seams"));
}

TEST(AddHook, WhatIsSavedAndWhatItSays) {
  // Name and URL carry spaces around them here, and the saved text and the message below show them
  // trimmed.
  const json base = {{"do", "hook_add"}, {"hook", "  team<1>  "}, {"url", " https://h.example/x "}};
  // The cases vary the ticked events and the separators in `repos`. Commas, spaces and runs of
  // both split the list, and " , " yields no repos, so no `repos` line is saved. An event field
  // with an empty value counts as not ticked: in the second case `ev.move.red` is "", leaving 1
  // event. In the first, `move.conflict` is saved before `move.red` although it is listed after
  // it.
  const struct {
    const char* what;
    json extra;
    std::string saved;  // the text given to set_hooks; empty: nothing saved
    std::string said;
  } cases[] = {
      {"two events, repos by comma and space", {{"ev.move.red", "on"}, {"ev.move.conflict", "on"}, {"repos", "a/b, c/d"}},
       "hooks:\n  \"team<1>\":\n    events: [\"move.conflict\", \"move.red\"]\n    webhook: { url: \"https://h.example/x\" "
       "}\n    repos: [\"a/b\", \"c/d\"]\n",
       "<p class=ok>Hook team&lt;1&gt; added: 2 events to https://h.example/x.</p>"},
      {"one event, repos by comma", {{"ev.panic", "on"}, {"ev.move.red", ""}, {"repos", "a/b,c/d"}},
       "hooks:\n  \"team<1>\":\n    events: [\"panic\"]\n    webhook: { url: \"https://h.example/x\" }\n    repos: [\"a/b\", "
       "\"c/d\"]\n",
       "added: 1 event to"},
      {"repos by spaces", {{"ev.panic", "on"}, {"repos", "  a/b   c/d "}},
       "hooks:\n  \"team<1>\":\n    events: [\"panic\"]\n    webhook: { url: \"https://h.example/x\" }\n    repos: [\"a/b\", "
       "\"c/d\"]\n",
       "added: 1 event to"},
      {"blank repos", {{"ev.panic", "on"}, {"repos", " , "}},
       "hooks:\n  \"team<1>\":\n    events: [\"panic\"]\n    webhook: { url: \"https://h.example/x\" }\n", "added: 1 event to"},
      {"no event ticked", {{"ev.panic", ""}}, "", "<p class=err>A hook needs a name, a webhook URL and at least one event ticked.</p>"},
  };
  for (const auto& c : cases) {
    Canned canned;
    // The list of offered kinds is empty, yet the ticked ones are saved: the events come from the
    // posted `ev.` fields, not from this answer.
    canned.answers["hooks"] = {{"text", "hooks: {}"}, {"events", json::array()}};
    canned.answers["set_hooks"] = json::object();
    json fields = base;
    // The extra fields go into a fresh copy of `base`, so a tick from one case does not leak into
    // the next.
    fields.update(c.extra);
    EXPECT_TRUE(has(add_hook(canned.ctx({"manage"}), fields), c.said)) << c.what;
    if (!c.saved.empty()) {
      // Exactly two calls are expected, the read of the file and then the write, since the new
      // entry is appended to the text just read. The size is asserted because `calls[1]` is
      // indexed next.
      ASSERT_EQ(canned.calls.size(), 2u) << c.what;
      EXPECT_EQ(canned.calls[1], (std::pair<std::string, json>{"set_hooks", {{"text", c.saved}}})) << c.what;
    }
    // Missing input is refused before the file is read, so not even `hooks` is called.
    if (c.said.starts_with("<p class=err>")) {
      EXPECT_TRUE(canned.calls.empty()) << c.what;
    }
  }
  // Blank name or URL: nothing runs.
  for (const char* blank : {"hook", "url"}) {
    // One of the two fields is blanked with spaces, which trim to nothing. The event stays ticked,
    // so the blank field alone can cause the refusal.
    Canned canned;
    json fields = base;
    fields[blank] = "   ";
    fields["ev.panic"] = "on";
    EXPECT_TRUE(has(add_hook(canned.ctx({"manage"}), fields), "A hook needs a name")) << blank;
    EXPECT_TRUE(canned.calls.empty());
  }
  // The daemon's refusal is shown; a failed read saves nothing.
  Canned refused;
  // The read succeeds with an empty file, so the failure comes from the save. The comparison is
  // exact: the escaped refusal is the whole answer, with no success line beside it.
  refused.answers["hooks"] = {{"text", ""}};
  refused.failures["set_hooks"] = "hook `team<1>`: a webhook goes over https";
  json fields = base;
  fields["ev.panic"] = "on";
  EXPECT_EQ(add_hook(refused.ctx({"manage"}), fields), "<p class=err>hook `team&lt;1&gt;`: a webhook goes over https</p>");
  // The fields are the valid ones used above, so the failed read is the one thing that can stop
  // the save.
  Canned unread;
  unread.failures["hooks"] = "no file";
  EXPECT_EQ(add_hook(unread.ctx({"manage"}), fields), "<p class=err>no file</p>");
  EXPECT_FALSE(unread.called("set_hooks"));
}

TEST(ProjectSettings, APostedHookIsAnsweredUnderTheHeadAndMembersActionsGoToTheMembersPage) {
  Canned canned;
  canned.answers["hooks"] = {{"text", ""}, {"events", {"panic"}}};
  canned.answers["set_hooks"] = json::object();
  canned.answers["seams"] = json::object();
  const auto [status, html] = settings_page(canned.ctx({"manage"}), "/settings",
                                            {{"do", "hook_add"}, {"hook", "h"}, {"url", "https://x"}, {"ev.panic", "on"}}, true);
  EXPECT_EQ(status, 200);
  // The position is asserted before it is compared, so that a missing message fails here with the
  // page printed.
  const size_t said = html.find("<p class=ok>Hook h added: 1 event to https://x.</p>");
  ASSERT_NE(said, std::string::npos) << html;
  EXPECT_LT(html.find("Setup checklist"), said);
  EXPECT_LT(said, html.find("<h2>Hooks</h2>"));
  Canned members;
  members.answers["accounts"] = json::array();
  members.answers["tenant_tokens"] = json::array();
  members.answers["account_password"] = {{"changed", "ann"}};
  // The path is the same as in the first post; the `do` field is what sends this one to the
  // members page. That `ladders` is not called shows the members page was built without that read.
  const auto [s2, page] = settings_page(members.ctx({"manage"}), "/settings",
                                        {{"do", "account_password"}, {"name", "ann"}, {"password", "p"}}, true);
  EXPECT_EQ(s2, 200);
  EXPECT_TRUE(members.called("account_password"));
  EXPECT_FALSE(members.called("ladders"));
  EXPECT_TRUE(has(page, "Password changed for ann"));
}

TEST(SettingsRouter, WhoReachesWhichSettingsPage) {
  // Scopes do not form a simple ladder: `operate` is refused the budget page but reaches
  // notifications, while `admin` is refused notifications. The refusal names the role, for
  // instance Developer for `operate`. A path under `/settings/` that names no page falls back to
  // the project page.
  const struct {
    std::vector<std::string> scopes;
    std::string path;
    uint16_t status;
    std::string said;
  } cases[] = {
      {{"operate"}, "/settings/budget", 403, "You are signed in as a Developer. This project"},
      {{"admin"}, "/settings/notifications", 403, "You are signed in as a Operator."},
      {{"read"}, "/settings/members", 403, "You are signed in as a Viewer."},
      {{"operate"}, "/settings/notifications", 200, "<h1>Notifications</h1>"},
      {{"manage"}, "/settings/elsewhere", 200, "<h1>Project</h1>"},
  };
  for (const auto& c : cases) {
    Canned canned;
    const auto [status, html] = settings_page(canned.ctx(c.scopes), c.path, json::object(), false);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_TRUE(has(html, c.said)) << c.path << "\n" << html;
  }
  // Any role reaches the setup page.
  for (const char* scope : {"read", "operate", "manage", "admin"}) {
    // No answers are set up, because the check is just that the refusal text is absent for each of
    // the four scopes.
    Canned canned;
    EXPECT_FALSE(has(settings_page(canned.ctx({scope}), "/settings/setup", json::object(), false).second,
                     "Settings need a maintainer"))
        << scope;
  }
}

}  // namespace
}  // namespace halvorix::ui
