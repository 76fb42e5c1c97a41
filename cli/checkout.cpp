#include "cli/checkout.hpp"

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/ci_run.hpp"
#include "cli/client/install_client.hpp"
#include "cli/login.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::cli {

using nlohmann::json;

namespace detail_checkout {

std::string cut_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace detail_checkout

Result<std::string> origin_repo(const std::filesystem::path& dir) {
  HX_ASSIGN(std::string url, zazo::run_git(dir, {"remote", "get-url", "origin"}));
  auto repo = repo_from_remote(detail_checkout::cut_line_end(url));
  if (!repo) return fail("origin is not a GitHub repo");
  return *repo;
}

Result<json> poke_arguments(const std::filesystem::path& dir, bool any) {
  HX_ASSIGN(std::string repo, origin_repo(dir));
  json args = {{"repo", repo}};
  if (!any) {
    HX_ASSIGN(std::string branch, checkout_branch(dir));
    args["branch"] = branch;
  }
  return args;
}

Result<json> poke_install(const std::filesystem::path& dir, bool any) {
  HX_ASSIGN(LoginInUse login, login_here(std::nullopt));
  HX_ASSIGN(json args, poke_arguments(dir, any));
  return call_install_op(login, "poke", args);
}

Result<json> done_request(const std::filesystem::path& dir, const DoneOptions& options) {
  HX_ASSIGN(std::string repo, origin_repo(dir));
  HX_ASSIGN(std::string branch, checkout_branch(dir));
  json request = {{"repo", repo}, {"branch", branch}};
  if (options.fixes) request["fixes"] = *options.fixes;
  if (options.title) request["title"] = *options.title;
  if (options.body) request["body"] = *options.body;
  return request;
}

std::string done_line(const json& request, const json& answer) {
  std::string step = "the daemon will open its move";
  if (answer.is_object()) {
    if (auto it = answer.find("step"); it != answer.end() && it->is_string()) step = it->get<std::string>();
  }
  return fmt::format("{} {}: asked; {}\n", request.value("repo", ""), request.value("branch", ""), step);
}

bool has_prepush_hook(const std::filesystem::path& dir) {
  auto printed = zazo::run_git(dir, {"rev-parse", "--git-path", "hooks/pre-push"});
  if (!printed) return false;
  std::filesystem::path hook = detail_checkout::cut_line_end(*printed);
  if (hook.is_relative()) hook = dir / hook;
  std::ifstream file(hook, std::ios::binary);
  if (!file) return false;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return false;
  return text.str().find("halvorix") != std::string::npos;
}

}  // namespace halvorix::cli
