// Release signatures and the download site's files, over a store in memory
// and over the fake bucket.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/release/release_keys.hpp"
#include "testing/fake_bucket.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::release_files_test {
namespace {

// A fixed seed (the RFC 8032 test 1 secret key) and its public key.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(ReleaseKeys, SignAndVerifyWithTheTextForms) {
  EXPECT_EQ(signing_public_key(kSeed + "\n").value_or(""), kPub);
  auto sig = sign_with_key(kSeed, "");
  ASSERT_TRUE(sig);
  // RFC 8032, test 1: the signature of the empty message.
  EXPECT_EQ(*sig,
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
            "be24655141438e7a100b");
  auto upper = *sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_with_key(kPub, "", "  " + upper + "\n"));
  EXPECT_EQ(verify_with_key(kPub, "x", *sig).error().to_string(), "the signature does not verify against the trusted key");
  EXPECT_EQ(verify_with_key(kPub, "", sig->substr(1)).error().to_string(), "signature: not 64 bytes of hex");
  EXPECT_EQ(verify_with_key(kPub, "", *sig + "0").error().to_string(), "signature: not 64 bytes of hex");
  auto short_key = sign_with_key(kSeed.substr(1), "x");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().to_string(), "signing key: not 32 bytes of hex");
  EXPECT_EQ(short_key.error().to_string().find(kSeed.substr(1, 8)), std::string::npos);
}

TEST(ReleaseKeys, TheKeyListAndSignatureFiles) {
  EXPECT_TRUE(release_key_lines().empty());
  EXPECT_EQ(release_key_lines_of("# c\n\n " + kPub + " # mine\r\nabc\n"), (std::vector<std::string>{kPub, "abc"}));

  testing::TempDir home;
  const auto build = home.path() / "tool";
  std::ofstream(build) << "built";
  auto unsigned_ = verify_release_signature({kPub}, build);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().to_string().rfind(build.string() + " is unsigned (no " + build.string() + ".sig)", 0), 0u);

  // keygen makes a pair and never overwrites; sign refuses a key others read.
  const auto key = home.path() / "signer";
  auto pub = release_keygen(key);
  ASSERT_TRUE(pub) << pub.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream pub_file(key.string() + ".pub");
  std::string pub_text;
  std::getline(pub_file, pub_text);
  EXPECT_EQ(pub_text, *pub);
  std::ifstream key_file(key);
  std::string seed_before;
  std::getline(key_file, seed_before);
  EXPECT_FALSE(release_keygen(key));
  std::ifstream again(key);
  std::string seed_after;
  std::getline(again, seed_after);
  EXPECT_EQ(seed_after, seed_before);

  auto signed_ = release_sign(key, build);
  ASSERT_TRUE(signed_) << signed_.error().to_string();
  EXPECT_EQ(*signed_, sig_path(build));
  EXPECT_EQ(verify_release_signature({kPub, *pub}, build).value_or(""), "built");
  EXPECT_EQ(verify_release_signature({kPub}, build).error().to_string(),
            "the signature does not verify against the trusted key");
  EXPECT_EQ(verify_release_signature({}, build).error().to_string(),
            "this build trusts no release key (daemon/release.pub is empty)");
  std::filesystem::permissions(key, std::filesystem::perms(0644));
  EXPECT_EQ(release_sign(key, build).error().to_string(), key.string() + " is readable by others (644); it must be 0600");
  std::filesystem::permissions(key, std::filesystem::perms(0400));
  EXPECT_TRUE(release_sign(key, build));
}

class MemoryStore final : public DownloadStore {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> puts;
  Result<std::optional<std::string>> get(std::string_view key) override {
    auto it = files.find(std::string(key));
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status put(std::string_view key, std::string_view bytes) override {
    files[std::string(key)] = std::string(bytes);
    puts.emplace_back(key);
    return ok();
  }
};

TEST(DownloadSite, NamesTypesAndCaching) {
  EXPECT_EQ(latest_alias("halvorix", "x86_64-unknown-linux-gnu"), "latest/halvorix-x86_64-linux");
  EXPECT_EQ(latest_alias("tool", "aarch64-apple-darwin"), "latest/tool-aarch64-darwin");
  EXPECT_EQ(latest_alias("tool", "wasm32-wasi"), "latest/tool-wasm32-wasi");
  EXPECT_EQ(download_cache_control("1.4.2/x86_64-unknown-linux-gnu"), "public, max-age=31536000, immutable");
  EXPECT_EQ(download_cache_control("1.4.2/manifest.json"), "public, max-age=31536000, immutable");
  for (const char* key : {"latest/halvorix-x86_64-linux", "latest.json", "index.html", "x/y"})
    EXPECT_EQ(download_cache_control(key), "public, max-age=60") << key;
  EXPECT_EQ(download_content_type("1.4.2/x86_64-unknown-linux-gnu.sig"), "text/plain; charset=utf-8");
  EXPECT_EQ(download_content_type("1.4.2/manifest.json"), "application/json; charset=utf-8");
  EXPECT_EQ(download_content_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(download_content_type("1.4.2/x86_64-unknown-linux-gnu"), "application/octet-stream");
  EXPECT_EQ(download_html_escape("a&<b>\"'"), "a&amp;&lt;b&gt;&quot;'");
}

TEST(DownloadSite, VersionsListNewestFirst) {
  MemoryStore store;
  store.files["versions.json"] = R"(["0.9.1","bad","0.10.0"])";
  EXPECT_EQ(versions_with(store, "0.10.1").value(), (std::vector<std::string>{"0.10.1", "0.10.0", "0.9.1"}));
  store.files["versions.json"] = "not json";
  EXPECT_EQ(versions_with(store, "1.4").value(), (std::vector<std::string>{"1.4"}));
  store.files["versions.json"] = R"(["1.4"])";
  EXPECT_EQ(versions_with(store, "1.4.0").value(), (std::vector<std::string>{"1.4.0", "1.4"}));
}

TEST(DownloadSite, PublishWritesBuildsThenManifestThenLatest) {
  MemoryStore store;
  const std::vector<DownloadBuild> builds = {{"x86_64-unknown-linux-gnu", "linux bytes", " sig-l \n"},
                                             {"aarch64-apple-darwin", "mac bytes", "sig-m"}};
  const DownloadManifest m = make_manifest("tool<\"", "1.2.3", "c0ffee\"", 77, builds);
  EXPECT_EQ(manifest_from_json(manifest_json(m)).value(), m);
  EXPECT_TRUE(manifest_json(m).starts_with("{\n  \"name\": \"tool<\\\"\",\n  \"version\": \"1.2.3\",\n  \"commit\""));
  EXPECT_EQ(m.targets.at("x86_64-unknown-linux-gnu").sha256, base::sha256_hex("linux bytes"));

  auto note = publish_to_downloads(store, m, builds);
  ASSERT_TRUE(note) << note.error().to_string();
  EXPECT_EQ(*note, "downloads: 1.2.3 published (aarch64-apple-darwin, x86_64-unknown-linux-gnu); latest names it");
  EXPECT_EQ(store.files["1.2.3/x86_64-unknown-linux-gnu.sig"], "sig-l\n");
  EXPECT_EQ(store.files["latest/tool<\"-x86_64-linux"], "linux bytes");
  EXPECT_EQ(store.puts.back(), "latest.json");
  // The manifest goes after every build, latest.json after everything.
  auto at = [&](const std::string& k) { return std::find(store.puts.begin(), store.puts.end(), k) - store.puts.begin(); };
  EXPECT_GT(at("1.2.3/manifest.json"), at("1.2.3/aarch64-apple-darwin"));
  EXPECT_GT(at("1.2.3/manifest.json"), at("1.2.3/x86_64-unknown-linux-gnu"));
  EXPECT_NE(store.files["index.html"].find("tool&lt;&quot; downloads</title>"), std::string::npos);
  EXPECT_NE(store.files["index.html"].find("From commit <code>c0ffee&quot;</code>"), std::string::npos);

  // Again: nothing written, the note says so.
  store.puts.clear();
  EXPECT_EQ(publish_to_downloads(store, m, builds).value(), "downloads: 1.2.3 was already published");
  EXPECT_TRUE(store.puts.empty());

  // An older version is published without moving latest.
  const DownloadManifest old = make_manifest("tool<\"", "1.2.2", "c0ffee\"", 70, builds);
  EXPECT_EQ(publish_to_downloads(store, old, builds).value(),
            "downloads: 1.2.2 published (aarch64-apple-darwin, x86_64-unknown-linux-gnu); latest names a newer release");
  EXPECT_EQ(manifest_from_json(store.files["latest.json"])->version, "1.2.3");
  EXPECT_EQ(store.files["versions.json"], "[\n  \"1.2.3\",\n  \"1.2.2\"\n]");
  EXPECT_NE(store.files["index.html"].find("<h2>Latest: 1.2.3"), std::string::npos);

  // Builds that do not match the manifest's targets are refused.
  const DownloadManifest two = make_manifest("t", "2.0.0", "c", 1, builds);
  EXPECT_EQ(publish_to_downloads(store, two, {builds[0], builds[0]}).error().to_string(),
            "the manifest and the builds name different targets");
}

TEST(DownloadSite, PromotionReadsBuildsBackAndChecksThem) {
  MemoryStore store;
  const std::vector<DownloadBuild> builds = {{"x86_64-unknown-linux-gnu", "linux bytes", "sig-l"}};
  const DownloadManifest m = make_manifest("tool", "1.0.0", "c", 1, builds);
  store.files["1.0.0/x86_64-unknown-linux-gnu"] = "linux bytez";
  auto bad = promote_latest(store, m, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "1.0.0/x86_64-unknown-linux-gnu is not the file its manifest names");
  EXPECT_FALSE(store.files.contains("latest/tool-x86_64-linux"));
  store.files["1.0.0/x86_64-unknown-linux-gnu"] = "linux bytes";
  EXPECT_TRUE(promote_latest(store, m, {}).value());
  EXPECT_EQ(store.files["latest/tool-x86_64-linux.sig"], "sig-l\n");
  EXPECT_FALSE(promote_latest(store, m, {}).value());  // equal is not newer
  EXPECT_EQ(read_back_from_downloads(store, m, "riscv").error().to_string(), "1.0.0 has no riscv");
  store.files["9.0.0/manifest.json"] = "{";
  EXPECT_TRUE(read_manifest(store, "9.0.0").error().to_string().starts_with("9.0.0/manifest.json: "));
}

TEST(DownloadSite, TheBucketStoreSendsEachFilesHeaders) {
  testing::FakeBucket fake;
  auto cfg = exec::parse_bucket_config(fake.url(), fake.key(), "auto");
  ASSERT_TRUE(cfg);
  cfg->ca_pem = fake.ca_pem();
  auto store = bucket_download_store(*cfg);
  const std::vector<DownloadBuild> builds = {{"x86_64-unknown-linux-gnu", "bytes", "sig"}};
  ASSERT_TRUE(publish_to_downloads(*store, make_manifest("hx", "1.0.0", "c", 1, builds), builds));
  EXPECT_EQ(fake.object("1.0.0/manifest.json")->headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(fake.object("1.0.0/manifest.json")->headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(fake.object("latest.json")->headers["cache-control"], "public, max-age=60");
  EXPECT_EQ(fake.object("latest/hx-x86_64-linux")->headers["content-type"], "application/octet-stream");
}

}  // namespace
}  // namespace halvorix::daemon::release_files_test
