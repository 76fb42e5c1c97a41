/*
 * Holds the texts and JSON edits for a bridge between an agent session and the install.
 * binding_text says which repos the session covers, and patch_initialize_answer puts that text
 * into the server's answer to the handshake along with the channel capability. The other helpers
 * fill in a repo where a call lacks one and build the attributes of a pushed message. The JSON
 * helpers check types before they descend, because the messages come from outside.
 */
#include "cli/client/bridge_texts.hpp"

#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::cli {

using nlohmann::json;

std::string binding_text(const LoginInUse& login) {
  if (login.from_env) return "Connected by HALVORIX_URL and HALVORIX_TOKEN: every repo that token reaches.";
  const std::string tenant = login.tenant ? *login.tenant : "(unknown tenant)";
  const std::string as = login.who ? fmt::format(" as {}", *login.who) : std::string();
  if (login.bound_repo) {
    const std::string& repo = *login.bound_repo;
    return fmt::format(
        "Bound to tenant {} ({}){} for repo {}: the work items, reds, greens and landings you are sent, and "
        "`my_work` and `watch`, cover {} only. `halvorix mcp --all` serves the whole tenant.",
        tenant, login.url, as, repo, repo);
  }
  return fmt::format(
      "Bound to tenant {} ({}){}, but this session did not start inside one of its {} repos, so nothing is pushed "
      "to it. Calls that name a repo (`my_work`, `watch`, `claim`...) still work, and go to the login that holds "
      "that repo.",
      tenant, login.url, as, login.repos.size());
}

// Indexing a missing key inserts null, so each level is made an object before the next is entered.
// Other capabilities and experimental entries are kept, and the server's own instructions stay in
// front of the added text.
void patch_initialize_answer(json& result, std::string_view binding) {
  if (!result.is_object()) result = json::object();
  json& caps = result["capabilities"];
  if (!caps.is_object()) caps = json::object();
  json& experimental = caps["experimental"];
  if (!experimental.is_object()) experimental = json::object();
  experimental["claude/channel"] = json::object();
  caps["logging"] = json::object();
  std::string before;
  if (auto it = result.find("instructions"); it != result.end() && it->is_string()) before = it->get<std::string>();
  result["instructions"] = fmt::format(
      "{} Your changes come back to you here: when one you called `done` for (or authored) goes red or conflicts, "
      "Halvorix sends the work item unasked (what failed of its own, the exact command that reproduces it, the log "
      "excerpt, the diff it was tested on, and the escalation step it is on), and tells you when it goes green and "
      "merges. Fix the cause on the same branch, push, and call `done` again. `my_work` lists what is open now. {}",
      before, binding);
}

// Returns true only when it changed the message. Other methods and tools pass through untouched.
bool scope_call_to_repo(json& message, std::string_view bound_repo) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || *method != "tools/call") return false;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return false;
  auto name = params->find("name");
  if (name == params->end() || !name->is_string() || (*name != "watch" && *name != "my_work")) return false;
  // Missing arguments appear here as null and are replaced by an object below, as is a value of
  // another type.
  json& args = (*params)["arguments"];
  if (args.is_object()) {
    auto repo = args.find("repo");
    // A repo the caller named wins over the bound one, while an explicit null counts as not named.
    if (repo != args.end() && !repo->is_null()) return false;
  } else {
    args = json::object();
  }
  args["repo"] = std::string(bound_repo);
  return true;
}

bool op_takes_repo(std::string_view op) {
  const daemon::OpSpec* spec = daemon::lookup_op(op);
  if (!spec) return false;
  // Operations of any other scope count as taking no repo, even if they declare one.
  if (spec->scope != daemon::TokenScope::read && spec->scope != daemon::TokenScope::agent) return false;
  return daemon::op_declares(*spec, "repo");
}

json with_repo_arg(json args, const std::optional<std::string>& repo) {
  if (repo) args["repo"] = *repo;
  return args;
}

json channel_meta(std::string_view kind, const json& source) {
  json meta = json::object();
  meta["kind"] = std::string(kind);
  if (!source.is_object()) return meta;
  for (const char* key : {"repo", "from", "state"}) {
    auto it = source.find(key);
    if (it != source.end() && it->is_string()) meta[key] = *it;
  }
  // The number is sent as text, 42 as "42", so every value in `meta` is a string.
  if (auto change = base::json_whole(base::json_member(source, "change"))) meta["change"] = std::to_string(*change);
  return meta;
}

void wait_for_flag(const std::atomic<bool>& flag) {
  // Polls 20 times at 250 ms, about 5 seconds at most. Running out of time looks the same as
  // success, so a caller that needs to know must read the flag again.
  for (int i = 0; i < 20; ++i) {
    if (flag.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace halvorix::cli
