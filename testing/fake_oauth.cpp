/*
 * Carries a sign-in through its three steps: `approve` turns an authorisation address into a code,
 * `exchange` trades the code for a token, and the user endpoints trade the token for the user's
 * JSON. Codes and tokens live in two maps under `mu_`, each entry holding its own copy of the
 * user. `answer` routes both provider styles into the same `exchange`, differing only in how the
 * form is read.
 */
#include "testing/fake_oauth.hpp"

#include <fmt/core.h>

namespace halvorix::testing {

namespace {

// Undoes form encoding: "a%20b+c" gives "a b c". A percent sign with fewer than two characters
// after it is kept as it stands.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else out.push_back(s[i]);
  }
  return out;
}

std::string encode(std::string_view s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a byte such as 0xC3 must come
  // out as "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::map<std::string, std::string> form_of(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const size_t eq = pair.find('=');
    // Split before decoding, so an encoded "%26" in a value does not end the pair. Of a repeated
    // name the first value stays, and a pair without "=" is skipped.
    if (eq != std::string_view::npos) out.emplace(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

// `server_` is the last member, so what its handler uses is built before it and destroyed after
// it.
FakeOAuth::FakeOAuth(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      server_([this](const InstallRequest& r) { return answer(r); }) {}

std::string FakeOAuth::approve(const std::string& authorize_url) {
  const std::string root = url();
  if (!authorize_url.starts_with(root)) return {};
  const std::string rest = authorize_url.substr(root.size());
  const size_t q = rest.find('?');
  const std::string path = rest.substr(0, q);
  if (path != "/login/oauth/authorize" && path != "/o/oauth2/v2/auth") return {};
  auto query = form_of(q == std::string::npos ? std::string_view() : std::string_view(rest).substr(q + 1));
  if (query["client_id"] != client_id_ || query["redirect_uri"].empty()) return {};
  std::lock_guard g(mu_);
  // Codes and tokens share one counter: a first approval gives "code1" and its exchange "tok2".
  const std::string code = fmt::format("code{}", ++next_);
  // The user is copied now, so changing `user` later affects only later approvals.
  codes_[code] = Grant{query["redirect_uri"], user};
  const std::string& back = query["redirect_uri"];
  // A redirect address that already has a query is extended with "&", as in
  // "/cb?x=1&code=code1&state=s".
  return fmt::format("{}{}code={}&state={}", back, back.find('?') == std::string::npos ? '?' : '&', code,
                     encode(query["state"]));
}

int FakeOAuth::refused() const {
  std::lock_guard g(mu_);
  return refused_;
}

// Google's refusals and GitHub's look alike: no token, and a description.
InstallAnswer FakeOAuth::exchange(const std::map<std::string, std::string>& form) {
  auto get = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  // Held from lookup to erase, so two requests with the same code cannot both get a token.
  std::lock_guard g(mu_);
  auto grant = codes_.find(get("code"));
  const bool good = get("client_id") == client_id_ && get("client_secret") == client_secret_ &&
                    grant != codes_.end() && grant->second.redirect == get("redirect_uri");
  // A refusal leaves the code in place, so a retry with the right secret still works. The status
  // is 200 even so; the error is in the body.
  if (!good) {
    ++refused_;
    return InstallAnswer(
        200, R"({"error":"bad_verification_code","error_description":"The code passed is incorrect or expired."})");
  }
  const std::string token = fmt::format("tok{}", ++next_);
  tokens_[token] = grant->second.user;
  codes_.erase(grant);  // good once
  return InstallAnswer(200, nlohmann::json{{"access_token", token}, {"token_type", "bearer"}}.dump());
}

InstallAnswer FakeOAuth::answer(const InstallRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (r.method == "POST" && path == "/login/oauth/access_token") {
    // Parsing without exceptions: a body that is not a JSON object leaves the form empty, which
    // `exchange` then refuses and counts.
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    std::map<std::string, std::string> form;
    if (body.is_object())
      for (const auto& [k, v] : body.items())
        if (v.is_string()) form[k] = v.get<std::string>();
    return exchange(form);
  }
  if (r.method == "POST" && path == "/token") {
    auto form = form_of(r.body);
    // Turned away before `exchange`, so this does not count in `refused`.
    if (form["grant_type"] != "authorization_code") return InstallAnswer(400, R"({"error":"unsupported_grant_type"})");
    return exchange(form);
  }
  if (r.method == "GET" && (path == "/user" || path == "/v1/userinfo")) {
    auto auth = r.headers.find("authorization");
    std::lock_guard g(mu_);
    if (auth != r.headers.end() && auth->second.starts_with("Bearer "))
      if (auto it = tokens_.find(auth->second.substr(7)); it != tokens_.end()) return InstallAnswer(200, it->second.dump());
    return InstallAnswer(401, R"({"message":"Bad credentials"})");
  }
  return InstallAnswer(404, R"({"message":"Not Found"})");
}

}  // namespace halvorix::testing
