/*
 * Checks the helpers that tie an agent's bridge session to one login and repo: the sentence
 * describing the binding, the patched initialize answer, the repo filled into tool calls, and the
 * metadata sent with a channel event. Each test feeds small JSON or login values straight to the
 * functions and compares the results, with no install or child process. Only the last test
 * involves time and a second thread, for the wait on an atomic flag.
 */
#include "cli/client/bridge_texts.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorix::cli::bridge_texts_test {

using nlohmann::json;

// The base for the saved-login cases: `bound_repo` stays unset, and the two repos are what the
// unbound sentence later counts as "its 2 repos".
LoginInUse saved_login() {
  LoginInUse l;
  l.url = "https://ci.example:7171";
  l.token = "hvx_t";
  l.tenant = "acme";
  l.repos = {"github.com/acme/web", "github.com/acme/api"};
  return l;
}

TEST(BridgeTexts, BindingSentences) {
  // `bound_repo` is set here too, yet the sentence leaves it out: a login from the environment is
  // described by its token's reach.
  LoginInUse env;
  env.from_env = true;
  env.bound_repo = "acme/web";
  EXPECT_EQ(binding_text(env), "Connected by HALVORIX_URL and HALVORIX_TOKEN: every repo that token reaches.");

  LoginInUse bound = saved_login();
  bound.bound_repo = "acme/web";
  EXPECT_EQ(binding_text(bound),
            "Bound to tenant acme (https://ci.example:7171) for repo acme/web: the work items, reds, greens and "
            "landings you are sent, and `my_work` and `watch`, cover acme/web only. `halvorix mcp --all` serves the "
            "whole tenant.");
  bound.who = "me";
  EXPECT_NE(binding_text(bound).find("(https://ci.example:7171) as me for repo acme/web"), std::string::npos);

  // With no `bound_repo` the sentence turns to the unbound form, and a missing tenant is spelled
  // out instead of left blank.
  LoginInUse loose = saved_login();
  loose.tenant.reset();
  EXPECT_EQ(binding_text(loose),
            "Bound to tenant (unknown tenant) (https://ci.example:7171), but this session did not start inside one "
            "of its 2 repos, so nothing is pushed to it. Calls that name a repo (`my_work`, `watch`, `claim`...) "
            "still work, and go to the login that holds that repo.");
}

TEST(BridgeTexts, InitializePatch) {
  // With no capabilities or instructions to start from, both are created; the leading space is the
  // joint that would follow the install's own text.
  json bare = json::object();
  patch_initialize_answer(bare, "B.");
  EXPECT_EQ(bare["capabilities"]["experimental"]["claude/channel"], json::object());
  EXPECT_EQ(bare["capabilities"]["logging"], json::object());
  const std::string text = bare["instructions"];
  EXPECT_TRUE(text.starts_with(" Your changes come back to you here:")) << text;
  EXPECT_TRUE(text.ends_with("`my_work` lists what is open now. B.")) << text;

  // Existing entries are merged: `tools` and the sibling `x` survive, while the channel's 1 and
  // the logging level are each replaced by an empty object.
  json full = {{"capabilities", {{"tools", json::object()}, {"experimental", {{"claude/channel", 1}, {"x", 2}}},
                                 {"logging", {{"level", "debug"}}}}},
               {"instructions", "Install says hi."}};
  patch_initialize_answer(full, "B.");
  EXPECT_EQ(full["capabilities"]["tools"], json::object());
  EXPECT_EQ(full["capabilities"]["experimental"], (json{{"claude/channel", json::object()}, {"x", 2}}));
  EXPECT_EQ(full["capabilities"]["logging"], json::object());
  EXPECT_TRUE(full["instructions"].get<std::string>().starts_with("Install says hi. Your changes come back"));
}

TEST(BridgeTexts, ScopeCallToRepo) {
  auto call = [](const char* tool, json args) {
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
  };
  // A repo is filled in when the arguments are not an object, or when `repo` is absent or null. An
  // empty string counts as given and stays. `claim` and methods other than `tools/call` are left
  // alone.
  struct Case {
    json message;
    bool changed;
    json arguments;  // after
  } cases[] = {
      {call("watch", "text"), true, {{"repo", "acme/web"}}},
      {call("my_work", {{"repo", nullptr}}), true, {{"repo", "acme/web"}}},
      {call("my_work", {{"since", 3}}), true, {{"since", 3}, {"repo", "acme/web"}}},
      {call("watch", {{"repo", ""}}), false, {{"repo", ""}}},
      {call("my_work", {{"repo", "acme/api"}}), false, {{"repo", "acme/api"}}},
      {call("claim", json::object()), false, json::object()},
      {json{{"method", "tools/list"}, {"params", {{"name", "watch"}, {"arguments", json::object()}}}}, false,
       json::object()},
  };
  // Not const, because the message is edited in place and the return value only says whether it
  // changed.
  for (auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(scope_call_to_repo(c.message, "acme/web"), c.changed);
    EXPECT_EQ(c.message["params"]["arguments"], c.arguments);
  }
  // A batch is an array, not a single call, so it is reported unchanged even though it holds a
  // `watch`.
  json array = json::array({call("watch", json::object())});
  EXPECT_FALSE(scope_call_to_repo(array, "acme/web"));
}

TEST(BridgeTexts, OpTakesRepoAndRepoArg) {
  EXPECT_TRUE(op_takes_repo("my_work"));
  EXPECT_TRUE(op_takes_repo("watch"));
  EXPECT_FALSE(op_takes_repo("no_such_op"));
  EXPECT_FALSE(op_takes_repo(""));
  EXPECT_FALSE(op_takes_repo("tenant_add"));  // the host's

  // Without a repo the arguments pass through; with one, it overwrites a repo already there,
  // unlike the scoping above.
  EXPECT_EQ(with_repo_arg(json::object(), std::nullopt), json::object());
  EXPECT_EQ(with_repo_arg(json{{"repo", "x/y"}, {"a", 1}}, "acme/web"), (json{{"repo", "acme/web"}, {"a", 1}}));
}

TEST(BridgeTexts, ChannelMeta) {
  // `kind` comes from the first argument, so it is present even for a source that is no object.
  // The change number 12 becomes the text "12"; a negative, fractional or textual change is
  // dropped, as is a repo that is not text, and `text` is not copied.
  struct Case {
    json source;
    json meta;
  } cases[] = {
      {{{"change", 12}, {"repo", "acme/web"}, {"from", "fix-1"}, {"state", "red"}, {"text", "x"}},
       {{"change", "12"}, {"from", "fix-1"}, {"kind", "red"}, {"repo", "acme/web"}, {"state", "red"}}},
      {{{"change", -1}}, {{"kind", "red"}}},
      {{{"change", 1.5}}, {{"kind", "red"}}},
      {{{"change", "12"}, {"repo", 3}}, {{"kind", "red"}}},
      {"not an object", {{"kind", "red"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_meta("red", c.source), c.meta) << c.source.dump();
}

TEST(BridgeTexts, WaitForFlagEndsSoonAfterTheFlag) {
  std::atomic<bool> flag{false};
  // The thread holds `flag` by reference, so it must be joined before the flag goes out of scope.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag = true;
  });
  const auto start = std::chrono::steady_clock::now();
  wait_for_flag(flag);
  // Taken before the join, so that only the wait itself is measured.
  const auto took = std::chrono::steady_clock::now() - start;
  setter.join();
  // Ended by the flag, not by its cap of 20 looks 250 ms apart.
  EXPECT_TRUE(flag.load());
  // The cap is 20 × 250 ms = 5000 ms, and the flag is set after about 100 ms, which leaves a slow
  // machine ample room.
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

}  // namespace halvorix::cli::bridge_texts_test
