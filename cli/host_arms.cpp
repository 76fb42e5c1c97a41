/*
 * Binds the command paths for hosts, updates, cloud, tenants and secrets to their handlers. A
 * handler takes its own command type out of the parsed variant and mostly passes it on as an
 * operation name with JSON arguments to run_host_op, or to a compute_ function. host_join_arm does
 * more: it picks a token, then either joins as a compute backend or gathers address, identity and
 * folders and runs the agent loop. A path must be bound to the handler of its own command type,
 * since std::get throws on another.
 */
#include <signal.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/agent_host.hpp"
#include "cli/arms.hpp"
#include "cli/client/saved_logins.hpp"
#include "cli/call.hpp"
#include "cli/compute_host.hpp"
#include "cli/home.hpp"
#include "cli/host_join.hpp"
#include "cli/host_op.hpp"
#include "cli/login.hpp"

namespace halvorix::cli {

namespace detail_host_arms {

// Whether two addresses name one install: the same with trailing "/" cut.
bool same_install(std::string_view a, std::string_view b) {
  return base::without_trailing_slashes(a) == base::without_trailing_slashes(b);
}


// The value piped to `secret`: one line ending cut, nothing else.
Result<std::string> secret_value(std::string text) {
  // "abc\r\n" gives "abc" and "abc\n\n" gives "abc\n". A "\r" without "\n" after it stays, and
  // input of a bare line ending fails as empty.
  if (text.ends_with("\n")) {
    text.pop_back();
    if (text.ends_with("\r")) text.pop_back();
  }
  if (text.empty()) return fail("no value on stdin");
  return text;
}

Outcome update_arm(const Cli& cli) {
  const auto& update = std::get<cmd::Update>(cli.command);
  if (!update.sub) return run_host_op(std::nullopt, "update_status", nlohmann::json::object());
  return std::visit(
      [](const auto& sub) -> Outcome {
        using T = std::decay_t<decltype(sub)>;
        // The last branch reads sub.mode, so a new subcommand type without that member fails to
        // compile until it gets a branch here.
        if constexpr (std::is_same_v<T, cmd::UpdateStatus>)
          return run_host_op(std::nullopt, "update_status", nlohmann::json::object());
        else if constexpr (std::is_same_v<T, cmd::UpdateCheck>)
          return run_host_op(std::nullopt, "update_check", nlohmann::json::object());
        else if constexpr (std::is_same_v<T, cmd::UpdateNow>)
          return run_host_op(std::nullopt, "update_now", nlohmann::json::object());
        else
          return run_host_op(std::nullopt, "update_settings", {{"mode", sub.mode}});
      },
      *update.sub);
}

Outcome cloud_arm(const Cli& cli) {
  const auto& cloud = std::get<cmd::Cloud>(cli.command);
  if (const auto* c = std::get_if<cmd::CloudConnect>(&cloud.sub))
    return run_host_op(std::nullopt, "cloud_connect", {{"tenant", c->tenant}, {"url", c->url}});
  if (const auto* d = std::get_if<cmd::CloudDisconnect>(&cloud.sub))
    return run_host_op(std::nullopt, "cloud_disconnect", {{"tenant", d->tenant}});
  if (const auto* l = std::get_if<cmd::CloudLink>(&cloud.sub))
    return run_host_op(std::nullopt, "cloud_link", {{"tenant", l->tenant}, {"hash", base::json_text_or_null(l->hash)}, {"remove", l->remove}});
  // The three other alternatives have returned by now; std::get throws if a new one reaches this
  // line.
  const auto& access = std::get<cmd::CloudAccess>(cloud.sub);
  if (const auto* s = std::get_if<cmd::CloudAccessSetup>(&access.sub)) {
    // The list travels as one string: "a" and "b" become "a,b", and no entries give an empty
    // string.
    std::string allow;
    for (const auto& a : s->allow) allow += (allow.empty() ? "" : ",") + a;
    return run_host_op(std::nullopt, "cloud_access_setup", {{"team", s->team}, {"allow", allow}});
  }
  if (std::holds_alternative<cmd::CloudAccessCheckOn>(access.sub))
    return run_host_op(std::nullopt, "cloud_check_on", nlohmann::json::object());
  // Whatever is neither setup nor check-on ends here as check-off, so a new access subcommand
  // needs its test above this line.
  return run_host_op(std::nullopt, "cloud_check_off", nlohmann::json::object());
}

// Set by TERM or INT while an agent host's loop runs.
std::atomic<bool> agent_host_stop{false};

// `host join`: the token decides the road. A compute join token makes this
// machine a backend; an agent's login makes it an agent host, whose work
// loop runs here in the foreground for ever.
Outcome host_join_arm(const Cli& cli) {
  const auto& join = std::get<cmd::HostJoin>(std::get<cmd::Host>(cli.command).sub);
  // A missing login is no failure yet: a compute token does without one, and an agent may bring
  // its address and token otherwise.
  auto here = login_here(std::nullopt);
  HX_ASSIGN(JoinChoice choice,
            choose_join_token(process_join_token_sources(), join.token_file, join.url.has_value(), here.has_value()));
  if (choice.compute) {
    if (!join.url) return fail("give the install's address: halvorix host join https://<address> --ca sha256:<fingerprint>");
    return compute_join(join, *choice.compute, cli.ca);
  }
  std::optional<Login> login;
  if (here) login = static_cast<const Login&>(*here);
  // An address given names its install: its saved login, when the one of
  // this directory is another's.
  if (join.url && (!login || !same_install(login->url, *join.url)))
    if (auto path = client_config_path())
      if (auto saved = read_logins(*path)) login = saved_login_for_url(*saved, *join.url);
  // The pair is address, then token. This comes after the saved-login lookup above, so that a
  // token saved for the given address can serve when no other was supplied.
  HX_ASSIGN(auto address, agent_host_login(join.url, choice.agent_token, login));
  HX_ASSIGN(auto identity, commit_identity(join.name, join.email, "."));
  // HOME is needed even with --state, because the agent's configuration takes it.
  const char* user_home = std::getenv("HOME");
  if (!user_home) return fail("no HOME");
  std::filesystem::path state;
  if (join.state) {
    state = *join.state;
  } else {
    HX_ASSIGN(std::filesystem::path home, home_dir());
    state = home / "host";
  }
  Login agent;
  agent.url = address.first;
  agent.token = address.second;
  // A CA is carried over just from a login for the same install; otherwise the one saved for this
  // address is looked up, and it may stay unset.
  if (login && same_install(login->url, agent.url)) agent.ca = login->ca;
  if (!agent.ca)
    if (auto path = client_config_path()) agent.ca = saved_ca_for_url(*path, agent.url);
  HX_ASSIGN(daemon::HostWorkConfig config, agent_host_config(join, agent, std::move(identity), user_home, state));
  // Beside the user's home, the runtime never sees the client's own dirs:
  // the saved logins (this host's token among them) and the program's home.
  if (auto saved = client_config_path()) config.fence.hidden.push_back(saved->parent_path());
  // Both folders must be added before config is moved into the shared const object below, after
  // which it can't be changed.
  if (auto own = home_dir()) config.fence.hidden.push_back(*own);
  // TERM or INT stops the loop, which hands back what it claimed.
  config.stop = &agent_host_stop;
  // The handler has no captures, so it can serve as a plain function pointer, and it does nothing
  // but set the flag. With sa_flags zero, a blocking system call that can be interrupted mostly
  // returns early with EINTR rather than being restarted.
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) { agent_host_stop.store(true); };
  sigemptyset(&on_stop.sa_mask);
  ::sigaction(SIGTERM, &on_stop, nullptr);
  ::sigaction(SIGINT, &on_stop, nullptr);
  HX_TRY(daemon::run_host_work(std::make_shared<const daemon::HostWorkConfig>(std::move(config)), std::chrono::seconds(30),
                               stdout, &agent_host_stop));
  return true;
}

}  // namespace detail_host_arms

using namespace detail_host_arms;

// Assignment by path replaces a handler already in the table, so for a path bound twice the later
// call wins.
void add_host_arms(HandlerTable& table) {
  for (const char* path : {"update", "update status", "update check", "update now", "update mode"}) table[path] = update_arm;
  table["host join"] = host_join_arm;
  table["host run"] = [](const Cli& cli) -> Outcome {
    return compute_run(std::get<cmd::HostRun>(std::get<cmd::Host>(cli.command).sub));
  };
  table["host leave"] = [](const Cli& cli) -> Outcome {
    return compute_leave(std::get<cmd::HostLeave>(std::get<cmd::Host>(cli.command).sub));
  };
  table["host shell"] = [](const Cli& cli) -> Outcome {
    return compute_shell(std::get<cmd::HostShell>(std::get<cmd::Host>(cli.command).sub));
  };
  table["host reap"] = [](const Cli& cli) -> Outcome {
    return compute_reap(std::get<cmd::HostReap>(std::get<cmd::Host>(cli.command).sub));
  };
  table["stage"] = [](const Cli& cli) -> Outcome {
    return run_host_op(std::nullopt, "update_stage", {{"binary", std::get<cmd::Stage>(cli.command).binary.string()}});
  };
  table["tenant"] = [](const Cli& cli) -> Outcome {
    return run_host_op(std::nullopt, "tenant_add", {{"name", std::get<cmd::Tenant>(cli.command).name}});
  };
  table["token"] = [](const Cli& cli) -> Outcome {
    const auto& t = std::get<cmd::Token>(cli.command);
    return run_host_op(std::nullopt, "token_mint", {{"tenant", base::json_text_or_null(t.tenant)}, {"who", t.who}, {"scope", base::json_text_or_null(t.scope)}});
  };
  // The value comes from standard input, so it doesn't appear in the process's argument list.
  // Empty input fails before the operation is run.
  table["secret"] = [](const Cli& cli) -> Outcome {
    const auto& s = std::get<cmd::Secret>(cli.command);
    HX_ASSIGN(std::string text, read_stdin_text());
    HX_ASSIGN(std::string value, secret_value(std::move(text)));
    return run_host_op(s.tenant, "set_secret",
                       {{"name", s.name}, {"value", value}, {"repos", base::json_text_or_null(s.repos)}, {"checks", base::json_text_or_null(s.checks)}});
  };
  table["forge-token"] = [](const Cli& cli) -> Outcome {
    const auto& f = std::get<cmd::ForgeToken>(cli.command);
    HX_ASSIGN(std::string text, read_stdin_text());
    // Blank space at both ends is cut here, unlike in `secret`, where it may belong to the value.
    const std::string token(base::trim_unicode_space(text));
    if (token.empty()) return fail("no token on stdin");
    return run_host_op(f.tenant, "set_forge_token", {{"token", token}});
  };
  for (const char* path : {"cloud connect", "cloud disconnect", "cloud link", "cloud access setup",
                           "cloud access check-on", "cloud access check-off"})
    table[path] = cloud_arm;
  table["call"] = [](const Cli& cli) -> Outcome {
    const auto& c = std::get<cmd::Call>(cli.command);
    std::vector<std::string> rest = c.rest;
    // The parsed help flag goes back in front of the words, as the operation's first argument: "x"
    // with help set becomes "--help", "x".
    if (c.help) rest.insert(rest.begin(), "--help");
    return cli_call_op(c.tenant, c.op, std::move(rest));
  };
}

}  // namespace halvorix::cli
