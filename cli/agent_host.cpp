/*
 * Gives an agent host its work configuration and its way to call the install. agent_host_config
 * gathers the join options, login and identity into one record, and puts in it a call function
 * that goes through call_install_tool. That function folds the ways a call can fail into one
 * Result, so the work loop sees either the structured content or an error text.
 */
#include "cli/agent_host.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/client/install_client.hpp"
#include "daemon/host/agent_runtime.hpp"

namespace halvorix::cli {

Result<nlohmann::json> call_install_tool(const Login& login, std::string_view op, const nlohmann::json& args) {
  using nlohmann::json;
  auto answer = call_tool_over_http(login, op, args);
  if (!answer) return fail(std::move(answer).error().context("calling {}", op));
  // An answer that arrived can still carry a failure at two levels: a JSON-RPC error, where the
  // call itself was refused, or a result marked isError, where the tool ran and failed. The first
  // is checked before the result is read.
  const json& rpc_error = base::json_member(*answer, "error");
  if (!rpc_error.is_null()) {
    const std::string message = base::json_text_member(rpc_error, "message");
    return fail("{}: {}", op, message.empty() ? std::string("error") : message);
  }
  const json& result = base::json_member(*answer, "result");
  if (base::json_true(base::json_member(result, "isError"))) {
    std::string message = base::json_text_member(base::json_member(result, "structuredContent"), "error");
    // Without a structured error text, the first content item with a text gives the message; when
    // that is missing or empty too, the message is "error".
    if (message.empty())
      for (const json& c : base::json_member(result, "content").is_array() ? result["content"] : json::array())
        if (c.is_object() && c.contains("text") && c["text"].is_string()) {
          message = c["text"].get<std::string>();
          break;
        }
    return fail("{}: {}", op, message.empty() ? std::string("error") : message);
  }
  return base::json_member(result, "structuredContent");
}

Result<daemon::HostWorkConfig> agent_host_config(const cmd::HostJoin& join, const Login& login,
                                                 std::pair<std::string, std::string> identity,
                                                 const std::filesystem::path& user_home,
                                                 const std::filesystem::path& state_dir) {
  daemon::HostWorkConfig c;
  c.runtime = daemon::runtime_command_line(join.runtime);
  // An empty command line is refused here, before the rest of the configuration is built.
  if (c.runtime.empty()) return fail("no runtime: give --runtime claude, codex or a command line");
  c.credential_files = daemon::runtime_credential_files(join.runtime);
  c.url = login.url;
  c.token = login.token;
  // Blank entries are dropped: "a/x, ,b/y" gives two repos, and an empty option gives an empty
  // list.
  for (std::string_view r : base::split_at(join.repos, ',')) {
    const std::string_view t = base::trim_unicode_space(r);
    if (!t.empty()) c.repos.emplace_back(t);
  }
  c.workdir = join.workdir ? *join.workdir : state_dir / "work";
  c.clone_base = join.clone_base;
  c.identity = {std::move(identity.first), std::move(identity.second)};
  c.user_home = user_home;
  // The option is in minutes, the limit in seconds: 90 becomes 5400.
  c.time_limit = std::chrono::seconds(join.timeout_minutes * 60);
  // The login is captured by value because the configuration is returned and may outlive the
  // caller's reference.
  c.call = [login](std::string_view op, const nlohmann::json& args) { return call_install_tool(login, op, args); };
  // The authority the operator gave this host is one its git trusts too: a
  // clone base served under it is fetched from and pushed to.
  HX_ASSIGN(c.git_env, daemon::host_git_ca_env(state_dir, login.ca));
  return c;
}

}  // namespace halvorix::cli
