// A download site served on loopback as the update channel reads it: the
// manifest turned into one release of builds and signatures, builds checked
// against the manifest, signatures taken from it, and the site's refusals.

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/release/site_source.hpp"
#include "testing/plain_http_server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::site_source_test {

using testing::InstallAnswer;
using testing::InstallRequest;

// The site's files by path ("/latest.json"); a path not there answers 404,
// one under `status` answers that status.
struct Site {
  // Guards both maps, which the handler reads while a test may be changing them. A test that edits
  // them once requests can arrive has to hold it.
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::map<std::string, int> status;
  // Declared after the maps and the mutex its handler uses, so it is built last and destroyed
  // first. A path under status wins over the same path under files.
  testing::PlainHttpServer server{[this](const InstallRequest& r) {
    std::lock_guard g(mu);
    if (auto s = status.find(r.target); s != status.end()) return InstallAnswer{s->second, "down"};
    auto f = files.find(r.target);
    return f == files.end() ? InstallAnswer{404, "no"} : InstallAnswer{200, f->second};
  }};
  // The requested paths in the server's recorded order, by which the tests prove what was fetched
  // and what was not.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

// The x86 target is given first on purpose, so that the name order expected of the assets cannot
// come from the input order. The signatures are plain words, which works because DownloadSite
// hands them on without verifying them.
DownloadManifest two_targets(std::string_view name = "halvorix") {
  return make_manifest(name, "1.4.0", "c0ffee", 1700000000,
                       {{"x86_64-unknown-linux-gnu", "x86 build", "sig-x86"},
                        {"aarch64-unknown-linux-gnu", "arm build", "sig-arm"}});
}

// A success turns into a fixed text, so a call that should have failed shows up as a mismatch
// instead of reading an error that is not there.
std::string error_of(const auto& r) { return r ? std::string("(no error)") : r.error().to_string(); }

TEST(DownloadSite, PresentsTheManifestAsOneReleaseAndServesItsFiles) {
  Site site;
  const DownloadManifest m = two_targets();
  site.files["/latest.json"] = manifest_json(m);
  site.files["/1.4.0/x86_64-unknown-linux-gnu"] = "x86 build";
  site.files["/1.4.0/aarch64-unknown-linux-gnu"] = "arm build, but not the one named";

  // Trailing slashes are dropped from the base address; otherwise the joined paths would not match
  // the site's keys.
  SiteFetch fetch(site.server.url() + "//");
  EXPECT_EQ(fetch.base_url(), site.server.url());
  DownloadSite source("halvorix", std::nullopt, fetch);
  auto listed = source.latest();
  ASSERT_TRUE(listed) << error_of(listed);
  ASSERT_EQ(listed->size(), 1u);
  const SourceRelease& r = listed->front();
  // The tag is the manifest's version with a "v" in front, and the notes are built from its
  // landing time.
  EXPECT_EQ(r.tag, "v1.4.0");
  EXPECT_EQ(r.commit, "c0ffee");
  EXPECT_EQ(r.notes, "landed_at: 1700000000\n");
  EXPECT_EQ(r.id, 0u);
  EXPECT_FALSE(r.draft);
  // Targets in name order, each build followed by its signature.
  const std::vector<forge::ReleaseAsset> assets = {{"halvorix-aarch64-unknown-linux-gnu", 1},
                                                   {"halvorix-aarch64-unknown-linux-gnu.sig", 2},
                                                   {"halvorix-x86_64-unknown-linux-gnu", 3},
                                                   {"halvorix-x86_64-unknown-linux-gnu.sig", 4}};
  // The ids are a running count over this list, starting at 1, not something the site supplies.
  EXPECT_EQ(r.assets, assets);
  {
    const auto requests = site.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/latest.json");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "halvorix");
  }

  // A signature comes from the manifest alone.
  auto sig = source.download("v1.4.0", "halvorix-x86_64-unknown-linux-gnu.sig");
  ASSERT_TRUE(sig) << error_of(sig);
  EXPECT_EQ(*sig, "sig-x86\n");
  // Still the one request for latest.json: the signature came from the manifest already read, with
  // a newline added to it.
  EXPECT_EQ(site.paths().size(), 1u);
  // A build is read and checked against the manifest.
  auto build = source.fetch_asset(r, assets[2]);
  // Asset 2 is the x86 build. Its path on the site is the version without the "v" and the target
  // without the "halvorix-" prefix.
  ASSERT_TRUE(build) << error_of(build);
  EXPECT_EQ(*build, "x86 build");
  EXPECT_EQ(site.paths().back(), "/1.4.0/x86_64-unknown-linux-gnu");
  EXPECT_EQ(error_of(source.download("v1.4.0", "halvorix-aarch64-unknown-linux-gnu")),
            "1.4.0/aarch64-unknown-linux-gnu is not the file its manifest names");
  {
    std::lock_guard g(site.mu);
    site.files.erase("/1.4.0/x86_64-unknown-linux-gnu");
  }
  // This build was downloaded a moment ago, so the error also shows that it is fetched anew each
  // time. A missing build is an error, while a missing manifest is not.
  EXPECT_EQ(error_of(source.download("v1.4.0", "halvorix-x86_64-unknown-linux-gnu")),
            "1.4.0/x86_64-unknown-linux-gnu is in the manifest but not in the bucket");

  struct Refused {
    std::string tag, asset, error;
  };
  // The name must carry the product's prefix, and ".sig" is taken off before the target is looked
  // up, which is why both riscv64 cases give the same text.
  const Refused refused[] = {
      {"v1.3.0", "halvorix-x86_64-unknown-linux-gnu", "v1.3.0 was not read"},
      {"v1.4.0", ".sig", ".sig is not one of halvorix's files"},
      {"v1.4.0", "other-x86_64-unknown-linux-gnu", "other-x86_64-unknown-linux-gnu is not one of halvorix's files"},
      {"v1.4.0", "halvorix-riscv64.sig", "1.4.0 has no riscv64"},
      {"v1.4.0", "halvorix-riscv64", "1.4.0 has no riscv64"},
  };
  for (const Refused& c : refused) EXPECT_EQ(error_of(source.download(c.tag, c.asset)), c.error) << c.asset;
  EXPECT_EQ(error_of(fetch.put("latest.json", "{}")),
            site.server.url() + "/latest.json: a download site is read here, never written");
}

TEST(DownloadSite, AMissingManifestIsNoReleaseAndOtherAnswersAreErrors) {
  Site site;
  SiteFetch fetch(site.server.url());
  DownloadSite source("halvorix", std::nullopt, fetch);
  auto none = source.latest();
  ASSERT_TRUE(none) << error_of(none);
  // A 404 for the manifest reads as a site that has published nothing yet: a success with an empty
  // list. The 500 below must stay an error, or an outage would look the same.
  EXPECT_TRUE(none->empty());

  {
    std::lock_guard g(site.mu);
    site.status["/latest.json"] = 500;
  }
  EXPECT_EQ(error_of(source.latest()), site.server.url() + "/latest.json: HTTP 500");
  {
    std::lock_guard g(site.mu);
    site.status.clear();
    site.files["/latest.json"] = "{\"name\": \"halvorix\"}";
  }
  // Finding the prefix at position 0 is a starts-with check; the rest of the text is left open.
  EXPECT_EQ(error_of(source.latest()).rfind("latest.json: ", 0), 0u);

  // Another product's manifest is refused and nothing is kept of it.
  {
    std::lock_guard g(site.mu);
    site.files["/latest.json"] = manifest_json(two_targets("otherthing"));
  }
  EXPECT_EQ(error_of(source.latest()), "the site publishes otherthing, not halvorix");
  // The tag is checked before the asset name, so this error shows that the refused manifest left
  // no release behind.
  EXPECT_EQ(error_of(source.download("v1.4.0", "otherthing-x86_64-unknown-linux-gnu.sig")), "v1.4.0 was not read");

  // Nobody listening: the transport's error names the address.
  SiteFetch nowhere("http://127.0.0.1:1/");
  EXPECT_EQ(error_of(nowhere.get("latest.json")).rfind("http://127.0.0.1:1/latest.json: ", 0), 0u);
}

TEST(DownloadSite, APinnedVersionReadsThatVersionsManifest) {
  Site site;
  {
    DownloadManifest pinned = two_targets();
    // The version alone differs from the manifest under latest.json, so the tag tells which of the
    // two was read.
    pinned.version = "1.2.0";
    std::lock_guard g(site.mu);
    site.files["/latest.json"] = manifest_json(two_targets());
    site.files["/1.2.0/manifest.json"] = manifest_json(pinned);
  }
  SiteFetch fetch(site.server.url());
  DownloadSite source("halvorix", std::string("1.2.0"), fetch);
  auto listed = source.latest();
  ASSERT_TRUE(listed) << error_of(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().tag, "v1.2.0");
  // With a pinned version latest.json is not even asked for, though it offers 1.4.0.
  EXPECT_EQ(site.paths(), std::vector<std::string>{"/1.2.0/manifest.json"});

  DownloadSite gone("halvorix", std::string("1.1.0"), fetch);
  auto none = gone.latest();
  ASSERT_TRUE(none) << error_of(none);
  // A pinned version the site does not have is an empty list too, like a missing latest.json.
  EXPECT_TRUE(none->empty());
}

// Reads in binary so that builds compare byte for byte. A file that cannot be opened gives an
// empty string, which then fails the caller's comparison.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The channel subscribed to a site served over TLS on loopback: one look
// takes the newer signed build the site publishes and stages it, and a
// build that is not the file the manifest names is never staged.
TEST(DownloadSite, TheChannelStagesTheBuildASiteOnLoopbackPublishes) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "ca.pem") << testing::test_certificates().ca_pem;
  // The fake's certificate comes from a test authority, so the client has to be pointed at that
  // authority's file before the first connection. The variable is restored when the test ends.
  testing::ScopedEnv certs("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
  auto pub = release_keygen(dir.path() / "signer");
  ASSERT_TRUE(pub) << pub.error().to_string();
  // The key file is trimmed because whitespace around the seed would otherwise become part of the
  // key.
  const std::string seed(base::trim_unicode_space(slurp(dir.path() / "signer")));
  // The manifest must name this machine's own target, or the look would find no build for it.
  const std::string target = build_target_triple();
  const std::string build = "#!/bin/sh\necho halvorix 9.9.8\n";
  const DownloadManifest m =
      make_manifest("halvorix", "9.9.8", "c0ffee", 777, {{target, build, *sign_with_key(seed, build)}});

  std::mutex mu;
  std::map<std::string, std::string> files = {{"/latest.json", manifest_json(m)},
                                              {"/9.9.8/" + target, build}};
  // Declared after the mutex and the files, which its handler captures by reference, so it is
  // destroyed before them.
  testing::TlsHttpFake server;
  const uint16_t port = server.start([&](const testing::TlsHttpRequest& r) {
    std::lock_guard g(mu);
    auto f = files.find(r.target);
    return std::optional<testing::TlsHttpAnswer>(f == files.end() ? testing::TlsHttpAnswer{404, "no"}
                                                                  : testing::TlsHttpAnswer{200, f->second});
  });
  auto channel = channel_for_site(fmt::format("https://127.0.0.1:{}/", port), std::nullopt);
  ASSERT_TRUE(channel) << channel.error().to_string();

  // A build swapped on the site is refused before anything is staged.
  const std::filesystem::path other = dir.path() / "other";
  std::filesystem::create_directories(other);
  {
    std::lock_guard g(mu);
    // One added space is the whole difference. The manifest and its signature stay as they were,
    // and the refusal comes from the manifest check.
    files["/9.9.8/" + target] = "#!/bin/sh\necho halvorix 9.9.8 \n";
  }
  auto swapped = download_site_release_source(*channel);
  auto refused = look_for_update(other, {*pub}, *channel, *swapped, "1.0.0", 1'000'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), fmt::format("9.9.8/{} is not the file its manifest names", target));
  EXPECT_FALSE(std::filesystem::exists(other / "updates" / "9.9.8"));
  {
    std::lock_guard g(mu);
    files["/9.9.8/" + target] = build;
  }

  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home);
  // A new source and a new home, so nothing from the refused look can carry over into this one.
  auto source = download_site_release_source(*channel);
  auto looked = look_for_update(home, {*pub}, *channel, *source, "1.0.0", 1'000'000);
  ASSERT_TRUE(looked) << looked.error().to_string();
  // The build is taken because 9.9.8 is newer than the 1.0.0 passed in as the current version and
  // its signature matches the public key given.
  EXPECT_EQ(looked->kind, LookOutcome::Kind::staged);
  EXPECT_EQ(looked->version, "9.9.8");
  EXPECT_EQ(slurp(home / "updates" / "9.9.8" / "halvorix"), build);
  // Compared as parsed JSON, so key order and spacing in landed.json do not matter.
  EXPECT_EQ(nlohmann::json::parse(slurp(home / "updates" / "9.9.8" / "landed.json")),
            nlohmann::json({{"commit", "c0ffee"}, {"landed_at", 777}, {"notes", "landed_at: 777\n"}}));
}

}  // namespace halvorix::daemon::site_source_test
