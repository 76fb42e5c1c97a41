/*
 * Turns one bounded run of an outside program into a JSON value or an error. The request goes in
 * as text, the captured output is parsed, and the reply's keys decide the outcome. Sending a
 * notice is the same call with the config and the notice as arguments.
 */
#include "seam/plugin.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "bound/child_process.hpp"

namespace halvorix::seam {

namespace detail_plugin {

std::string exit_text(const bound::Finished& run) {
  return run.exited() ? fmt::format("Some({})", run.code()) : std::string("None");
}

nlohmann::json notice_json(const Notice& n) {
  // An absent value becomes null, so the plugin finds all seven keys in each notice.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"body", n.body},   {"data", n.data},   {"event", n.event}, {"repo", opt(n.repo)},
                        {"tenant", n.tenant}, {"title", n.title}, {"url", opt(n.url)}};
}

}  // namespace detail_plugin

Result<nlohmann::json> call_plugin(const Plugin& plugin, std::string_view verb, const nlohmann::json& args) {
  const std::string request = nlohmann::json{{"args", args}, {"verb", verb}}.dump();
  bound::Command command(plugin.path, {plugin.name});
  command = bound::clear_child_environment(std::move(command));
  const char* path = std::getenv("PATH");
  // Set after the clearing, which would otherwise drop it; an unset PATH is passed as an empty
  // one.
  command.env["PATH"] = std::string(path ? path : "");
  auto run = bound::run_bounded(command, std::string_view(request), plugin.deadline);
  if (!run) return fail(std::move(run.error()).context("plugin {} `{}`", plugin.path, verb));
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(run->out);
  } catch (const nlohmann::json::exception& e) {
    // The exit status is not judged: a program that prints an ok reply and exits with 3 succeeds.
    // It shows only in this text.
    return fail(Error(e.what()).context(
        fmt::format("plugin {} `{}` replied with no JSON (exit {})", plugin.path, verb, detail_plugin::exit_text(*run))));
  }
  if (reply.is_object()) {
    // Looked up before ok, so a reply with both keys fails, and so does one whose error is null.
    if (auto error = reply.find("error"); error != reply.end())
      return fail("plugin {} `{}`: {}", plugin.path, verb,
                  error->is_string() ? error->get<std::string>() : error->dump());
    if (auto answer = reply.find("ok"); answer != reply.end()) return *answer;
  }
  return fail("plugin {} `{}`: a reply with neither ok nor error", plugin.path, verb);
}

Status send_notice(const Plugin& plugin, const Notice& notice) {
  HX_TRY(call_plugin(plugin, "send",
                     nlohmann::json{{"config", plugin.config}, {"notice", detail_plugin::notice_json(notice)}}));
  return ok();
}

}  // namespace halvorix::seam
