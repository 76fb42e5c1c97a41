// The console setup wizard driven by piped answers: the claim, each step's
// questions and defaults, failures shown and steps skipped, and the end of
// the input. (A run through a real terminal is the setup road test.)

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/boot/console_setup.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/setup_choices.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/web/ui_address.hpp"

namespace halvorix::daemon::console_setup_test {

using json = nlohmann::json;

// Runs the wizard in process against a fresh home in a temporary directory, with string streams in
// place of a terminal. SetUp builds a context whose run callback notes each operation in asked,
// then fakes it, returns a canned reply or carries it out on the home. A test sets refuse_ui and
// answers first, calls run with the whole input as one string, then checks the transcript, the
// noted calls and the stored step states. The home outlives a run, so a second run in the same
// test starts from what the first recorded.
class ConsoleSetupTest : public boot_fixture::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home"));
    ctx.home = home->path;
    ctx.tenants = [this] { return list_tenants(*home); };
    // The call is noted before anything can fail, so refused operations show up in asked too. The
    // flags are read at call time through this, which lets a test change them between two runs.
    ctx.run = [this](const std::optional<std::string>& tenant, std::string_view op, const json& args) -> Result<json> {
      asked.push_back({std::string(op), args});
      if (op == "ui_setup") {
        if (refuse_ui) return fail("nothing listens there");
        // The real operation is not run here, so the stub records the step itself; otherwise the
        // address would still count as unset.
        HX_TRY(mark_setup_step(home->path, "address", "done", "https://x"));
        return json{{"url", "https://x"}, {"said", {"UI: https://x"}}};
      }
      // Only the step is recorded here. Without a canned reply the call still goes on to the real
      // operation below.
      if (op == "setup_agent") HX_TRY(mark_setup_step(home->path, "agent", "done", ""));
      if (auto canned = answers.find(std::string(op)); canned != answers.end()) return canned->second;
      return run_host_call_here(*home, tenant, op, args);
    };
  }
  // The transcript of one run with these answers, and how it ended.
  std::pair<std::string, Status> run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    Status done = run_console_setup_with(*home, ctx, Console{&in, &out, false});
    return {out.str(), done};
  }
  void record(std::initializer_list<const char*> steps) {
    for (const char* s : steps) ASSERT_TRUE(mark_setup_step(home->path, s, "done", ""));
  }
  // An unknown id gives "absent" rather than a failure. The view is kept in a local because the
  // loop refers into it.
  std::string state_of(const std::string& step) {
    const json status = setup_status_view(home->path);
    for (const json& s : status["steps"])
      if (s["id"] == step) return s["state"];
    return "absent";
  }

  struct Asked {
    std::string op;
    json args;
  };
  std::unique_ptr<Home> home;
  SetupContext ctx;
  std::vector<Asked> asked;
  // Replies keyed by operation name. An entry for ui_setup would have no effect, as that operation
  // returns before the lookup.
  std::map<std::string, json> answers;
  bool refuse_ui = false;
};

TEST_F(ConsoleSetupTest, ClaimsOnceThenSaysItIsComplete) {
  // With every step recorded up front, the run has nothing to ask, so empty input is enough to
  // reach the end.
  record({"address", "tenants", "backends", "forge", "repos", "webhooks", "updates", "cloud", "agent"});
  auto [first, ok1] = run("");
  ASSERT_TRUE(ok1) << ok1.error().to_string();
  const std::string lead =
      "This install is now yours. Your operator token, shown once (it signs you in to the web setup and is the host "
      "token for `halvorix call` from another machine):\n  ";
  ASSERT_TRUE(first.starts_with(lead)) << first;
  // The lead ends with the indent, so the token starts right at lead.size() and runs to the next
  // line break; the second break leaves a blank line after it.
  const size_t token_end = first.find('\n', lead.size());
  EXPECT_EQ(first.substr(token_end, 2), "\n\n");
  EXPECT_TRUE(first.ends_with("Setup is complete. Every step is recorded; change one in Settings or with its operation "
                              "(`halvorix call <op>`).\n"));
  auto [second, ok2] = run("");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(second, "Setup is complete. Every step is recorded; change one in Settings or with its operation "
                    "(`halvorix call <op>`).\n");
}

TEST_F(ConsoleSetupTest, TheInputEndingEndsTheRunAndTheNextResumes) {
  auto [out, done] = run("");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "the input ended");
  EXPECT_NE(out.find("== Address: "), std::string::npos);
  EXPECT_NE(out.find("Which address do your other machines use to reach this one? A number above, an address, or a "
                     "name"),
            std::string::npos);
  // Three failed attempts: the address is not set.
  refuse_ui = true;
  // Each attempt takes three lines: the address and two blanks that accept defaults. Nine lines
  // therefore cover three attempts, and the run ends with its own error, not for lack of input.
  auto [again, failed] = run("10.0.0.7\n\n\n10.0.0.7\n\n\n10.0.0.7\n\n\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "the address was not set");
  size_t shown = 0;
  for (size_t at = 0; (at = again.find("  not done: nothing listens there", at)) != std::string::npos; ++at) ++shown;
  EXPECT_EQ(shown, 3u);
  EXPECT_EQ(again.find("This install is now yours"), std::string::npos);  // claimed already
}

TEST_F(ConsoleSetupTest, AddressAndTenantsThenEveryStepDeclined) {
  answers["setup_agent"] = json{{"said", {"line one"}}, {"token", "agent-token"}};
  // A port nothing listens on, for the listening test.
  auto probe = bind_ui_listener("0.0.0.0:0");
  ASSERT_TRUE(probe);
  const std::string at = *probe->local_address();
  const std::string port = at.substr(at.rfind(':') + 1);
  // The probe's socket is let go before the run, since the wizard has to find the port free.
  probe = ListenSocket();
  // Each line break ends one answer, in the order the wizard asks. A line added or dropped shifts
  // every later answer to the wrong question.
  const std::string input =
      "fe80::1\n" + port + "\nlocalhost\n"  // address
      "-bad-\nacme\nyes\nbeta\n\n"   // tenants: a bad name, then two
      "nope\naws\n\n"                // compute: not here, an unknown provider, none
      "\n\n"                         // forge tokens skipped
      "c\nacme\n\n"                  // repos: a tenant that is not, then none added
      "beta\nhttp://hooks\n"         // webhooks refused
      "\n\n"                         // updates: the first tenant, no channel
      "\n"                           // cloud: no
      "\nbeta\n\n";                  // agent: yes, for beta, named agent
  auto [out, done] = run(input);
  ASSERT_TRUE(done) << done.error().to_string() << "\n" << out;
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().op, "ui_setup");
  // Three lines were typed but four arguments arrive: cert is filled in without a question of its
  // own in this input.
  EXPECT_EQ(asked.front().args, (json{{"host", "fe80::1"}, {"cert", "ip"}, {"port", port}, {"reach", "localhost"}}));
  EXPECT_NE(out.find("Port [443]: "), std::string::npos);
  EXPECT_NE(out.find("  not done: "), std::string::npos);  // the bad tenant name
  EXPECT_NE(out.find("Another tenant? (y/N): "), std::string::npos);
  EXPECT_NE(out.find("Run checks on this machine? (Y/n): "), std::string::npos);
  EXPECT_NE(out.find("Add a provider (brindlow, ssh; Enter for none): "), std::string::npos);
  EXPECT_NE(out.find("  no provider `aws`\n"), std::string::npos);
  EXPECT_NE(out.find("No compute yet: nothing runs until one is added"), std::string::npos);
  EXPECT_NE(out.find("Forge token for acme (a token that can read repos, write statuses and merge; Enter to skip): "
                     "Forge token for beta"),
            std::string::npos);  // no line break after a token that was not typed on a terminal
  // Answers are not echoed into the transcript, so a repeated question follows the first one
  // directly.
  const std::string which = "Which tenant (acme, beta) [acme]: ";
  EXPECT_NE(out.find(which + which), std::string::npos);  // asked again after "c"
  EXPECT_NE(out.find("  not done: the public address starts https://"), std::string::npos);
  EXPECT_NE(out.find("Link to halvorix.dev to watch this install from the browser (optional, outbound only)? (y/N): "),
            std::string::npos);
  EXPECT_NE(out.find("  line one\n  The token, shown once:\n    agent-token\n"), std::string::npos);
  // The blank lines took the defaults: yes to the agent, and "agent" as its name.
  EXPECT_EQ(asked.back().args, (json{{"tenant", "beta"}, {"who", "agent"}}));
  for (const char* s : {"backends", "forge", "repos", "webhooks", "updates", "cloud"}) EXPECT_EQ(state_of(s), "skipped") << s;
  EXPECT_EQ(state_of("tenants"), "done");
  EXPECT_EQ(*list_tenants(*home), (std::vector<std::string>{"acme", "beta"}));
}

TEST_F(ConsoleSetupTest, QuestionsAndTheirDefaults) {
  // In each row with a typed word, fallback is the opposite of want, so the default alone cannot
  // make it pass.
  struct Case {
    std::string answer;
    bool fallback, want;
  } cases[] = {{"\n", true, true},   {"\n", false, false},   {"Yes\n", false, true}, {"yep\n", false, true},
               {"Y\n", false, true},  {"nope\n", true, false}, {" n \n", true, false}, {"", true, true}};
  for (const Case& c : cases) {
    std::istringstream in(c.answer);
    std::ostringstream out;
    auto got = ask_yes_no(Console{&in, &out, false}, "Go?", c.fallback);
    if (c.answer.empty()) {
      EXPECT_FALSE(got);  // no byte at all: the input ended
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.answer;
    EXPECT_EQ(out.str(), c.fallback ? "Go? (Y/n): " : "Go? (y/N): ");
  }
  // Both calls read from one stream: the blank line yields the default, and the next line comes
  // back trimmed. An empty default shows no brackets in the prompt.
  std::istringstream in("\n  typed  \n");
  std::ostringstream out;
  const Console console{&in, &out, false};
  EXPECT_EQ(*ask_line(console, "Name", "local"), "local");
  EXPECT_EQ(*ask_line(console, "Name", ""), "typed");
  EXPECT_EQ(out.str(), "Name [local]: Name: ");
}

}  // namespace halvorix::daemon::console_setup_test
