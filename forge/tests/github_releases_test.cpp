// GitHub releases and their files against the fake GitHub over TLS.

#include <gtest/gtest.h>

#include "forge/tests/github_fixture.hpp"

namespace halvorix::forge::github_releases_test {
namespace {

using github_fixture::GithubTest;
using github_fixture::repo;

class GithubReleases : public GithubTest {};

// Creation can be repeated for a tag without making a second release, which lets an interrupted
// publication be run again. Files are added while the release is still a draft, and editing it
// afterwards makes it public.
TEST_F(GithubReleases, ADraftIsCreatedOnceGivenFilesAndPublished) {
  auto made = client->create_release(repo, "v1.4.0", sha('b'), "notes");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->tag, "v1.4.0");
  EXPECT_EQ(made->target, sha('b'));
  EXPECT_TRUE(made->draft);
  ASSERT_EQ(gh.releases(repo).size(), 1u);
  EXPECT_EQ(gh.releases(repo)[0].name, "v1.4.0");

  // The same tag again: the release that exists, no second POST.
  auto again = client->create_release(repo, "v1.4.0", sha('c'), "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, made->id);
  // The existing release is handed back unchanged: the commit and notes of the second call are not
  // applied, so a caller that cares must compare the target.
  EXPECT_EQ(again->target, sha('b'));
  EXPECT_EQ(gh.count("POST", "repos/acme/widget/releases"), 1u);

  // A name with blanks and plus signs is percent-encoded; bytes go up whole.
  const std::string bytes("\x00\x01 binary \xff", 11);
  ASSERT_TRUE(client->upload_asset(repo, *made, "tool x+1", bytes));
  // The blank becomes %20 and the plus %2B, since a bare plus in a query may be read as a blank.
  EXPECT_EQ(gh.count("POST", "uploads/repos/acme/widget/releases/" + std::to_string(made->id) + "/assets?name=tool%20x%2B1"),
            1u);
  auto listed = client->list_releases(repo);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_EQ((*listed)[0].assets.size(), 1u);
  // The listing gives the name as it was before encoding.
  EXPECT_EQ((*listed)[0].assets[0].name, "tool x+1");
  auto back = client->download_asset(repo, (*listed)[0].assets[0]);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, bytes);

  ASSERT_TRUE(client->edit_release(repo, *made));
  // `made` was returned as a draft, and passing it on unchanged still publishes the release.
  EXPECT_FALSE(gh.releases(repo)[0].draft);
}

TEST_F(GithubReleases, FailuresNameTheFileAndTheStatus) {
  auto made = client->create_release(repo, "v1", sha('b'), "");
  ASSERT_TRUE(made);
  // A body of 300 characters: the error below keeps the first 200, so a long error page cannot
  // flood a log.
  gh.answer_next("POST", "uploads/", 500, std::string(300, 'x'));
  auto up = client->upload_asset(repo, *made, "a", "b");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().to_string(), "GitHub upload of a: 500 " + std::string(200, 'x'));
  auto down = client->download_asset(repo, ReleaseAsset{"gone", 99});
  ASSERT_FALSE(down);
  // A failed download gives the file's name and the status, with no message from the body.
  EXPECT_EQ(down.error().to_string(), "GitHub download of gone: 404");
  gh.answer_next("GET", "repos/acme/widget/releases", 502, R"({"message":"bad gateway"})");
  EXPECT_FALSE(client->list_releases(repo));
}

// Uploads leave from a root of their own, derived from the API root: the public service has a
// separate host, while an enterprise root swaps "/api/v3" for "/api/uploads".
TEST(GithubUploadsRoot, GithubItselfUploadsToItsUploadsHost) {
  struct Recording final : Transport {
    std::string url;
    // Uploads must go by transfer; one sent this way would fail the test.
    Result<TransportAnswer> send(const TransportRequest&) override { return fail("no"); }
    Result<TransferAnswer> transfer(const TransportRequest& r, std::optional<std::string_view>) override {
      url = r.url;
      // A 201 with an empty object is enough for the upload to count as done.
      return TransferAnswer{201, "{}"};
    }
    std::optional<ForgeDuration> backoff_left(std::string_view) override { return std::nullopt; }
  };
  auto t = std::make_shared<Recording>();
  ForgeRelease r;
  r.id = 7;
  ASSERT_TRUE(github_new("t", t, nullptr)->upload_asset("o/n", r, "f", "x"));
  EXPECT_EQ(t->url, "https://uploads.github.com/repos/o/n/releases/7/assets?name=f");
  ASSERT_TRUE(github_with_roots("https://ghe.example/api/v3", "https://ghe.example/", "t", t, nullptr)
                  ->upload_asset("o/n", r, "f", "x"));
  EXPECT_EQ(t->url, "https://ghe.example/api/uploads/repos/o/n/releases/7/assets?name=f");
}

}  // namespace
}  // namespace halvorix::forge::github_releases_test
