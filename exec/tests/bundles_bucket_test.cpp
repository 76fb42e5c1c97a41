// The bundles bucket: its settings and key file, content-addressed object
// names, and presigned GET URLs checked against the published example of
// query-string Signature Version 4.

#include <sys/stat.h>

#include <fstream>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "exec/remote/bundles_bucket.hpp"
#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "testing/fake_bucket.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::exec::bundles_bucket_test {

namespace fs = std::filesystem;

class Bundles : public ::testing::Test {
 protected:
  void SetUp() override { dir = halvorix::testing::make_temp_dir("hx-bundles"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path key(std::string text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path p = dir / "bundles.key";
    std::ofstream(p) << text;
    fs::permissions(p, mode, fs::perm_options::replace);
    return p;
  }
  fs::path dir;
};

TEST_F(Bundles, SettingsReadAndTheirRefusals) {
  auto b = read_bundles({"https://host/bucket/", "eu-west-1", key("  AKID:se:cret\n").string()});
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->url, "https://host/bucket");
  EXPECT_EQ(b->host, "host");
  EXPECT_EQ(b->path, "/bucket");
  EXPECT_EQ(b->access_key_id, "AKID");
  EXPECT_EQ(b->secret_access_key, "se:cret");
  auto port = read_bundles({"http://127.0.0.1:9000/a/b/", "r", key("k:s").string()});
  ASSERT_TRUE(port);
  EXPECT_EQ(port->host, "127.0.0.1:9000");
  EXPECT_EQ(port->path, "/a/b");
  EXPECT_TRUE(presign_get(*port, "halvorix/bundles/ab.bundle", 0)
                  .starts_with("http://127.0.0.1:9000/a/b/halvorix/bundles/ab.bundle?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                               "X-Amz-Credential=k%2F19700101%2Fr%2Fs3%2Faws4_request&X-Amz-Date=19700101T000000Z&"
                               "X-Amz-Expires=21600&X-Amz-SignedHeaders=host&X-Amz-Signature="));
  struct Case {
    std::string url;
    std::string key;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"https://host", "k:s", "the bundles url names its bucket: `https://host/bucket`"},
           {"host/bucket", "k:s", "the bundles url is `https://host/bucket`"},
           {"https://host/b", "no colon", "the bundles key file holds `<access key id>:<secret>`"},
       }) {
    auto r = read_bundles({c.url, "r", key(c.key).string()});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A key file others may read is refused, as the install's own keys are.
  auto open = read_bundles({"https://host/b", "r", key("k:s", fs::perms::owner_read | fs::perms::group_read).string()});
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().to_string().contains("grants group or other access")) << open.error().to_string();
  auto missing = read_bundles({"https://host/b", "r", (dir / "none").string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("reading the bundles key from ")) << missing.error().to_string();
}

TEST_F(Bundles, ObjectNamesAndThePublishedPresignedExample) {
  std::ofstream(dir / "a.bundle") << "abc";
  EXPECT_EQ(bundle_object_name(dir / "a.bundle").value(),
            "halvorix/bundles/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bundle");
  EXPECT_TRUE(bundle_object_name(dir / "none").error().to_string().starts_with("reading "));
  // The example of the S3 documentation: GET /test.txt, 24 May 2013, a day.
  EXPECT_EQ(presign_query("examplebucket.s3.amazonaws.com", "/test.txt", "AKIAIOSFODNN7EXAMPLE",
                          "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", 1369353600, 86400),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// Bundles put through curl's own signing into a fake bucket of ours that
// checks every signature, and fetched back through the presigned URL.
TEST_F(Bundles, PutOnceAndFetchedThroughThePresignedUrl) {
  halvorix::testing::FakeBucket fake;
  halvorix::testing::write_test_ca(dir / "ca.pem");
  ::setenv("CURL_CA_BUNDLE", (dir / "ca.pem").c_str(), 1);
  auto b = read_bundles({fake.url(), "auto", key(fake.key()).string()});
  ASSERT_TRUE(b) << b.error().to_string();
  std::ofstream(dir / "repo.bundle") << "bundle bytes";
  const std::string object = bundle_object_name(dir / "repo.bundle").value();
  ASSERT_TRUE(put_bundle(*b, object, dir / "repo.bundle"));
  ASSERT_TRUE(put_bundle(*b, object, dir / "repo.bundle"));
  EXPECT_EQ(fake.puts(), 1u);
  EXPECT_EQ(fake.object(object)->bytes, "bundle bytes");
  const std::string url = presign_get(*b, object, core::now_unix_secs());
  auto fetched = bound::run_bounded_no_input(bound::Command("curl", {"-fsSL", url}), std::chrono::seconds(30));
  ASSERT_TRUE(fetched && fetched->success()) << (fetched ? fetched->err : fetched.error().to_string());
  EXPECT_EQ(fetched->out, "bundle bytes");
  // An URL signed seven hours ago no longer works.
  auto stale = bound::run_bounded_no_input(
      bound::Command("curl", {"-fsS", presign_get(*b, object, core::now_unix_secs() - 25200)}), std::chrono::seconds(30));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->success());
  fake.answer_next("PUT", "halvorix/", 403, "<Error/>");
  std::ofstream(dir / "other.bundle") << "other";
  const std::string other = bundle_object_name(dir / "other.bundle").value();
  auto refused = put_bundle(*b, other, dir / "other.bundle");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), fmt::format("putting {} in the bundles bucket: HTTP 403", other));
  ::unsetenv("CURL_CA_BUNDLE");
}

}  // namespace halvorix::exec::bundles_bucket_test
