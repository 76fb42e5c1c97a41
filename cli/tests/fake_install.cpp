/*
 * Answers the client's requests from values a test sets on the object. The underlying TLS server
 * hands each request to respond, which tries the fixed paths first, then the answers stored by op
 * name, and ends with a 404. The lock guards that map, which answer may change while requests come
 * in.
 */
#include "cli/tests/fake_install.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::cli::test {

FakeInstall::FakeInstall(const testing::TestCertificates& certs) : certs_(certs) {
  // Created in the body, once the members its callback reads exist. It is also declared last in
  // the class, so it is destroyed before them.
  server_ = std::make_unique<testing::FakeInstall>(
      [this](const testing::InstallRequest& r) {
        const FakeAnswer a = respond(r);
        std::map<std::string, std::string> headers;
        if (a.engine) headers["X-Halvorix-Engine"] = *a.engine;
        return testing::InstallAnswer{a.status, a.body, std::move(headers)};
      },
      certs_);
}

FakeInstall::~FakeInstall() = default;

std::string FakeInstall::url() const { return server_->url(); }

void FakeInstall::answer(const std::string& op, FakeAnswer a) {
  std::lock_guard g(lock_);
  answers_[op] = std::move(a);
}

std::vector<testing::InstallRequest> FakeInstall::requests() const { return server_->requests(); }

FakeAnswer FakeInstall::respond(const testing::InstallRequest& r) {
  if (r.target == "/ca.crt") return FakeAnswer{200, ca_body.value_or(certs_.ca_pem), std::nullopt};
  const auto auth = r.headers.find("authorization");
  const bool authorized = auth != r.headers.end() && auth->second == "Bearer " + token;
  if (r.target == "/api/ops") {
    if (!authorized) return FakeAnswer{401, R"({"error":"no such token"})", std::nullopt};
    nlohmann::json ops = {{"ops", nlohmann::json::array()}};
    ops["tenant"] = tenant ? nlohmann::json(*tenant) : nlohmann::json(nullptr);
    ops["who"] = who ? nlohmann::json(*who) : nlohmann::json(nullptr);
    return FakeAnswer{200, ops.dump(), std::nullopt};
  }
  if (r.target == "/api/repos" && authorized) return FakeAnswer{200, repos, std::nullopt};
  std::lock_guard g(lock_);
  if (r.target.starts_with("/api/")) {
    // Dropping the five characters of `/api/` turns `/api/log` into the key `log`. An answer
    // stored for `ops` is not reached, since that path returns earlier.
    auto it = answers_.find(r.target.substr(5));
    if (it != answers_.end()) return it->second;
  }
  return FakeAnswer{404, R"({"error":"no operation","code":"unknown_op"})", std::nullopt};
}

}  // namespace halvorix::cli::test
