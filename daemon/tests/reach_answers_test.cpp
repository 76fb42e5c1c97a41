// What a token with a reach sees: for every op whose answer the reach
// filters narrow, and for tokens reaching one project, another, both and
// all, the answer names no repo beyond the token's reach (in a `repo`, a
// key or a word of any text), and still names the repos within it.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/api/op_reach.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "seam/store.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon::reach_answers_test {

using nlohmann::json;
using op_fixture::holder;

// The repo names a JSON value holds anywhere: as a member's key, or as a
// word of a text (words part as the reach filter parts them; owner__name
// key forms read as names).
void names_in(const json& value, const std::set<std::string>& repos, std::set<std::string>& found) {
  // Cuts one text into words and notes each repo a word names. The last word may have no separator
  // after it, so the text is flushed once more at its end.
  const auto note = [&](std::string_view text) {
    std::string word;
    // Asks about one repo at a time, with a set holding only that repo, because the answer is used
    // as a yes or no: asked with all of `repos` at once, it would not tell which one the word
    // named.
    const auto flush = [&] {
      // Two separators in a row, as in "), ", leave an empty word, which is skipped.
      if (!word.empty())
        for (const std::string& r : repos)
          if (names_hidden_repo(std::set<std::string, std::less<>>{r}, word)) found.insert(r);
      word.clear();
    };
    // The loop has no step of its own: `i` moves by the length of the character just read, so a
    // space of several bytes is taken whole and never cut in the middle.
    for (size_t i = 0; i < text.size();) {
      const base::Utf8Char c = base::utf8_decode_at(text, i);
      // Bytes that do not decode are no separator and stay in the word. The test for cp < 0x80
      // must come before the cast to char: U+0128 cut down to one byte would be 0x28, an opening
      // parenthesis, and would split a word there. A slash or a hyphen does not part words, so
      // "o/a" stays whole.
      const bool breaks = c.ok && (base::is_unicode_space(c.cp) ||
                                   (c.cp < 0x80 && std::string_view("\"'(),:;[]`").find(char(c.cp)) != std::string_view::npos));
      if (breaks) flush();
      else word.append(text.substr(i, c.len));
      i += c.len;
    }
    // A text that is just "o/a" has no separator, so it is found only by this flush.
    flush();
  };
  // Numbers, booleans and null match none of the branches and add nothing.
  if (value.is_string()) {
    note(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    // The key is read as a text too, since an answer may be an object keyed by repo name, and a
    // leak there would not show in the values.
    for (const auto& [k, v] : value.items()) {
      note(k);
      names_in(v, repos, found);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) names_in(v, repos, found);
  }
}

// Seeds four repos in three projects, with the same kinds of record for each, so that whatever an
// op lists has something to show and something to hide. The records name their repo both in a
// field and, for some, inside a sentence, which puts the filtering of texts to the test as well.
class ReachAnswers : public op_fixture::AcmeOpsTest {
 protected:
  // The repos are registered first and the records written after them. A failed ASSERT returns
  // from SetUp at once, leaving the later records unwritten.
  void SetUp() override {
    open_acme("hx-reach-answers");
    const TokenHolder manage = holder({TokenScope::manage});
    for (const auto& [repo, project] : std::vector<std::pair<std::string, std::string>>{
             {"o/a", "one"}, {"o/b", "two"}, {"o/c", "two"}, {"o/d", "three"}}) {
      ASSERT_EQ(call_as(manage, "repo_add", {{"repo", repo}, {"project", project}}).status, 200) << repo;
      auto r = find_repo(ts(), repo);
      // Both the lookup and the repo inside it must be there before the project is read from it.
      ASSERT_TRUE(r && *r);
      // Keeps the project as stored with the repo, which the test later compares with the `id` the
      // `projects` op answers. o/b and o/c both write the entry "two", and the test counts on them
      // sharing one project.
      projects[project] = (*r)->project;
    }
    const uint64_t now = 1'700'000'000;
    // substr(2) drops the "o/" and leaves the letter: for "o/a" the head is "h-a", the question
    // "q-a" and the usage record "u-a".
    for (const std::string repo : {"o/a", "o/b", "o/c", "o/d"}) {
      MoveView m;
      m.repo = repo;
      m.from = "feat";
      m.to = "main";
      m.head = "h-" + repo.substr(2);
      m.state = "red";
      // The repo stands in the middle of a sentence here, so hiding it takes more than a look at
      // the `repo` member.
      m.why = "red: unit; see " + repo;
      m.author = "ann";  // the caller's own change: `my_work` lists it
      (*service->moves.lock())[repo].edit().push_back(m);
      Work w;
      w.repo = repo;
      w.from = "feat";
      w.to = "main";
      // push_back took a copy of `m`, so its head, set above, can still be read.
      w.head = *m.head;
      w.at = now;
      ASSERT_TRUE(write_open_work(ts(), w));
      Question q;
      q.id = "q-" + repo.substr(2);
      q.repo = repo;
      q.from = "feat";
      q.asked_by = "bot";
      q.question = "is " + repo + " ready?";
      q.at = now;
      ASSERT_TRUE(write_question(ts(), q));
      // The letter is made a capital for the secret's name: 'a' - 'a' + 'A' is 'A', so "o/a" gets
      // S_A. The full repo name then stands only in the scope.
      ASSERT_TRUE(home.secrets->put_secret(service->tenant_id, "S_" + std::string(1, char(repo[2] - 'a' + 'A')), "v",
                                           store::Scope{{repo}, {}, {}, false, false}));
      core::Record u;
      u.id = "u-" + repo.substr(2);
      u.tenant = service->tenant_id;
      u.repo = repo;
      u.move = "feat";
      u.started = now;
      u.ended = now + 60;
      ASSERT_TRUE(core::append_usage_record(ts(), u));
      events::publish_event(*service, "move.red", repo, "feat", "red", "red on " + repo, std::nullopt, json::object());
      // A triggered run, as the `events` op lists them.
      ASSERT_TRUE(seam::store_write(ts(), "triggers/runs/" + repo.substr(2) + ".json",
                                    json{{"repo", repo}, {"event", "push"}, {"ref", "main"}}.dump()));
    }
    // This secret's scope names no repo, so it belongs to no project. The end of the test below
    // expects it to be absent from the answer to a token with a reach.
    ASSERT_TRUE(home.secrets->put_secret(service->tenant_id, "ALL", "v", store::Scope{}));
  }

  // From the project name given to `repo_add` to the id stored for it. Tokens are given their
  // reach by id, so the tests look the ids up here.
  std::map<std::string, std::string> projects;
};

// Each op is called first without a reach and then with each reach in turn. The names found in an
// answer are held against two bounds: none outside `sees`, and, for the ops flagged so, none of
// `sees` missing. The second bound catches a filter that hides too much, which an empty answer
// would otherwise pass.
TEST_F(ReachAnswers, EveryFilteredAnswerShowsOnlyWhatTheReachAllows) {
  const std::set<std::string> all = {"o/a", "o/b", "o/c", "o/d"};
  struct Reach {
    std::string name;
    std::vector<std::string> projects;
    std::set<std::string> sees;
  };
  // o/d lies in project three, which none of the limited reaches include, so it must be absent
  // from their answers. An empty project list means no limit, not a reach of nothing.
  const std::vector<Reach> reaches = {
      {"project one", {projects["one"]}, {"o/a"}},
      {"project two", {projects["two"]}, {"o/b", "o/c"}},
      {"projects one and two", {projects["one"], projects["two"]}, {"o/a", "o/b", "o/c"}},
      {"no reach", {}, all},
  };
  struct Op {
    std::string name;
    json args;
    // Where this is false only the upper bound is checked, so an answer naming no repo passes.
    bool names_every_repo;  // the seeded records name each repo the token sees
  };
  const std::vector<Op> ops = {
      {"repos", json::object(), true},        {"moves", json::object(), true},
      {"work", json::object(), true},         {"questions", json::object(), true},
      {"secrets", json::object(), true},      {"events", json::object(), true},
      {"watch", {{"since", 0}, {"wait", 0}}, true},
      {"usage", json::object(), true},        {"jobs", json::object(), false},
      {"alarms", json::object(), true},       {"health", json::object(), true},
      {"my_work", json::object(), true},      {"landed", json::object(), false},
      {"projects", json::object(), true},     {"agent_budget", json::object(), false},
      {"capacity", json::object(), false},
  };
  for (const Op& op : ops) {
    // The status of this call is the yardstick: a reach may narrow what an op answers but must not
    // change its status. The same holder "ann" is used below, so that the project list is the only
    // difference.
    const auto unlimited = call_as(holder({TokenScope::manage}, "ann"), op.name, op.args);
    for (const Reach& reach : reaches) {
      SCOPED_TRACE(op.name + " with " + reach.name);
      const auto got = call_as(holder({TokenScope::manage}, "ann", reach.projects), op.name, op.args);
      ASSERT_EQ(got.status, unlimited.status) << got.body.dump();
      std::set<std::string> named;
      // Searched for all four repos, not just those in `sees`, as otherwise a repo beyond the
      // reach would never be found.
      names_in(got.body, all, named);
      for (const std::string& r : named) EXPECT_TRUE(reach.sees.contains(r)) << r << " in " << got.body.dump();
      // An op that answers with another status has no records to look for, so the names are
      // required only at 200.
      if (op.names_every_repo && got.status == 200) {
        for (const std::string& r : reach.sees) EXPECT_TRUE(named.contains(r)) << r << " missing: " << got.body.dump();
      }
    }
  }
  // Projects: only the token's own; tenant-wide secrets: never to a reach.
  const auto two = call_as(holder({TokenScope::manage}, "ann", {projects["two"]}), "projects");
  ASSERT_EQ(two.status, 200);
  // The size is asserted before element 0 is read, because indexing a const JSON array is not
  // bounds checked.
  ASSERT_EQ(two.body.size(), 1u);
  EXPECT_EQ(two.body[0]["id"], projects["two"]);
  // This loop would also pass on an empty list; that the repos' own secrets are still listed is
  // checked by the `secrets` row above.
  for (const json& s : call_as(holder({TokenScope::manage}, "ann", {projects["two"]}), "secrets").body)
    EXPECT_NE(s["name"], "ALL");
}

// Calls the filters directly on small JSON values, without a service behind them.
TEST(ReachFilters, HiddenElementsAndTheOwnFilters) {
  const std::set<std::string, std::less<>> hidden = {"owner/api"};
  json list = json::array({json{{"repo", "OWNER/API"}},
                           json{{"repo", "owner__api"}},
                           json{{"note", "red on (owner/api), see"}},
                           json{{"note", "red on\u00a0owner/api\u3000now"}},
                           json{{"note", "owner/api-two is fine"}},
                           json{{"repo", "owner/web"}, {"list", json::array({json{{"repo", "owner/api"}}, 1})}},
                           "owner/api"});
  // The first four elements go: the name in capitals, its owner__name form, in parentheses, and
  // between two non-ASCII spaces. "owner/api-two" stays because words are matched whole. The
  // nested list loses only its inner object and keeps the 1, and a bare string in a list is left
  // alone even when it is the hidden name.
  drop_hidden_elements(list, hidden);
  EXPECT_EQ(list, json::parse(R"([{"note":"owner/api-two is fine"},{"repo":"owner/web","list":[1]},"owner/api"])"));

  json projects = json::parse(R"([{"id":"p1"},{"id":"p2"},{"id":3},{"name":"x"}])");
  // An element with a numeric id, or with none, is dropped like one whose project is out of reach.
  keep_reach_projects(projects, {"p2"});
  EXPECT_EQ(projects, json::parse(R"([{"id":"p2"}])"));

  Repo api, web, cli;
  api.repo = "Owner/Api";
  api.project = "p1";
  web.repo = "owner/web";
  web.project = "p1";
  cli.repo = "owner/cli";
  cli.project = "p2";
  // The pairs keep the order and the spelling of the registered repos; nothing is lowercased.
  EXPECT_EQ(repo_project_pairs({api, web, cli}),
            (std::vector<std::pair<std::string, std::string>>{{"Owner/Api", "p1"}, {"owner/web", "p1"}, {"owner/cli", "p2"}}));
  const ReachSet reach = build_reach_set({api, web, cli}, {"p1"});
  EXPECT_EQ(reach.hidden, (std::set<std::string, std::less<>>{"owner/cli"}));
  json secrets = json::parse(R"([
      {"name":"BOTH","scope":{"repos":["owner/api","OWNER/WEB"]}},
      {"name":"HALF","scope":{"repos":["owner/api","owner/cli"]}},
      {"name":"ODD","scope":{"repos":["owner/web",7]}},
      {"name":"WIDE","scope":{"repos":[]}},
      {"name":"NONE","scope":{}},
      {"name":"BARE"}])");
  // A secret stays only if its scope names repos and none of them is out of reach. BOTH matches
  // whatever the case of the letters, HALF goes because of owner/cli, and the 7 in ODD does not
  // count against it. WIDE, NONE and BARE name no repo, so they go.
  keep_reach_secrets(secrets, reach);
  std::vector<std::string> kept;
  for (const json& s : secrets) kept.push_back(s["name"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"BOTH", "ODD"}));

  // A token that sees every registered repo gets its answer untouched.
  json answer = json::parse(R"({"o/x":{"repo":"o/x"},"list":[{"repo":"o/y"}]})");
  // The filter edits its argument in place, so the comparison needs a copy taken before.
  const json before = answer;
  limit_to_visible_repos(answer, {});
  EXPECT_EQ(answer, before);
}

}  // namespace halvorix::daemon::reach_answers_test
