/*
 * Relays JSON-RPC lines between an agent and an install, one message at a time: each line is read,
 * perhaps rewritten or rerouted, then answered locally or by a post, and the answer is written
 * before the next line is read. The work follower is the one part that runs beside this loop, on
 * its own thread, and shares the output and a stop flag with it. Failed posts become JSON-RPC
 * errors and the loop goes on, while broken input, output or client setup ends it.
 */
#include "cli/client/mcp_bridge.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "cli/client/bridge_texts.hpp"
#include "cli/client/install_client.hpp"
#include "cli/client/login_choice.hpp"

namespace halvorix::cli {

using nlohmann::json;

// Callers pass a null id when the request had none. The code lies in the range JSON-RPC leaves to
// servers for their own errors.
std::string rpc_error_answer(const json& id, std::string_view message) {
  json answer = {{"error", {{"code", -32000}, {"message", std::string(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
  return base::json_compact(answer);
}

namespace detail_mcp_bridge {

// The HTTP settings of each (address, tenant) used so far.
class ClientTable {
 public:
  // A client is made on first use and then reused, so a session that switches between logins sets
  // each up once. A failed setup is not stored.
  Result<bound::HttpAgent> agent(const Login& login) {
    auto key = std::make_pair(login.url, login.tenant);
    auto it = agents_.find(key);
    if (it != agents_.end()) return it->second;
    HX_ASSIGN(bound::HttpAgent made, agent_for_login(login));
    agents_.emplace(key, made);
    return made;
  }

 private:
  std::map<std::pair<std::string, std::optional<std::string>>, bound::HttpAgent> agents_;
};

}  // namespace detail_mcp_bridge

Status mcp_stdio_bridge(const LoginInUse& login, std::istream& in, std::FILE* out,
                        const BridgeSetup& setup) {
  using namespace detail_mcp_bridge;
  BridgeOutput output;
  output.out = out;
  std::atomic<bool> stop{false};
  std::optional<std::thread> follower;
  bool follower_decided = false;
  ClientTable clients;

  // Every return below goes through here. The follower holds references to this function's locals,
  // so it must have ended before they go, and destroying a thread that is still joinable would
  // terminate the process.
  auto finish = [&](Status outcome) -> Status {
    stop.store(true);
    if (follower && follower->joinable()) follower->join();
    return outcome;
  };

  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::utf8_valid(line)) return finish(fail("standard input is not UTF-8 text"));
    if (base::trim_unicode_space(line).empty()) continue;

    // The message, when the line is JSON; the body is the line unless the
    // message was given the bound repo.
    std::optional<json> message;
    // A line that is not JSON is still posted as it came. Re-serialising happens only when the
    // repo was added, so other messages keep their exact text.
    if (auto parsed = base::json_value_from_str(line)) message = std::move(*parsed);
    std::string body = line;
    if (message && login.bound_repo && scope_call_to_repo(*message, *login.bound_repo))
      body = base::json_compact(*message);

    std::optional<json> id;
    std::string method;
    if (message && message->is_object()) {
      if (auto it = message->find("id"); it != message->end()) id = *it;
      method = base::json_text_member(*message, "method");
    }

    // A fresh copy for each message, so rerouting one call does not carry over to the next.
    Login target = static_cast<const Login&>(login);
    std::optional<std::string> local_answer;
    // A non-empty method is found only in a JSON object, which is what makes reading through
    // message valid here.
    if (method == "tools/call") {
      const std::string name = base::json_text(base::json_at(*message, {"params", "name"}));
      const json& repo = base::json_at(*message, {"params", "arguments", "repo"});
      if (login.all && name == "claim") {
        local_answer = rpc_error_answer(id.value_or(json()), kViewOnlyClaim);
      } else if (repo.is_string() && op_takes_repo(name)) {
        auto holder = logins_holding_repo(login, repo.get<std::string>());
        if (!holder) {
          local_answer = rpc_error_answer(id.value_or(json()), holder.error().to_string());
        } else if (*holder) {
          const Login& other = **holder;
          target.url = other.url;
          target.token = other.token;
          target.tenant = other.tenant;
          target.ca = other.ca;
        }
      }
    }

    std::string answer;
    if (local_answer) {
      answer = *local_answer;
    } else {
      auto agent = clients.agent(target);
      if (!agent) return finish(fail(std::move(agent).error()));
      auto sent = post_mcp_text(target, *agent, body);
      const CallFailure* failure = sent ? nullptr : sent.error().payload_as<CallFailure>();
      // An error answer that is JSON-RPC goes back as it came.
      bool rpc_error = false;
      // An HTTP error whose body is already a JSON-RPC object reaches the agent unchanged; other
      // failures are wrapped with the request's id.
      if (failure && failure->status >= 400) {
        auto parsed = base::json_value_from_str(failure->body);
        rpc_error = parsed && parsed->is_object() && parsed->contains("jsonrpc");
      }
      if (sent) {
        answer = sent->body;
      } else if (rpc_error) {
        answer = failure->body;
      } else {
        const std::string text = map_call_error(target, sent.error()).to_string();
        if (!failure || failure->status == 0) {
          fmt::print(setup.err, "halvorix mcp: {}\n", text);
          std::fflush(setup.err);
        }
        answer = rpc_error_answer(id.value_or(json()), text);
      }
    }

    const std::string_view trimmed = base::trim_unicode_space(answer);
    // A message without an id is a notification and must get no answer. The test comes after the
    // post, so the install still receives it.
    if (trimmed.empty() || !id) continue;
    bool initialized = false;
    std::string written;
    if (auto parsed = base::json_value_from_str(trimmed)) {
      if (method == "initialize" && parsed->is_object() && parsed->contains("result")) {
        patch_initialize_answer((*parsed)["result"], binding_text(login));
        initialized = true;
      }
      // Compact JSON has no raw line breaks, which keeps an answer spread over several lines to
      // one. Text that is not JSON has its breaks blanked instead: "bad\ngateway" becomes "bad
      // gateway".
      written = base::json_compact(*parsed);
    } else {
      written = std::string(trimmed);
      for (char& c : written) {
        if (c == '\n') c = ' ';
      }
    }
    if (auto wrote = output.write_lines({written}); !wrote) return finish(fail(std::move(wrote).error()));

    // Runs after the initialize answer is written, so nothing from the follower can come before
    // it. An error answer to initialize leaves the decision open; once made, even as a no, a later
    // initialize does not reopen it.
    if (initialized && !follower_decided) {
      follower_decided = true;
      if (login.from_env || (login.bound_repo && !login.all)) {
        FollowerSetup fs = setup.follower;
        follower.emplace([&login, &output, &stop, fs] { follow_my_work(login, login.bound_repo, output, stop, fs); });
      }
    }
  }
  // getline stops both at the end of input and on a read error; only the latter sets bad.
  if (in.bad()) return finish(fail("reading standard input"));
  return finish(ok());
}

}  // namespace halvorix::cli
