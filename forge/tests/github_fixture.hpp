/*
 * Each test gets its own forge, budget and client, so requests, figures and scripted answers do
 * not leak between tests. A client call passes through the budget's admit, which notes it and
 * hands it to the transport, and the forge at the far end keeps the request. A test can thus check
 * both ends of a call. The budget's public fields stand in for pool figures and are set by a test
 * before it asks the client.
 */
#pragma once
// A GitHub client wired to the fake GitHub over real TLS on loopback, with a
// budget that records every admitted call (class, purpose, method, URL).

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "forge/call_budget.hpp"
#include "forge/github_client.hpp"
#include "testing/fake_github.hpp"

namespace halvorix::forge::github_fixture {

class RecordingBudget final : public CallBudget {
 public:
  struct Call {
    CallClass cls;
    std::string purpose;
    std::string method;
    std::string url;
  };

  // The lock covers the note alone and is released before sending, so calls on several threads do
  // not wait for each other. A call is noted even if its sending then fails.
  Result<TransportAnswer> admit(Transport& transport, CallClass cls, std::string_view purpose,
                                const TransportRequest& request) override {
    {
      std::lock_guard guard(lock_);
      calls_.push_back(Call{cls, std::string(purpose), request.method, request.url});
    }
    return transport.send(request);
  }
  // Any pool name other than "graphql" is answered with the core figure.
  double pool_left_fraction(std::string_view pool) override { return pool == "graphql" ? graphql_left : core_left; }
  std::optional<ForgeDuration> longest_pool_hold() override { return hold; }
  std::optional<ForgeDuration> pool_wait(std::string_view pool) override {
    return pool == "graphql" ? graphql_wait : core_wait;
  }

  std::vector<Call> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

  double core_left = 1.0;
  double graphql_left = 1.0;
  std::optional<ForgeDuration> hold;
  std::optional<ForgeDuration> core_wait;
  std::optional<ForgeDuration> graphql_wait;

 private:
  mutable std::mutex lock_;
  std::vector<Call> calls_;
};

inline constexpr const char* repo = "acme/widget";

class GithubTest : public ::testing::Test {
 protected:
  GithubTest() {
    gh.add_repo(repo);
    gh.set_branch(repo, "main", sha('a'));
  }

  static std::string sha(char c) { return std::string(40, c); }

  // Order matters: members are built from top to bottom, and the client needs the forge's roots,
  // token and certificate as well as the budget. The constructor's body runs after all three, so
  // the repository is added once the client exists.
  halvorix::testing::FakeGitHub gh;
  std::shared_ptr<RecordingBudget> budget = std::make_shared<RecordingBudget>();
  std::shared_ptr<GithubClient> client =
      github_with_roots(gh.api_root(), gh.web_root(), gh.token(), direct_transport(gh.ca_pem()), budget);
};

}  // namespace halvorix::forge::github_fixture
