// The backing-off transport of Gitea clients: a host that refused a call
// for rate limiting is held back, locally, until its wait has passed; the
// next answer from it decides again.

#include "forge/backoff_transport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <utility>

#include "seam/held.hpp"

namespace halvorix::forge::backoff_transport_test {

using namespace std::chrono_literals;

// Answers from a queue and counts what reached it.
class QueuedTransport final : public Transport {
 public:
  Result<TransportAnswer> send(const TransportRequest& request) override {
    sent.push_back(request.url);
    // What happens while this request is on the wire.
    if (auto then = std::exchange(during, nullptr)) then();
    if (answers.empty()) return TransportAnswer{200, {}, "{}"};
    TransportAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  Result<TransferAnswer> transfer(const TransportRequest& request, std::optional<std::string_view>) override {
    sent.push_back(request.url);
    return TransferAnswer{200, "bytes"};
  }
  std::optional<ForgeDuration> backoff_left(std::string_view) override { return std::nullopt; }

  std::deque<TransportAnswer> answers;
  std::vector<std::string> sent;
  std::function<void()> during;
};

class BackoffTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::shared_ptr<QueuedTransport> inner = std::make_shared<QueuedTransport>();
  BackoffTransport transport{inner, [this] { return now; }};

  static TransportRequest to(std::string url) { return TransportRequest{"GET", std::move(url), std::nullopt, {}}; }
  static TransportAnswer limited(std::string retry_after) { return TransportAnswer{429, {{"retry-after", std::move(retry_after)}}, ""}; }
};

TEST_F(BackoffTest, AHostThatAsksForAWaitIsRefusedLocallyUntilItPasses) {
  inner->answers.push_back(limited("30"));
  auto first = transport.send(to("https://git.example:3000/api/v1/user"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 429);  // the refused answer itself goes back to the caller
  EXPECT_EQ(transport.backoff_left("https://git.example:3000/"), ForgeDuration(30s));

  now += 29s + 500ms;
  auto held = transport.send(to("https://git.example:3000/api/v1/repos/a/b"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "rate limited by git.example:3000: backing off 1 s more");
  const seam::Held* h = seam::find_held(held.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->caller, "git.example:3000");
  EXPECT_EQ(inner->sent.size(), 1u);
  // Files wait as well.
  EXPECT_FALSE(transport.transfer(to("https://git.example:3000/x/releases/download/v1/f"), std::nullopt));
  EXPECT_EQ(inner->sent.size(), 1u);

  // Another port is another host; the same host without a port too.
  EXPECT_TRUE(transport.send(to("https://git.example:3001/api/v1/user")));
  EXPECT_TRUE(transport.send(to("https://git.example/api/v1/user")));
  EXPECT_EQ(transport.backoff_left("git.example"), std::nullopt);

  now += 1s;
  EXPECT_TRUE(transport.send(to("https://git.example:3000/api/v1/user")));
  EXPECT_EQ(transport.backoff_left("https://git.example:3000"), std::nullopt);
  EXPECT_TRUE(transport.transfer(to("https://git.example:3000/x"), std::nullopt));
}

TEST_F(BackoffTest, TheLaterAnswerDecidesAndOneWithoutRateWordsEndsTheWait) {
  // Two calls to one host in flight together: the second is refused for
  // ten minutes and answered first; the first comes back plain afterwards
  // and ends the wait at once.
  inner->during = [&] {
    inner->answers.push_back(limited("600"));
    ASSERT_TRUE(transport.send(to("https://g.example/api/v1/b")));
    EXPECT_EQ(transport.backoff_left("https://g.example"), ForgeDuration(600s));
  };
  ASSERT_TRUE(transport.send(to("https://g.example/api/v1/a")));
  EXPECT_EQ(transport.backoff_left("https://g.example"), std::nullopt);
  EXPECT_TRUE(transport.send(to("https://g.example/api/v1/c")));

  // A refusal told by GitHub-style words holds as long as they say.
  inner->answers.push_back(TransportAnswer{403, {{"x-ratelimit-remaining", "0"}}, ""});
  ASSERT_TRUE(transport.send(to("https://h.example/a")));
  EXPECT_EQ(transport.backoff_left("h.example"), ForgeDuration(60s));
  now += 60s;
  EXPECT_EQ(transport.backoff_left("h.example"), std::nullopt);
  EXPECT_TRUE(transport.send(to("https://h.example/a")));
}

TEST_F(BackoffTest, AHostNeverSeenHasNoWaitAndErrorsPassThrough) {
  EXPECT_EQ(transport.backoff_left("https://never.example"), std::nullopt);
  class Broken final : public Transport {
   public:
    Result<TransportAnswer> send(const TransportRequest&) override { return fail("connect refused"); }
    Result<TransferAnswer> transfer(const TransportRequest&, std::optional<std::string_view>) override {
      return fail("connect refused");
    }
    std::optional<ForgeDuration> backoff_left(std::string_view) override { return std::nullopt; }
  };
  BackoffTransport broken{std::make_shared<Broken>()};
  auto r = broken.send(to("https://x.example/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connect refused");
  EXPECT_EQ(broken.backoff_left("https://x.example"), std::nullopt);
}

}  // namespace halvorix::forge::backoff_transport_test
