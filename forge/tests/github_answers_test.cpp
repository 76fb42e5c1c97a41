// What the GitHub client does with answers it cannot read: a body of the
// wrong shape, a body that is not UTF-8, a body too big to take in. Each is
// an error of the call that met it, never an empty answer.

// g++ 12 warns about members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "forge/tests/github_fixture.hpp"

namespace halvorix::forge::github_answers_test {

using github_fixture::GithubTest;
using github_fixture::repo;

// The error text of a call, or none when it went through.
template <class T>
std::optional<std::string> error_of(const Result<T>& r) {
  // A call that went through gives nullopt, which equals no expected text, so a reader that
  // wrongly accepts a bad body shows up as a plain mismatch in the table below.
  if (r) return std::nullopt;
  return r.error().to_string();
}

// Each row plants one answer in the fake, makes the client call that meets it and compares the
// whole error text. That text is a contract of three parts: the request, the fault's place (`item
// 1`, `head.sha`), and what was expected against what was found.
TEST_F(GithubTest, EveryReaderRefusesAnAnswerOfTheWrongShape) {
  // One real open change backs the table: its number goes into the close and review rows, its head
  // is the commit of the status and check rows, and the plain reads after the loop must find it
  // again.
  const auto n = gh.add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = sha('b')});
  // The error quotes the path with its paging parameters, while the rows plant their answers under
  // a shorter prefix of the same path.
  const std::string pulls = "GitHub GET repos/acme/widget/pulls?state=open&per_page=100&page=1: "
                            "an answer of the wrong shape: ";
  // Shape errors from GraphQL name the operation and the repository, since the path is just
  // `graphql` and would not tell which read failed.
  const std::string graphql = "GitHub GraphQL open changes of acme/widget: an answer of the wrong shape: ";
  const std::string status = "GitHub GET repos/acme/widget/commits/" + sha('b') + "/status?per_page=100: "
                             "an answer of the wrong shape: ";
  // A well-formed last page. Rows that break `nodes` append it, so the nodes are the one thing
  // wrong with their answer.
  const std::string page = R"("pageInfo":{"hasNextPage":false,"endCursor":null})";
  struct Case {
    std::string method;
    // The start of the request path the planted answer is for:
    // `repos/acme/widget/pulls?state=open` also meets the request that goes on with
    // `&per_page=100&page=1`.
    std::string prefix;
    // 201 for the two calls that create something and 200 for the rest. These are successes, so
    // the error can come from the body alone and not from the status.
    int status;
    std::string body;
    // The client calls return results of different types; `error_of` reduces them to one type so
    // that they fit in one table. The lambdas hold `n` and the fixture by reference and run inside
    // this test, while both are alive.
    std::function<std::optional<std::string>()> call;
    std::string error;
  };
  // Items count from 0, so a fault in the second change reads `item 1`. A whole number here
  // excludes negatives: `-1` is found as "a number", while the `5` given for `merged_at` is found
  // as "a whole number". The row that opens a change uses the head `new`, which no change in the
  // fake has, so the call gets past its search for an open one and reaches the planted POST.
  const std::vector<Case> cases = {
      // The open changes, by REST: the top level, then each item's members.
      {"GET", "repos/acme/widget/pulls?state=open", 200, R"("x")",
       [&] { return error_of(client->list_open_changes(repo)); }, pulls + "expected an array, found a string"},
      {"GET", "repos/acme/widget/pulls?state=open", 200, R"({"message":"x"})",
       [&] { return error_of(client->list_open_changes(repo)); }, pulls + "expected an array, found an object"},
      {"GET", "repos/acme/widget/pulls?state=open", 200, R"([{"number":"x"}])",
       [&] { return error_of(client->list_open_changes(repo)); },
       pulls + "item 0: expected `number` to be a whole number, found a string"},
      {"GET", "repos/acme/widget/pulls?state=open", 200, R"([{"number":-1}])",
       [&] { return error_of(client->list_open_changes(repo)); },
       pulls + "item 0: expected `number` to be a whole number, found a number"},
      {"GET", "repos/acme/widget/pulls?state=open", 200, R"([{"number":1,"head":"fix","base":{"ref":"main"}}])",
       [&] { return error_of(client->list_open_changes(repo)); },
       pulls + "item 0: expected `head` to be an object, found a string"},
      {"GET", "repos/acme/widget/pulls?state=open", 200,
       R"([{"number":1,"head":{"ref":"fix","sha":"b"},"base":{"ref":"main"}},{"number":2,"head":{"ref":"x"},"base":{"ref":"main"}}])",
       [&] { return error_of(client->list_open_changes(repo)); },
       pulls + "item 1: expected `head.sha` to be a string, found nothing"},
      {"GET", "repos/acme/widget/pulls?state=open", 200, "null",
       [&] { return error_of(client->list_open_changes(repo)); }, pulls + "expected an array, found null"},
      // The open changes, by GraphQL.
      {"POST", "graphql", 200, R"({"data":{"repository":{"pullRequests":{"nodes":{},)" + page + "}}}}",
       [&] { return error_of(client->open_changes_with_statuses(repo)); },
       graphql + "expected `nodes` to be an array, found an object"},
      {"POST", "graphql", 200,
       R"({"data":{"repository":{"pullRequests":{"nodes":[{"number":"1","headRefName":"fix","headRefOid":"b","baseRefName":"main","isCrossRepository":false}],)" +
           page + "}}}}",
       [&] { return error_of(client->open_changes_with_statuses(repo)); },
       graphql + "`nodes` item 0: expected `number` to be a whole number, found a string"},
      {"POST", "graphql", 200,
       R"({"data":{"repository":{"pullRequests":{"nodes":[{"number":1,"headRefName":"fix","headRefOid":"b","baseRefName":"main"}],)" +
           page + "}}}}",
       [&] { return error_of(client->open_changes_with_statuses(repo)); },
       graphql + "`nodes` item 0: expected `isCrossRepository` to be a boolean, found nothing"},
      {"POST", "graphql", 200, R"({"data":{"repository":{"pullRequests":{"nodes":[]}}}})",
       [&] { return error_of(client->open_changes_with_statuses(repo)); },
       graphql + "expected `pageInfo` to be an object, found nothing"},
      // A next page without a cursor would ask for the first page for ever.
      {"POST", "graphql", 200,
       R"({"data":{"repository":{"pullRequests":{"nodes":[],"pageInfo":{"hasNextPage":true,"endCursor":null}}}}})",
       [&] { return error_of(client->open_changes_with_statuses(repo)); },
       graphql + "expected `pageInfo.endCursor` to be a string, found null"},
      // One change, found or made.
      {"GET", "repos/acme/widget/pulls?state=closed", 200, R"({"message":"x"})",
       [&] { return error_of(client->find_closed_change(repo, "fix")); },
       "GitHub GET repos/acme/widget/pulls?state=closed&head=acme:fix&sort=updated&direction=desc&per_page=1: "
       "an answer of the wrong shape: expected an array, found an object"},
      {"POST", "repos/acme/widget/pulls", 201, R"({"message":"x"})",
       [&] { return error_of(client->open_change(repo, "new", "main", "t", "b")); },
       "GitHub POST repos/acme/widget/pulls: an answer of the wrong shape: expected `number` to be a whole number, "
       "found nothing"},
      {"GET", "repos/acme/widget/pulls?state=closed&base=", 200,
       R"([{"number":1,"head":{"ref":"a","sha":"b"},"base":{"ref":"main"},"updated_at":"2024-01-01T00:00:00Z","merged_at":5}])",
       [&] { return error_of(client->merged_changes(repo, "main", 0)); },
       "GitHub GET repos/acme/widget/pulls?state=closed&base=main&sort=updated&direction=desc&per_page=100&page=1: "
       "an answer of the wrong shape: item 0: expected `merged_at` to be a string or null, found a whole number"},
      {"GET", "repos/acme/widget/pulls/" + std::to_string(n), 200, "[]",
       [&] { return error_of(client->close_change(repo, n, "bye")); },
       "GitHub GET repos/acme/widget/pulls/" + std::to_string(n) +
           ": an answer of the wrong shape: expected an object, found an array"},
      // Statuses, checks and reviews.
      {"GET", "repos/acme/widget/commits/" + sha('b') + "/status", 200, "[]",
       [&] { return error_of(client->combined_status(repo, sha('b'))); }, status + "expected an object, found an array"},
      {"GET", "repos/acme/widget/commits/" + sha('b') + "/status", 200, R"({"statuses":[{"context":"ci"}]})",
       [&] { return error_of(client->combined_status(repo, sha('b'))); },
       status + "`statuses` item 0: expected `state` to be a string, found nothing"},
      {"GET", "repos/acme/widget/commits/" + sha('b') + "/check-runs", 200, R"({"check_runs":[{"id":1,"name":"x"}]})",
       [&] { return error_of(client->check_states(repo, sha('b'))); },
       "GitHub GET repos/acme/widget/commits/" + sha('b') +
           "/check-runs?per_page=100: an answer of the wrong shape: `check_runs` item 0: expected `status` to be a "
           "string, found nothing"},
      {"GET", "repos/acme/widget/pulls/" + std::to_string(n) + "/reviews", 200, R"([{"user":{"login":"a"}}])",
       [&] { return error_of(client->approvals(repo, n)); },
       "GitHub GET repos/acme/widget/pulls/" + std::to_string(n) +
           "/reviews?per_page=100&page=1: an answer of the wrong shape: item 0: expected `state` to be a string, "
           "found nothing"},
      // Branches and hooks.
      {"GET", "repos/acme/widget/git/ref/heads/main", 200, R"({"message":"x"})",
       [&] { return error_of(client->branch_tip(repo, "main")); },
       "GitHub GET repos/acme/widget/git/ref/heads/main: an answer of the wrong shape: expected `object` to be an "
       "object, found nothing"},
      {"POST", "repos/acme/widget/merges", 201, "{}",
       [&] { return error_of(client->update_branch(repo, "main", "fix")); },
       "GitHub POST repos/acme/widget/merges: an answer of the wrong shape: expected `sha` to be a string, found "
       "nothing"},
      {"GET", "repos/acme/widget/hooks", 200, R"([{"id":"7","active":true,"events":[]}])",
       [&] { return error_of(client->list_hooks(repo)); },
       "GitHub GET repos/acme/widget/hooks?per_page=100&page=1: an answer of the wrong shape: item 0: expected `id` "
       "to be a whole number, found a string"},
  };
  for (const auto& c : cases) {
    // Planted right before its call, so that rows sharing a prefix, such as those on the open
    // listing, each meet their own body.
    gh.answer_next(c.method, c.prefix, c.status, c.body);
    // The rows share this one line, so the body is printed to tell which of them failed.
    EXPECT_EQ(c.call(), c.error) << c.body;
  }
  // Every fault was met, and the same calls read the fake's own answers.
  ASSERT_TRUE(client->list_open_changes(repo));
  ASSERT_TRUE(client->open_changes_with_statuses(repo));
  ASSERT_TRUE(client->combined_status(repo, sha('b')));
  ASSERT_TRUE(client->branch_tip(repo, "main"));
  // Still the one change added at the top: the planted 201 took the place of the fake's own
  // handling of the POST, so no second change was made.
  EXPECT_EQ(client->list_open_changes(repo)->size(), 1u);
}

// Covers three places for a bad byte: inside a string, between tokens, and in the body of a
// refusal. The first two fail as JSON before any shape is checked, so even the GraphQL read
// reports its plain `POST graphql` request.
TEST_F(GithubTest, AnAnswerThatIsNotUtf8IsTheReadersOwnError) {
  // A title whose bytes are not UTF-8 fails the listing; nothing is mended
  // into a replacement character.
  gh.answer_next("GET", "repos/acme/widget/pulls?state=open", 200,
                 "[{\"number\":1,\"title\":\"caf\xe9\",\"head\":{\"ref\":\"a\",\"sha\":\"b\"},\"base\":{\"ref\":\"m\"}}]");
  auto listed = client->list_open_changes(repo);
  ASSERT_FALSE(listed);
  // The byte 0xE9 stands at column 26 and opens a three-byte UTF-8 sequence. The closing quote at
  // column 27 cannot continue it, and that is the column reported.
  EXPECT_EQ(listed.error().to_string(),
            "GitHub GET repos/acme/widget/pulls?state=open&per_page=100&page=1: a 200 whose body is not JSON: "
            "invalid unicode code point at line 1 column 27");
  // Outside a string, a stray byte is a syntax fault as in any text.
  gh.answer_next("POST", "graphql", 200, "{\"data\":\xff}");
  auto open = client->open_changes_with_statuses(repo);
  ASSERT_FALSE(open);
  // Column 9 is the stray byte itself: the brace is column 1, `"data"` takes 2 to 7 and the colon
  // is 8.
  EXPECT_EQ(open.error().to_string(),
            "GitHub POST graphql: a 200 whose body is not JSON: expected value at line 1 column 9");
  // A refusal whose message is not UTF-8 still names its status.
  gh.answer_next("GET", "repos/acme/widget/pulls/9", 404, "{\"message\":\"\xc3\"}");
  // Called directly because the strict request turns a 404 into an error, where some callers, such
  // as removing a label, take a 404 as a result.
  auto missing = client->github_request_strict(CallClass::routine, "GET", "repos/acme/widget/pulls/9", nullptr);
  ASSERT_FALSE(missing);
  // The text ends in a space: the status is followed by the message, which is empty here because
  // the body could not be read.
  EXPECT_EQ(missing.error().to_string(), "GitHub GET repos/acme/widget/pulls/9: 404 ");
}

TEST_F(GithubTest, AnAnswerPastTheCapIsRefusedWithoutBeingRead) {
  // The counter runs on across answers, so the test compares a difference. The body offered is 200
  // << 20 = 209715200 bytes, the cap is 10 << 20 = 10485760, and the bound checked at the end, 40
  // << 20, leaves 30 MiB for what socket buffers take in before the client stops reading.
  const uint64_t before = gh.streamed_bytes();
  gh.answer_next_streamed("GET", "repos/acme/widget/pulls?state=open", 200, 200ull << 20, true);
  auto listed = client->list_open_changes(repo);
  ASSERT_FALSE(listed);
  // This error starts with the bare method and the full URL, not with `GitHub`, because it arises
  // while the body is still being read, before there is an answer to parse.
  EXPECT_EQ(listed.error().to_string(),
            "GET " + gh.api_root() +
                "/repos/acme/widget/pulls?state=open&per_page=100&page=1: reading the answer: a body over 10485760 bytes");
  // What went out is the cap and what the sockets held, far from 200 MB.
  EXPECT_LT(gh.streamed_bytes() - before, uint64_t(40) << 20);
}

}  // namespace halvorix::forge::github_answers_test
