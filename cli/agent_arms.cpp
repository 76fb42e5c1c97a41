// The agent side of the command line: `done`, `poke`, `mcp` and `ci
// --no-pr`, each run from a clone against the install its login reaches.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "cli/answer_text.hpp"
#include "cli/arms.hpp"
#include "cli/checkout.hpp"
#include "cli/client/agent_setup.hpp"
#include "cli/ci_run.hpp"
#include "cli/client/bridge_texts.hpp"
#include "cli/client/install_client.hpp"
#include "cli/client/mcp_bridge.hpp"
#include "cli/client/saved_logins.hpp"
#include "cli/login.hpp"

namespace halvorix::cli {

using nlohmann::json;

namespace detail_agent_arms {

Outcome done_arm(const Cli& cli) {
  const auto& done = std::get<cmd::Done>(cli.command);
  HX_ASSIGN(LoginInUse login, resolve_login(done.tenant, done.dir));
  HX_ASSIGN(json request, done_request(done.dir, DoneOptions{done.fixes, done.title, done.body}, &login));
  // The install sees the pushed head at once; whatever it says is not ours.
  (void)call_install_op(login, "poke", json{{"repo", request["repo"]}, {"branch", request["branch"]}});
  HX_ASSIGN(json answer, call_install_op(login, "done", request));
  if (json_output()) {
    print_answer(stdout, answer, {});
    return true;
  }
  fmt::print("{}", done_line(request, answer));
  if (!has_prepush_hook(done.dir)) fmt::print("{}", kPrePushHint);
  std::fflush(stdout);
  return true;
}

Outcome poke_arm(const Cli& cli) {
  const auto& poke = std::get<cmd::Poke>(cli.command);
  // A git hook must never fail a push, nor print in it.
  if (poke.quiet) silence_version_warning();
  auto answer = poke_install(poke.dir, poke.any);
  if (poke.quiet) return true;
  if (!answer) return fail(std::move(answer).error());
  print_answer(stdout, *answer, {poke_line(*answer)});
  return true;
}

// Every 2 s: the saved login must still be the one this session started
// with; when it is not, the whole process ends with status 1.
void watch_saved_login(Login login, std::filesystem::path path) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto still = login_still_saved(login, path);
    if (!still) {
      fmt::print(stderr, "halvorix mcp: {}\n", still.error().to_string());
      std::fflush(stderr);
      std::fflush(stdout);
      ::_exit(1);
    }
  }
}

Outcome mcp_arm(const Cli& cli) {
  const auto& mcp = std::get<cmd::Mcp>(cli.command);
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return fail("no current directory");
  HX_ASSIGN(LoginInUse login, resolve_login(mcp.tenant, dir));
  if (mcp.all) {
    login.bound_repo.reset();
    login.all = true;
  }
  fmt::print(stderr, "halvorix mcp: {}\n", binding_text(login));
  std::fflush(stderr);
  if (!login.from_env) {
    HX_ASSIGN(std::filesystem::path path, client_config_path());
    std::thread(watch_saved_login, static_cast<const Login&>(login), path).detach();
  }
  HX_TRY(mcp_stdio_bridge(login, std::cin, stdout));
  return true;
}

// Registers the bridge with Claude Code once the login is seen to reach its
// tenant.
Outcome mcp_setup_arm(const Cli&) {
  HX_ASSIGN(LoginInUse login, login_here(std::nullopt));
  HX_ASSIGN(std::optional<std::string> tenant, login_tenant(login));
  fmt::print("the login reaches {}\n", tenant ? *tenant : login.url);
  std::fflush(stdout);
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::make("{}", ec.message()).context("this program's path"));
  HX_ASSIGN(std::vector<std::string> lines, mcp_setup("claude", exe.string(), "halvorix"));
  for (const auto& line : lines) fmt::print("{}\n", line);
  std::fflush(stdout);
  return true;
}

// `ci --no-pr` runs on the install of the clone's login; `ci --from` is
// judged in this process.
Outcome agent_ci_arm(const Cli& cli) {
  const auto& ci = std::get<cmd::Ci>(cli.command);
  if (!ci.no_pr) return ci_arm(cli);
  HX_ASSIGN(LoginInUse login, resolve_login(std::nullopt, ci.dir));
  CiRunInput input;
  input.dir = ci.dir;
  input.repo = ci.repo;
  // The clone's repo as `done` and `poke` find it: on any forge the login's
  // install serves, not only on GitHub.
  if (!input.repo) {
    HX_ASSIGN(std::string repo, checkout_repo(ci.dir, &login));
    input.repo = std::move(repo);
  }
  input.from = ci.from;
  input.check = ci.check;
  input.filter = ci.filter;
  input.command = ci.command;
  input.backend = ci.backend;
  HX_ASSIGN(json request, ci_command(input, stderr));
  OpCall call = [&login](const std::string& op, const json& args) { return call_install_op(login, op, args); };
  HX_ASSIGN(int code, show_ci_run(call, request, stdout, stderr));
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace detail_agent_arms

void add_agent_arms(HandlerTable& table) {
  table["done"] = detail_agent_arms::done_arm;
  table["poke"] = detail_agent_arms::poke_arm;
  table["mcp"] = detail_agent_arms::mcp_arm;
  table["mcp setup"] = detail_agent_arms::mcp_setup_arm;
  table["ci"] = detail_agent_arms::agent_ci_arm;
}

}  // namespace halvorix::cli
