/*
 * Answers a small part of Cloudflare's account API from memory, so that code administering an
 * account can run against localhost. The server started by start() hands requests to answer(),
 * which checks the account path, logs the call, checks the token and then routes by target and
 * method. Creations and deletions change the public containers and later reads are answered from
 * them, so a test can prepare state beforehand or inspect the effects afterwards.
 */
#include "testing/fake_cloudflare.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace halvorix::testing {

namespace {

using json = nlohmann::json;

// Status 200 with the result wrapped as a success; a null result serves for changes that have
// nothing to give back.
TlsHttpAnswer envelope(json result) {
  return TlsHttpAnswer{200, json{{"success", true}, {"errors", json::array()}, {"messages", json::array()},
                                 {"result", std::move(result)}}
                                .dump(),
                       {{"Content-Type", "application/json"}}};
}

// The nested braces make `errors` an array holding one object, so a client finds the code at
// errors[0].
TlsHttpAnswer refusal(int status, int code, std::string_view message) {
  return TlsHttpAnswer{status, json{{"success", false},
                                    {"errors", json::array({{{"code", code}, {"message", std::string(message)}}})},
                                    {"messages", json::array()},
                                    {"result", nullptr}}
                                   .dump(),
                       {{"Content-Type", "application/json"}}};
}

}  // namespace

FakeCloudflare::FakeCloudflare(std::string account, std::string token, std::string kv_namespace)
    : account_(std::move(account)), token_(std::move(token)), kv_(std::move(kv_namespace)) {}

FakeCloudflare::~FakeCloudflare() { stop(); }

std::string FakeCloudflare::start() {
  // The handler keeps `this`, so the object must live as long as the server runs; the destructor
  // stops it before any member goes.
  const uint16_t port = server_.start([this](const TlsHttpRequest& r) { return answer(r); });
  return fmt::format("https://127.0.0.1:{}/client/v4", port);
}

void FakeCloudflare::stop() { server_.stop(); }

std::optional<TlsHttpAnswer> FakeCloudflare::answer(const TlsHttpRequest& req) {
  // Held for the whole answer, so requests are answered one at a time and a test holding `mu`
  // makes them wait.
  std::lock_guard g(mu);
  const std::string& method = req.method;
  const std::string base = "/client/v4/accounts/" + account_;
  if (!req.target.starts_with(base + "/")) return refusal(404, 7003, "Could not route to the requested path");
  const std::string target = req.target.substr(base.size());
  // Logged before the token is checked, so calls refused for their token are listed too, while
  // paths outside the account are not.
  calls.push_back(method + " " + target);
  if (req.header("authorization") != "Bearer " + token_) return refusal(403, 10000, "Authentication error");

  const std::string kv_base = "/storage/kv/namespaces/" + kv_ + "/values/";
  if (target.starts_with(kv_base)) {
    const std::string key = target.substr(kv_base.size());
    // The key stays percent-encoded: "link%2Fa" passes and is stored under that text, while
    // "link/a" counts as a longer, unknown path.
    if (key.find('/') != std::string::npos) return refusal(404, 7003, "Could not route to the requested path");
    if (method == "PUT") {
      kv[key] = req.body;
      return envelope(nullptr);
    }
    if (method == "DELETE") {
      kv.erase(key);
      return envelope(nullptr);
    }
    // Methods other than PUT and DELETE end up here and are answered as reads.
    auto it = kv.find(key);
    if (it == kv.end()) return refusal(404, 10009, "get: 'key not found'");
    return TlsHttpAnswer{200, it->second};
  }
  if (target.starts_with("/storage/kv/namespaces/")) return refusal(404, 10013, "namespace not found");

  if (target == "/access/apps?per_page=100" && method == "GET") return envelope(apps);
  if (target == "/access/service_tokens") {
    if (method == "GET") return envelope(tokens);
    if (method != "POST") return refusal(405, 10405, "Method not allowed");
    // With exceptions off, a malformed body gives a discarded value, which is not an object and so
    // gets the 400 below.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return refusal(400, 12130, "access.api.error.invalid_request: name is required");
    // Tokens and policies draw on one counter, so ids run like t1, p2, t3.
    const std::string id = fmt::format("t{}", ++next_);
    json made{{"id", id},
              {"name", body["name"]},
              {"duration", body.value("duration", "8760h")},
              {"client_id", id + ".access"}};
    // Stored before the secret is added: only the answer to the creation carries `client_secret`,
    // and later listings do not.
    tokens.push_back(made);
    made["client_secret"] = "secret-of-" + id;
    return envelope(made);
  }
  if (target.starts_with("/access/service_tokens/") && method == "DELETE") {
    const std::string id = target.substr(std::string("/access/service_tokens/").size());
    const size_t before = tokens.size();
    std::erase_if(tokens, [&](const json& t) { return t["id"] == id; });
    if (tokens.size() == before) return refusal(404, 12130, "access.api.error.not_found");
    return envelope({{"id", id}});
  }
  // /access/apps/{app}/policies[/{policy}]
  if (target.starts_with("/access/apps/")) {
    // For "app1/policies/p2" the slash is at 4, `app` is "app1" and `below` is "/policies/p2".
    const std::string rest = target.substr(std::string("/access/apps/").size());
    const size_t slash = rest.find('/');
    const std::string app = rest.substr(0, slash);
    const bool known = std::any_of(apps.begin(), apps.end(), [&](const json& a) { return a.value("id", "") == app; });
    if (!known) return refusal(404, 12130, "access.api.error.not_found");
    const std::string below = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (below == "/policies" && method == "GET") {
      json list = json::array();
      for (const json& p : policies)
        if (p["app"] == app) list.push_back(p);
      return envelope(list);
    }
    if (below == "/policies" && method == "POST") {
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) return refusal(400, 12130, "access.api.error.invalid_request");
      const std::string id = fmt::format("p{}", ++next_);
      policies.push_back({{"id", id}, {"name", body.value("name", "")}, {"app", app}, {"body", body}});
      return envelope(policies.back());
    }
    if (below.starts_with("/policies/") && method == "DELETE") {
      const std::string id = below.substr(std::string("/policies/").size());
      const size_t before = policies.size();
      // Both must match, so a policy cannot be deleted through another application's path.
      std::erase_if(policies, [&](const json& p) { return p["id"] == id && p["app"] == app; });
      if (policies.size() == before) return refusal(404, 12130, "access.api.error.not_found");
      return envelope({{"id", id}});
    }
  }
  return refusal(404, 7003, "Could not route to the requested path");
}

}  // namespace halvorix::testing
