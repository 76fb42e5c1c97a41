/*
 * Answers a static-site host's API under /client/v4 and serves the deployed site from the same
 * port. A client fetches an upload token, asks which hashes are missing, uploads those assets,
 * registers the hashes and posts a deployment whose manifest maps file paths to asset keys. `api`
 * fills `assets` and `deployments`, and `serve` reads the latest deployment back, with its
 * redirect rules. Both work under `mu`.
 */
#include "testing/fake_pages.hpp"

#include <fmt/core.h>


namespace halvorix::testing {

namespace detail_fake_pages {

// Standard Base64 with its padding; none for anything else.
std::optional<std::string> from_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each character adds six bits and a byte is taken off once eight are there. "TWE=" holds 12
  // bits after "W", giving "M" with 4 left, then 10 after "E", giving "a" with 2 left, which the
  // padding drops.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding can only begin in the last two places.
      if (i + 2 < text.size()) return std::nullopt;
      break;
    }
    const size_t v = kAlphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits fall off the top of `bits`, which does no harm since at most the low 12 are still
    // wanted.
    bits = bits << 6 | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xFF);
    }
  }
  return out;
}

nlohmann::json envelope(nlohmann::json result) {
  return {{"success", true}, {"errors", nlohmann::json::array()}, {"messages", nlohmann::json::array()},
          {"result", std::move(result)}};
}

TlsHttpAnswer json_answer(int status, const nlohmann::json& body) {
  return TlsHttpAnswer(status, body.dump(), {{"Content-Type", "application/json"}});
}

TlsHttpAnswer refused(int status, int code, std::string_view message) {
  return json_answer(status, {{"success", false},
                              {"errors", nlohmann::json::array({{{"code", code}, {"message", std::string(message)}}})},
                              {"result", nullptr}});
}

// The parts of a multipart form by name.
std::map<std::string, std::string> form_parts(std::string_view body, std::string_view boundary) {
  // Walks from delimiter to delimiter; a part that is cut short ends the walk, and the parts found
  // before it are returned.
  std::map<std::string, std::string> parts;
  const std::string delimiter = fmt::format("--{}", boundary);
  size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    at += delimiter.size();
    // Two dashes straight after the delimiter mark the end of the form.
    if (body.substr(at, 2) == "--") break;
    at += 2;  // \r\n
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    const std::string_view head = body.substr(at, head_end - at);
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // and stays out of the part's content.
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) break;
    const size_t n = head.find("name=\"");
    if (n != std::string_view::npos) {
      const std::string name(head.substr(n + 6, head.find('"', n + 6) - n - 6));
      parts[name] = std::string(body.substr(head_end + 4, next - head_end - 4));
    }
    // Steps over the line break only, leaving `at` on the delimiter as the loop's start expects.
    at = next + 2;
  }
  return parts;
}

}  // namespace detail_fake_pages

FakePages::FakePages(std::string account, std::string token, std::string project)
    : account_(std::move(account)), token_(std::move(token)), project_(std::move(project)) {}

// The handler captures `this`, so the server must be stopped before the members go.
FakePages::~FakePages() { stop(); }

std::string FakePages::start() {
  port_ = server_.start([this](const TlsHttpRequest& r) { return answer(r); }, 64ull << 20);
  return fmt::format("https://127.0.0.1:{}/client/v4", port_);
}

void FakePages::stop() { server_.stop(); }

std::string FakePages::site_origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::optional<TlsHttpAnswer> FakePages::answer(const TlsHttpRequest& request) {
  constexpr std::string_view kRoot = "/client/v4";
  const std::string_view target = request.target;
  // `api` locks `mu` itself, so it is called before the lock is taken here; `serve` relies on this
  // lock instead.
  if (target.starts_with(kRoot)) return api(request, target.substr(kRoot.size()));
  std::lock_guard lock(mu);
  return serve(target.substr(0, target.find('?')));
}

TlsHttpAnswer FakePages::api(const TlsHttpRequest& request, std::string_view path) {
  namespace d = detail_fake_pages;
  std::lock_guard lock(mu);
  // Recorded ahead of the checks, so refused calls are in the list too.
  calls.push_back(fmt::format("{} {}", request.method, path));
  const std::string bearer = request.header("authorization");
  const std::string project = fmt::format("/accounts/{}/pages/projects/{}", account_, project_);
  auto body = [&]() { return nlohmann::json::parse(request.body, nullptr, false); };

  if (path == project + "/upload-token" && request.method == "GET") {
    if (bearer != "Bearer " + token_) return d::refused(403, 10000, "Authentication error");
    // A test can put its own answer in place of the usual one, here and for deployments below.
    return d::json_answer(200, upload_token_answer.value_or(d::envelope({{"jwt", jwt_}})));
  }
  if (path.starts_with("/pages/assets/")) {
    // Asset calls take the token handed out by upload-token, while the project's own routes take
    // the account token; neither works for the other unless the two are equal.
    if (bearer != "Bearer " + jwt_) return d::refused(401, 8000013, "Invalid upload token");
    if (request.header("content-type") != "application/json") return d::refused(400, 8000000, "not JSON");
    const nlohmann::json sent = body();
    if (path == "/pages/assets/check-missing") {
      nlohmann::json missing = nlohmann::json::array();
      // With "a" stored, asking about "a" and "b" answers ["b"].
      for (const auto& k : sent.at("hashes"))
        if (!assets.count(k.get<std::string>())) missing.push_back(k);
      return d::json_answer(200, d::envelope(missing));
    }
    if (path == "/pages/assets/upload") {
      // Refused with status 200 and nothing stored, so a client has to read `success` in the body
      // to notice.
      if (refuse_uploads) return d::refused(200, 8000001, "upload refused");
      // Kept as sent, before the values are decoded, so a batch refused below is still listed.
      uploads.push_back(sent);
      for (const auto& object : sent) {
        auto bytes = d::from_base64(object.at("value").get<std::string>());
        if (!object.at("base64").get<bool>() || !bytes) return d::refused(400, 8000002, "bad value");
        assets[object.at("key").get<std::string>()] = {*bytes, object.at("metadata").at("contentType")};
      }
      // The real host answers without `success` here.
      return d::json_answer(201, {{"result", {{"successful_key_count", sent.size()}}}});
    }
    if (path == "/pages/assets/upsert-hashes") {
      // Only noted down: the deployment check looks at `assets`, not at this list.
      for (const auto& k : sent.at("hashes")) registered.push_back(k.get<std::string>());
      return d::json_answer(200, d::envelope(nullptr));
    }
  }
  if (path == project + "/deployments" && request.method == "POST") {
    if (bearer != "Bearer " + token_) return d::refused(403, 10000, "Authentication error");
    const std::string type = request.header("content-type");
    constexpr std::string_view kForm = "multipart/form-data; boundary=";
    if (!type.starts_with(kForm)) return d::refused(400, 8000096, "not a form");
    auto parts = d::form_parts(request.body, type.substr(kForm.size()));
    Deployment dep;
    // A missing part reads as an empty string, which parses to a discarded value and so is refused
    // on the next line.
    dep.manifest = nlohmann::json::parse(parts["manifest"], nullptr, false);
    if (!dep.manifest.is_object()) return d::refused(400, 8000096, "no manifest");
    // Each key must already be in `assets`, so the uploads have to come before the deployment.
    for (const auto& [file, key] : dep.manifest.items())
      if (!assets.count(key.get<std::string>())) return d::refused(400, 8000098, "missing asset " + file);
    dep.branch = parts["branch"];
    for (const char* special : {"_headers", "_redirects"})
      if (parts.count(special)) dep.files[special] = parts[special];
    // Added before the answer is built, so the first deployment is "dep1".
    deployments.push_back(std::move(dep));
    return d::json_answer(
        200, deployment_answer.value_or(d::envelope({{"id", fmt::format("dep{}", deployments.size())},
                                                     {"url", fmt::format("{}/", site_origin())}})));
  }
  return d::refused(404, 7003, fmt::format("no route for {} {}", request.method, path));
}

TlsHttpAnswer FakePages::serve(std::string_view path) {
  // The caller holds `mu`. Only the newest deployment is served; older ones stay in the list.
  if (deployments.empty()) return TlsHttpAnswer(404, "no deployment");
  const Deployment& dep = deployments.back();
  // _redirects: "source destination status", a trailing "*" matching the rest as :splat.
  if (auto it = dep.files.find("_redirects"); it != dep.files.end()) {
    // Rules are tried in order before the files, so a matching rule wins over a file at the same
    // path.
    std::string_view rules = it->second;
    while (!rules.empty()) {
      const size_t nl = rules.find('\n');
      const std::string_view line = rules.substr(0, nl);
      rules.remove_prefix(nl == std::string_view::npos ? rules.size() : nl + 1);
      if (line.empty() || line.starts_with('#')) continue;
      const size_t a = line.find(' '), b = line.rfind(' ');
      // A rule needs two separate spaces; "/a /b" without a status has one and is skipped.
      if (a == std::string_view::npos || a == b) continue;
      const std::string_view from = line.substr(0, a);
      std::string to(line.substr(a + 1, b - a - 1));
      const int status = std::stoi(std::string(line.substr(b + 1)));
      bool hit = from == path;
      if (!hit && from.ends_with('*') && path.starts_with(from.substr(0, from.size() - 1))) {
        hit = true;
        if (const size_t s = to.find(":splat"); s != std::string::npos)
          to.replace(s, 6, path.substr(from.size() - 1));
      }
      if (hit) return TlsHttpAnswer(status, "", {{"Location", to}});
    }
  }
  // Null when the manifest lacks the name or its asset is not stored. The pointer leads into
  // `assets`, so it is used only while `mu` is held.
  auto file = [&](const std::string& name) -> const Asset* {
    if (!dep.manifest.contains(name)) return nullptr;
    auto a = assets.find(dep.manifest[name].get<std::string>());
    return a == assets.end() ? nullptr : &a->second;
  };
  const std::string p(path);
  // "/docs" tries "/docs", then "/docs.html", then "/docs/index.html", and the first one found is
  // served.
  for (const std::string& name : {p == "/" ? std::string("/index.html") : p, p + ".html", p + "/index.html"})
    if (const Asset* a = file(name)) return TlsHttpAnswer(200, a->bytes, {{"Content-Type", a->content_type}});
  // The site's own 404 page is sent with status 404, not 200.
  if (const Asset* a = file("/404.html")) return TlsHttpAnswer(404, a->bytes, {{"Content-Type", a->content_type}});
  return TlsHttpAnswer(404, "not found");
}

}  // namespace halvorix::testing
