// The GitHub client's webhook: signed deliveries read into events, and the
// registration calls against the fake GitHub.

// g++ 12 warns about members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "forge/forge_helpers.hpp"
#include "forge/tests/github_fixture.hpp"

namespace halvorix::forge::github_webhooks_test {

using github_fixture::GithubTest;
using github_fixture::repo;

constexpr const char* secret = "hook-secret";

// Signs exactly the bytes given. A test that wants a mismatch signs one body and passes another to
// the client.
DeliveryHeaders signed_headers(const std::string& event, const std::string& body) {
  return {{"X-GitHub-Delivery", "d-1"}, {"X-GitHub-Event", event},
          {"X-Hub-Signature-256", "sha256=" + hmac_sha256_hex(secret, body)}};
}

// The signature is checked over the raw body before the body is read, so an unsigned delivery
// fails the same way whatever it contains.
TEST_F(GithubTest, WebhookSignatureGoodBadOrMissing) {
  const std::string body = R"({"ref":"refs/heads/main","after":"abc","repository":{"full_name":"acme/widget"}})";
  auto good = client->parse_webhook(signed_headers("push", body), body, secret);
  ASSERT_TRUE(good) << good.error().to_string();
  // Two levels to open: the result, then the event, which may be absent. The "refs/heads/" prefix
  // is dropped from the branch.
  EXPECT_EQ(**good, ForgeEvent(event::Push{"acme/widget", "main", "abc"}));

  // One blank added after signing leaves the JSON meaning the same, yet the delivery is refused,
  // since the signature covers bytes and not meaning.
  auto tampered = client->parse_webhook(signed_headers("push", body), body + " ", secret);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().to_string(), "a webhook with a bad signature");
  auto wrong_secret = client->parse_webhook(signed_headers("push", body), body, "other");
  ASSERT_FALSE(wrong_secret);
  // A missing signature gives the same error as a wrong one.
  DeliveryHeaders unsigned_headers = {{"X-GitHub-Event", "push"}};
  auto missing = client->parse_webhook(unsigned_headers, body, secret);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "a webhook with a bad signature");

  // A signed body that is not JSON fails with the reader's error.
  const std::string junk = "{nope";
  auto unreadable = client->parse_webhook(signed_headers("push", junk), junk, secret);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().to_string().find("line 1 column"), std::string::npos);
}

// Members that a delivery leaves out do not fail it: the repository becomes an empty name, and the
// number and time become 0. Consumers of these events must be ready for such values.
TEST_F(GithubTest, WebhookDeliveriesBecomeEvents) {
  const std::string pr_open = R"({"number":7,"repository":{"full_name":"acme/widget"},"pull_request":{"state":"open",
      "number":7,"updated_at":"2024-03-01T12:00:00Z","head":{"ref":"fix","sha":"h1"},"base":{"ref":"main"}}})";
  // A number of 0 names no pull request, so although its state is open it is reported as touched
  // and not as opened.
  const std::string pr_zero = R"({"number":0,"pull_request":{"state":"open","head":{"sha":"h1"}}})";
  const std::string pr_closed = R"({"number":8,"repository":{"full_name":"acme/widget"},"pull_request":{"state":"closed"}})";
  const std::string review = R"({"pull_request":{"number":9},"repository":{"full_name":"acme/widget"}})";
  const std::string run = R"({"check_run":{"head_sha":"s1"},"repository":{"full_name":"acme/widget"}})";
  const std::string suite = R"({"check_suite":{"head_sha":"s2"}})";
  // Its context is not the client's own, so the status counts as a change of checks on that
  // commit.
  const std::string foreign = R"({"sha":"s3","context":"build","state":"success"})";
  // A ref outside "refs/heads/" keeps its full name, which stops a tag from being taken for a
  // branch called "stable".
  const std::string tag = R"({"ref":"refs/tags/stable","after":"t1"})";
  const std::string ping = R"({"zen":"hi"})";

  // Holds just what the delivery tells. Its time travels beside it in the event:
  // 2024-03-01T12:00:00Z is 1709294400.
  ForgeChange opened{.number = 7, .head = "fix", .head_sha = "h1", .base = "main"};
  struct Case {
    std::string event;
    std::string body;
    // Empty for a delivery that is accepted but has nothing to report, such as a ping.
    std::optional<ForgeEvent> want;
  };
  const Case cases[] = {
      {"pull_request", pr_open, event::ChangeOpen{"acme/widget", opened, 1709294400}},
      {"pull_request", pr_zero, event::ChangeTouched{"", 0, 0}},
      {"pull_request", pr_closed, event::ChangeClosed{"acme/widget", 8, 0}},
      {"pull_request_review", review, event::Review{"acme/widget", 9}},
      {"check_run", run, event::ChecksChanged{"acme/widget", "s1"}},
      {"check_suite", suite, event::ChecksChanged{"", "s2"}},
      {"status", foreign, event::ChecksChanged{"", "s3"}},
      {"push", tag, event::Push{"", "refs/tags/stable", "t1"}},
      {"ping", ping, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = client->parse_webhook(signed_headers(c.event, c.body), c.body, secret);
    ASSERT_TRUE(got) << c.event;
    EXPECT_EQ(*got, c.want) << c.event;
  }
  // The event header is found whatever its letter case; without it nothing.
  DeliveryHeaders lower = {{"x-github-event", "push"}, {"x-hub-signature-256", "sha256=" + hmac_sha256_hex(secret, tag)}};
  EXPECT_TRUE(client->parse_webhook(lower, tag, secret).value().has_value());
  DeliveryHeaders no_event = {{"X-Hub-Signature-256", "sha256=" + hmac_sha256_hex(secret, tag)}};
  // A correct signature without an event name is still a success, with no event in it.
  EXPECT_EQ(client->parse_webhook(no_event, tag, secret).value(), std::nullopt);
}

// A signed push of thousands of commits reads as the same event as a push
// of none (its commits are checked and dropped, never kept).
TEST_F(GithubTest, APushOfThousandsOfCommitsIsTheSamePush) {
  std::string commits;
  // Each commit is given a 40-digit id and some further members, so the list makes up nearly the
  // whole body. The comma is left out before the first.
  for (int i = 0; i < 5000; ++i)
    commits += fmt::format("{}{{\"id\":\"{:040}\",\"message\":\"commit {}\",\"added\":[\"src/{}.rs\"]}}", i ? "," : "",
                           i, i, i);
  const std::string body = R"({"ref":"refs/heads/main","before":"b","after":"abc","commits":[)" + commits +
                           R"(],"repository":{"full_name":"acme/widget","owner":{"login":"acme"}},"sender":{}})";
  auto got = client->parse_webhook(signed_headers("push", body), body, secret);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, ForgeEvent(event::Push{"acme/widget", "main", "abc"}));
  // The cut falls among the commits. Although their content is dropped, it still has to be
  // well-formed JSON for the push to be accepted.
  const std::string broken = body.substr(0, body.size() / 2) + "]}";
  EXPECT_FALSE(client->parse_webhook(signed_headers("push", broken), broken, secret));
}

// The client remembers the status it set and compares deliveries with it, so set_status must come
// first on the same client. The repository matches without regard to letter case: "Acme/Widget" is
// the "acme/widget" of the call.
TEST_F(GithubTest, AnEchoOfTheOwnStatusIsDropped) {
  ASSERT_TRUE(client->set_status(repo, "s9", StatusState::success, "all green", "https://ci.example/1"));
  // The description alone varies, so it decides between the two outcomes below.
  auto delivery = [&](const std::string& description) {
    return nlohmann::json{{"sha", "s9"}, {"context", "ci"}, {"state", "success"}, {"description", description},
                          {"target_url", "https://ci.example/1"}, {"repository", {{"full_name", "Acme/Widget"}}}}
        .dump();
  };
  const std::string echo = delivery("all green");
  EXPECT_EQ(client->parse_webhook(signed_headers("status", echo), echo, secret).value(), std::nullopt);
  const std::string other = delivery("someone else");
  // Same commit and context but another description: somebody else wrote over the client's status,
  // and that must be reported. The event keeps the spelling of the delivery.
  EXPECT_EQ(client->parse_webhook(signed_headers("status", other), other, secret).value(),
            ForgeEvent(event::OwnStatus{"Acme/Widget", "s9"}));
}

// Without a delivery id there is nothing to tell deliveries apart by, so no value is given; a
// missing event name just leaves its half empty.
TEST_F(GithubTest, DeliveryHeaders) {
  EXPECT_EQ(client->delivery_headers({{"X-GitHub-Event", "push"}}), std::nullopt);
  EXPECT_EQ(client->delivery_headers({{"x-github-delivery", "d-9"}}), (std::pair<std::string, std::string>{"d-9", ""}));
  EXPECT_EQ(client->delivery_headers({{"X-GitHub-Delivery", "d-1"}, {"X-GitHub-Event", "status"}}),
            (std::pair<std::string, std::string>{"d-1", "status"}));
  EXPECT_EQ(client->hook_events(), (std::vector<std::string>{"push", "pull_request", "pull_request_review", "status",
                                                             "check_run", "check_suite"}));
}

// One method serves both uses: without an id it creates a hook by POST, with one it edits that
// hook by PATCH. Ids are strings for the caller although the forge's answer must hold a whole
// number.
TEST_F(GithubTest, RegistersListsAndRemovesHooks) {
  auto id = client->put_hook(repo, std::nullopt, "https://ci.example/hook/t", "s3cr3t");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, "1");
  auto hooks = gh.hooks(repo);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].secret, "s3cr3t");
  EXPECT_EQ(hooks[0].content_type, "json");
  EXPECT_EQ(hooks[0].events, client->hook_events());
  // The creating POST is the latest request at this point; a call placed in between would change
  // what is parsed.
  const auto created = nlohmann::json::parse(gh.requests().back().body);
  EXPECT_EQ(created["name"], "web");
  EXPECT_EQ(created["config"]["insecure_ssl"], "0");

  EXPECT_EQ(client->put_hook(repo, "1", "https://ci.example/hook/u", "new").value(), "1");
  EXPECT_EQ(gh.hooks(repo)[0].url, "https://ci.example/hook/u");
  // The name is sent on creation and left out of an edit.
  EXPECT_FALSE(nlohmann::json::parse(gh.requests().back().body).contains("name"));

  // An edit answered without an id keeps the id given; a new hook must be
  // named by its answer, and an answer that is no hook at all is refused.
  gh.answer_next("PATCH", "repos/acme/widget/hooks/1", 200, "{}");
  EXPECT_EQ(client->put_hook(repo, "1", "https://x", "s").value(), "1");
  gh.answer_next("PATCH", "repos/acme/widget/hooks/1", 200, "[]");
  auto listed_back = client->put_hook(repo, "1", "https://x", "s");
  ASSERT_FALSE(listed_back);
  EXPECT_EQ(listed_back.error().to_string(),
            "GitHub PATCH repos/acme/widget/hooks/1: an answer of the wrong shape: expected an object, found an array");
  gh.answer_next("POST", "repos/acme/widget/hooks", 201, "{}");
  auto unnamed = client->put_hook(repo, std::nullopt, "https://x", "s");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().to_string(),
            "GitHub POST repos/acme/widget/hooks: an answer of the wrong shape: expected `id` to be a whole number, "
            "found nothing");

  // 149 more beside the one registered above make 150, that is one page of 100 and one of 50.
  for (int i = 0; i < 149; ++i) gh.add_hook(repo, {.url = "https://h/" + std::to_string(i), .active = i % 2 == 0});
  gh.clear_requests();
  auto listed = client->list_hooks(repo);
  // The call may fail, and it may also succeed without a listing, so both levels are tested before
  // the hooks are read.
  ASSERT_TRUE(listed && *listed) << (listed ? "no listing" : listed.error().to_string());
  EXPECT_EQ((*listed)->size(), 150u);
  // The target stops before the page number, so both pages are counted; the short second page ends
  // the reading.
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/hooks?per_page=100&page="), 2u);
  EXPECT_EQ((**listed)[0].id, "1");

  ASSERT_TRUE(client->delete_hook(repo, "1"));
  EXPECT_EQ(gh.hooks(repo).size(), 149u);
  // Removing a hook that is already gone is an error and not a silent success; a caller that can
  // accept this has to handle the 404.
  auto gone = client->delete_hook(repo, "1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "GitHub DELETE repos/acme/widget/hooks/1: 404 Not Found");
}

}  // namespace halvorix::forge::github_webhooks_test
