// The notifications page over canned answers: what each post sends and
// says, who the change is for, the three tabs, and the channel and rule
// lists with their add forms.

#include <gtest/gtest.h>

#include "ui/settings/form_pickers.hpp"
#include "ui/settings/notifications_page.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::count_of_text;
using page_fixture::has;
using page_fixture::json;

// Gives the arguments of the first call with this name, or null when it was not called. A test
// that repeats an operation on one Canned sees just the first set.
json sent_to(const Canned& c, std::string_view op) {
  for (const auto& [name, args] : c.calls)
    if (name == op) return args;
  return nullptr;
}

// Each kind covers a branch of the add form: email has fields, with "required" left off the
// password to exercise the default; plugin belongs to the operator; quiet has an empty label and
// no fields.
json kinds() {
  return json::array(
      {{{"kind", "email"},
        {"label", "Email"},
        {"operator", false},
        {"fields",
         {{{"name", "to"}, {"label", "To"}, {"secret", false}, {"required", true}, {"placeholder", "team@x.example"}},
          {{"name", "port"}, {"label", "Port"}, {"secret", false}, {"required", false}, {"placeholder", "587"}},
          {{"name", "password"}, {"label", "Password"}, {"secret", true}, {"placeholder", ""}}}}},
       {{"kind", "plugin"}, {"label", "Notify plugin"}, {"operator", true}, {"fields", json::array()}},
       {{"kind", "quiet"}, {"label", ""}, {"operator", false}, {"fields", json::array()}}});
}

// Each case posts one form, then checks which operation ran first, its exact arguments and the
// message on the page.
TEST(NotificationsPage, PostsSendTheirArgumentsForTheRightListAndSayTheOutcome) {
  // In the first case the name and url are sent trimmed, the note is dropped because only spaces
  // remain, and the bare key "f." becomes a field with an empty name.
  struct Case {
    const char* what;
    // The scopes decide whose list is changed. With "manage" the personal argument is sent when
    // the form carries personal=1; with "operate" it is sent as true even though the form says
    // nothing.
    std::vector<std::string> scopes;
    json fields;
    std::string op;  // empty: no operation runs
    // Compared with the whole argument object, so an extra argument fails the case too. That is
    // how the empty project is shown to be left out, and the empty "ch.c3" to count as not ticked.
    json want;
    // Looked for as part of the page; when empty, no message is checked.
    std::string said;
  } cases[] = {
      {"a maintainer's project channel", {"manage"},
       {{"do", "channel_add"}, {"kind", "webhook"}, {"name", "  team <a>  "}, {"f.url", "  https://h.example/x  "},
        {"f.note", "   "}, {"f.", "v"}},
       "notify_channel_add",
       {{"kind", "webhook"}, {"name", "team <a>"}, {"fields", {{"url", "https://h.example/x"}, {"", "v"}}}},
       "<p class=ok role=status>Channel added. Send it a test to be sure it arrives.</p>"},
      {"a maintainer's own channel", {"manage"}, {{"do", "channel_remove"}, {"id", "ch-1"}, {"personal", "1"}},
       "notify_channel_remove", {{"id", "ch-1"}, {"personal", true}},
       "<p class=ok role=status>Channel removed; rules that sent to it no longer do.</p>"},
      {"a developer is always personal", {"operate"}, {{"do", "rule_remove"}, {"id", "r-1"}}, "notify_rule_remove",
       {{"id", "r-1"}, {"personal", true}}, "<p class=ok role=status>Rule removed.</p>"},
      {"a rule's ticked channels in name order", {"manage"},
       {{"do", "rule_set"}, {"when", "urgent"}, {"project", ""}, {"timing", "now"}, {"ch.b2", "on"}, {"ch.a1", "on"},
        {"ch.c3", ""}},
       "notify_rule_set", {{"when", "urgent"}, {"timing", "now"}, {"channels", {"a1", "b2"}}},
       "<p class=ok role=status>Rule saved.</p>"},
      {"a rule for one project", {"manage"}, {{"do", "rule_set"}, {"project", "web"}, {"ch.a", "on"}}, "notify_rule_set",
       {{"when", ""}, {"timing", ""}, {"project", "web"}, {"channels", {"a"}}}, "Rule saved."},
      {"a rule without a channel runs nothing", {"manage"}, {{"do", "rule_set"}, {"when", "urgent"}}, "", nullptr,
       "<p class=err>A rule sends to at least one channel: tick one.</p>"},
      {"silencing a default rule", {"manage"}, {{"do", "rule_silence"}, {"id", "d1"}, {"when", "info"}, {"timing", "daily"}},
       "notify_rule_set", {{"id", "d1"}, {"when", "info"}, {"timing", "daily"}, {"channels", json::array()}},
       "<p class=ok role=status>Silenced: nothing of it is sent until a rule sends it somewhere.</p>"},
      {"an unknown action says nothing", {"manage"}, {{"do", "explode"}}, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    // A fresh Canned for each case keeps its call list to this one request, which the look at the
    // first call below depends on.
    Canned canned;
    // The page still draws its channels tab after the post, so this read needs an answer in every
    // case.
    canned.answers["notify_channels"] = json::array();
    for (const char* op : {"notify_channel_add", "notify_channel_remove", "notify_rule_set", "notify_rule_remove"})
      canned.answers[op] = json::object();
    const std::string html = notifications_page(canned.ctx(c.scopes), c.fields, true);
    // The post runs before the tab reads anything, so the first call is the change itself. When
    // the form is turned down or unknown, the first call is the tab's own notify_channels.
    const std::string changed = canned.calls.empty() ? "" : canned.calls.front().first;
    if (c.op.empty()) {
      EXPECT_EQ(changed, "notify_channels") << c.what;
    } else {
      EXPECT_EQ(changed, c.op) << c.what;
      EXPECT_EQ(sent_to(canned, c.op), c.want) << c.what;
    }
    if (!c.said.empty()) {
      EXPECT_TRUE(has(html, c.said)) << c.what << "\n" << html;
    }
    // A page may report success or an error for a post, but not both.
    EXPECT_FALSE(has(html, "<p class=ok") && has(html, "<p class=err>")) << c.what;
  }
}

TEST(NotificationsPage, ATestSaysWhetherItArrivedAndAFailedChangeShowsItsMessage) {
  const struct {
    json answer;
    std::string said;
  } tests[] = {
      {{{"ok", true}, {"why", ""}}, "<p class=ok role=status>Test sent: it arrived.</p>"},
      {{{"ok", false}, {"why", "the channel answered <500>"}}, "<p class=err>The test did not arrive: the channel answered &lt;500&gt;</p>"},
      {{{"ok", "yes"}}, "<p class=err>The test did not arrive: </p>"},
  };
  // Only a true flag counts as arrival: the string "yes" is reported as a failure with an empty
  // reason. The reason is escaped, so "<500>" shows as "&lt;500&gt;".
  for (const auto& t : tests) {
    Canned canned;
    canned.answers["notify_channels"] = json::array();
    canned.answers["notify_channel_test"] = t.answer;
    EXPECT_TRUE(has(notifications_page(canned.ctx({"manage"}), {{"do", "channel_test"}, {"id", "c"}}, true), t.said)) << t.said;
  }
  Canned refused;
  refused.answers["notify_channels"] = json::array();
  // A failing operation must not break the page: its message becomes the error line and the tab is
  // drawn below it.
  refused.failures["notify_channel_add"] = "a team channel is a maintainer's to add; `personal` adds your own";
  const std::string html = notifications_page(refused.ctx({"manage"}), {{"do", "channel_add"}, {"kind", "slack"}}, true);
  // The expected text goes through html_escape as well, so the check does not depend on how the
  // apostrophe is written.
  EXPECT_TRUE(has(html, "<p class=err>" + html_escape(refused.failures["notify_channel_add"]) + "</p>")) << html;
  // The tab still shows after the failure.
  EXPECT_TRUE(has(html, "Your own channels"));
}

TEST(NotificationsPage, TabsAndWhatEachReadsForAMaintainerAndForOthers) {
  for (const bool maintainer : {true, false}) {
    Canned canned;
    canned.answers["notify_channels"] = json::array();
    canned.answers["notify_history"] = json::array();
    const auto ctx = canned.ctx(maintainer ? std::vector<std::string>{"manage"} : std::vector<std::string>{"operate"});
    // An unknown tab name falls back to the channels tab.
    const std::string channels = notifications_page(ctx, {{"tab", "bogus"}}, false);
    EXPECT_TRUE(has(channels, "<a class=\"car front\" href=\"/settings/notifications?tab=channels\" aria-current=page>Channels</a>"));
    EXPECT_TRUE(has(channels, "<a class=\"car\" href=\"/settings/notifications?tab=history\">History</a>"));
    // The project's heading and intro must appear for a maintainer and be absent for others, so
    // one comparison with the flag covers both passes of the loop.
    EXPECT_EQ(has(channels, "<h2>The project"), maintainer);
    EXPECT_EQ(has(channels, "The project's channels and rules, then your own."), maintainer);
    EXPECT_TRUE(has(channels, "None of your own: you are told through the project"));
    // The page itself is not looked at here; the call is made for the arguments it leaves in the
    // call list.
    notifications_page(ctx, {{"tab", "history"}}, false);
    // Both ask for 200 entries, but someone without "manage" must also send personal as true, or
    // the request would not be narrowed to their own.
    const json want = maintainer ? json{{"limit", 200}} : json{{"limit", 200}, {"personal", true}};
    EXPECT_EQ(sent_to(canned, "notify_history"), want);
    // The rules are not answered here: the tab says so with the message.
    const std::string rules = notifications_page(ctx, {{"tab", "rules"}}, false);
    EXPECT_TRUE(has(rules, "<div class=ledger><p class=empty>Notifications can't be read on this install yet: " +
                               html_escape("`notify_rules` is not available in this build") + "</p></div>"))
        << rules;
    // Once notify_rules has failed, the rules tab stops and does not go on to read the events.
    EXPECT_FALSE(canned.called("notify_events"));
  }
  // An operator is refused by the settings router; a viewer is not.
  Canned canned;
  canned.answers["notify_channels"] = json::array();
  EXPECT_EQ(settings_page(canned.ctx({"admin"}), "/settings/notifications", json::object(), false).first, 403);
  EXPECT_EQ(settings_page(canned.ctx({"read"}), "/settings/notifications", json::object(), false).first, 200);
}

TEST(NotificationsPage, HistoryRowsLinkTitlesCountTriesAndNameTheUrgency) {
  Canned canned;
  // The rows are dated from the context's own clock, so that now - 120 reads as "2m ago". This
  // needs the context made for the page below to hold the same time.
  const uint64_t now = canned.ctx().now;
  canned.answers["notify_history"] = json::array(
      {{{"at", now - 120}, {"title", "<b>red</b>"}, {"link", "changes?repo=a"}, {"urgency", "urgent"}, {"channel", "team"},
        {"timing", "hourly"}, {"delivered", false}, {"why", "refused"}, {"attempts", 3}},
       {{"at", now}, {"title", "t2"}, {"link", "/changes?repo=a"}, {"urgency", "weird"}, {"channel", "c"},
        {"timing", "soon"}, {"delivered", false}, {"attempts", 1}},
       {{"title", "t3"}, {"link", "https://x.example/a?b=c"}, {"delivered", true}}});
  const std::string html = notifications_page(canned.ctx({"manage"}), {{"tab", "history"}}, false);
  // A link with neither a leading slash nor a scheme is taken as one path: it gets the slash, and
  // its "?" and "=" are encoded as %3F and %3D. The other two links below are kept as they are.
  EXPECT_TRUE(has(html, "<a href=\"/changes%3Frepo%3Da\">&lt;b&gt;red&lt;/b&gt;</a>")) << html;
  EXPECT_TRUE(has(html, "<a href=\"/changes?repo=a\">t2</a>"));
  EXPECT_TRUE(has(html, "<a href=\"https://x.example/a?b=c\">t3</a>"));
  EXPECT_TRUE(has(html, "refused · 3 tries</span>"));
  // Tries are mentioned from the second one on, so the row with 1 attempt and the row with no
  // count add nothing.
  EXPECT_EQ(count_of_text(html, " tries"), 1u);
  EXPECT_TRUE(has(html, "team <span class=dim>in an hourly digest</span>"));
  // A timing or urgency the page has no words for is shown as it came, the urgency in a "run"
  // chip.
  EXPECT_TRUE(has(html, "c <span class=dim>soon</span>"));
  EXPECT_TRUE(has(html, chip_html("run", "weird")));
  EXPECT_TRUE(has(html, chip_html("red", "Urgent")));
  EXPECT_TRUE(has(html, chip_html("green", "delivered")));
  EXPECT_TRUE(has(html, "2m ago"));
}

TEST(NotificationChannelList, RowsAddFormsAndWhichListAChannelIsIn) {
  Canned canned;
  const PageCtx ctx = canned.ctx({"manage"});
  const json channels = json::array(
      {{{"id", "ch-1"}, {"name", "<team>"}, {"kind", "email"}, {"target", "a@x.example"},
        {"last_test", {{"at", ctx.now - 90}, {"ok", true}}}},
       {{"id", "ch-2"}, {"name", "mine"}, {"kind", "pager"}, {"target", "p"}, {"personal", true}},
       {{"id", "ch-3"}, {"name", "odd"}, {"kind", "quiet"}, {"personal", "yes"}, {"last_test", json::object()}},
       {{"id", "ch-4"}, {"name", "plug"}, {"kind", "plugin"}, {"last_test", {{"ok", false}, {"why", "<gone>"}, {"at", ctx.now - 7200}}}}});
  // The same channels are drawn twice, and the flag passed to each call picks which of them are
  // listed. Each call writes its html into the string it is given.
  std::string project, own;
  notification_channel_list(project, channels, kinds(), ctx, "The project's channels", false, "none");
  notification_channel_list(own, channels, kinds(), ctx, "Your own channels", true, "none of yours");
  EXPECT_TRUE(has(project, "<b>&lt;team&gt;</b>"));
  // Ages round down to a whole unit: 90 seconds is "1m ago".
  EXPECT_TRUE(has(project, chip_html("green", "arrived") + " 1m ago"));
  // A `personal` that is no flag counts as the project's; an empty test is a failure never tried.
  EXPECT_TRUE(has(project, "<b>odd</b>"));
  EXPECT_TRUE(has(project, "<span title=\"\">" + chip_html("red", "failed") + "</span> never"));
  EXPECT_TRUE(has(project, "<span title=\"&lt;gone&gt;\">" + chip_html("red", "failed") + "</span> 2h ago"));
  EXPECT_FALSE(has(project, "<b>mine</b>"));
  // Channels of the operator's kind are listed; the kind is never offered.
  EXPECT_TRUE(has(project, "<b>plug</b>"));
  // Either form will do, so the cell may carry attributes without failing the test.
  EXPECT_TRUE(has(project, "<td>Notify plugin</td>") || has(project, ">Notify plugin<"));
  EXPECT_FALSE(has(project, "Add Notify plugin"));
  EXPECT_TRUE(has(project, "<summary>Add Email</summary>"));
  // The project's forms must not carry the personal field, since posting it would send a
  // maintainer's change to their own list instead.
  EXPECT_FALSE(has(project, "name=personal"));
  // Fields: required unless exactly false, a secret is a password with its note.
  EXPECT_TRUE(has(project, "<label>To<input name=\"f.to\" type=text required placeholder=\"team@x.example\" autocomplete=off></label>"));
  EXPECT_TRUE(has(project, "<label>Port<input name=\"f.port\" type=text placeholder=\"587\" autocomplete=off></label>"));
  EXPECT_TRUE(has(project, "<label>Password<input name=\"f.password\" type=password required placeholder=\"\" autocomplete=off></label><p class=dim>Sealed when saved"));
  EXPECT_EQ(count_of_text(own, "<b>"), 1u);
  EXPECT_TRUE(has(own, "<b>mine</b>"));
  // This channel has no last_test at all, which reads differently from the empty test object of
  // "odd" above.
  EXPECT_TRUE(has(own, "<span class=dim>never tested</span>"));
  // A kind no kind knows shows itself.
  EXPECT_TRUE(has(own, ">pager<"));
  // One field is in the row of "mine" and one in each of the two add forms, email and quiet. The
  // operator's plugin kind has no form, hence 1 + 2.
  EXPECT_EQ(count_of_text(own, "<input type=hidden name=personal value=1>"), 1u + 2u);
  // No kinds: an empty add block.
  std::string bare;
  // Kinds given as an object instead of a list count as none.
  notification_channel_list(bare, channels, json::object(), ctx, "H", true, "e");
  EXPECT_TRUE(has(bare, "<div class=add-channel></div>"));
}

TEST(NotificationRuleList, WhenForSendToAndTheAddForm) {
  // The two "PRs" events stand on either side of one without a group, so the form has to gather a
  // group from separate places in the list.
  const json events = json::array({{{"class", "move.red"}, {"label", "Checks failed"}, {"group", "PRs"}, {"urgency", "normal"}},
                                   {{"class", "odd"}, {"label", "<odd>"}, {"urgency", "info"}},
                                   {{"class", "move.merged"}, {"label", "Merged"}, {"group", "PRs"}, {"urgency", "normal"}}});
  const json channels = json::array({{{"id", "c1"}, {"name", "team"}}, {{"id", "c2"}, {"name", "<me>"}, {"personal", true}}});
  const json projects = json::array({{{"name", "web"}, {"title", "The <web>"}}, {{"name", "api"}}});
  // The rules cover the three readings of "when": r1 names an urgency, r2 an event class, and r3
  // something unknown. They also mix known and unknown channels, projects and timings.
  const json rules = json::array(
      {{{"id", "r1"}, {"when", "normal"}, {"channels", {"c1", "gone", 5}}, {"timing", "now"}, {"default", true}},
       {{"id", "r2"}, {"when", "move.red"}, {"project", "web"}, {"channels", json::array()}, {"timing", "weekly"}},
       {{"id", "r3"}, {"when", "nope"}, {"project", "zzz"}, {"channels", {"c2"}}, {"timing", "daily"}, {"personal", true}}});
  std::string project, own;
  notification_rule_list(project, rules, events, channels, projects, "The project's rules", false, "none");
  // The one channel passed here is the project's, so the viewer has none to send to, and the add
  // form has to give way to a hint.
  notification_rule_list(own, rules, events, json::array({channels[0]}), projects, "Your own rules", true, "none");
  // A rule set by urgency lists in its title the events it covers, here the two whose urgency is
  // normal.
  EXPECT_TRUE(has(project, "<span title=\"Checks failed; Merged\">" + chip_html("wait", "Normal") +
                               "</span> <span class=dim>(default)</span>"));
  // A channel id with no record is shown as the id itself, so a rule pointing at a removed channel
  // stays readable.
  EXPECT_TRUE(has(project, "team, gone"));
  EXPECT_TRUE(has(project, "value=rule_silence>Silence"));
  // The default rule r1 offers Silence in place of Remove, and r3 belongs to the other list, so r2
  // has the one remove button.
  EXPECT_EQ(count_of_text(project, "value=rule_remove"), 1u);
  EXPECT_TRUE(has(project, "<td>Checks failed</td>") || has(project, ">Checks failed<"));
  EXPECT_TRUE(has(project, "The &lt;web&gt;"));
  // An empty channel list is how silencing is stored, as r2 shows here.
  EXPECT_TRUE(has(project, "<span class=dim>nobody (silenced)</span>"));
  EXPECT_TRUE(has(project, ">weekly<"));
  EXPECT_TRUE(has(project, "every project"));
  // The When choices: urgencies, then groups in first-seen order, the unnamed one as "Other".
  const size_t prs = project.find("<optgroup label=\"PRs\">"), other = project.find("<optgroup label=\"Other\">");
  // Both must be found before the order is compared: npos is the largest size_t, so a missing
  // "Other" group would otherwise pass the last comparison.
  ASSERT_NE(prs, std::string::npos);
  ASSERT_NE(other, std::string::npos);
  EXPECT_LT(project.find("By urgency"), prs);
  EXPECT_LT(prs, other);
  EXPECT_TRUE(has(project, "<option value=\"move.red\">Checks failed</option><option value=\"move.merged\">Merged</option></optgroup>"));
  EXPECT_TRUE(has(project, "<option value=\"api\">api</option>"));
  // The closing fieldset right after "team" shows that the viewer's own channel "<me>" is not
  // offered for a project rule.
  EXPECT_TRUE(has(project, "<label class=check><input type=checkbox name=\"ch.c1\" value=on> team</label></fieldset>"));
  // The viewer's list: its own rule, the project named as itself, and no form without an own channel.
  EXPECT_TRUE(has(own, ">zzz<"));
  EXPECT_TRUE(has(own, ">nope<"));
  // The remove form of an own rule carries personal=1, so the post reaches the same list the rule
  // was shown in.
  EXPECT_TRUE(has(own, "<input type=hidden name=personal value=1><button class=btn name=do value=rule_remove>"));
  EXPECT_TRUE(has(own, "<p class=dim>Add a channel first: a rule sends to one.</p>"));
  EXPECT_FALSE(has(own, "Add a rule"));
}

TEST(FormPickers, FieldsBoxesNamesAndChannelKinds) {
  // Near misses sit among the real keys: "ev" and "e.x" lack the "ev." prefix, "ev.stall" is empty
  // and so not ticked, "f.topic" holds only spaces, and "ch.n" is a number rather than a string.
  const json form = {{"f.url", "  https://a.example  "}, {"f.topic", "   "}, {"f.", "v"}, {"ev.landed", "1"},
                     {"ev.red", "1"}, {"ev.stall", ""}, {"ev", "1"}, {"e.x", "1"}, {"ch.b2", "1"}, {"ch.a1", "1"},
                     {"ch.n", 5}};
  // Pairs and ticks come out in key order, not form order, since a nlohmann object keeps its keys
  // sorted: "b2" was given before "a1" but follows it.
  EXPECT_EQ(channel_field_pairs(form),
            (std::vector<std::pair<std::string, std::string>>{{"", "v"}, {"url", "https://a.example"}}));
  EXPECT_EQ(ticked_event_kinds(form), (std::vector<std::string>{"landed", "red"}));
  EXPECT_EQ(ticked_channels(form), (std::vector<std::string>{"a1", "b2"}));
  // A form that is not an object has nothing ticked, rather than raising an error.
  EXPECT_TRUE(ticked_channels(json::array({"ch.x"})).empty());
  const json records = json::array({{{"id", "a"}, {"name", "<A>"}}, {{"id", "b"}}});
  // A known id becomes its record's name and an unknown one stands as itself; both are escaped
  // here, so the caller must not escape them again.
  EXPECT_EQ(channel_names(json::array({"a", 5, "b", "<z>"}), records),
            (std::vector<std::string>{"&lt;A&gt;", "", "&lt;z&gt;"}));
  // The match is exact on case: "plugin" has its own description, while "Plugin" gets the general
  // operator text, as "slack" does. The number 3 is skipped, so five entries give four lines.
  EXPECT_EQ(channel_kind_text(json::array({"webhook", "slack", "Plugin", 3, "plugin"})),
            (std::vector<std::string>{"Webhooks (each event sent as JSON in a POST to your URL)",
                                      "slack (set up by the operator)", "Plugin (set up by the operator)",
                                      "notify plugins the operator installed on the host"}));
}

}  // namespace
}  // namespace halvorix::ui
