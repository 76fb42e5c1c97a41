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
#include "core/clock.hpp"
#include "exec/remote/sigv4.hpp"
#include "forge/transport.hpp"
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
  // The newline after the seed is what a key read from a file carries, so surrounding whitespace
  // must not make a key unreadable. value_or("") turns an error into a plain mismatch.
  EXPECT_EQ(signing_public_key(kSeed + "\n").value_or(""), kPub);
  auto sig = sign_with_key(kSeed, "");
  ASSERT_TRUE(sig);
  // RFC 8032, test 1: the signature of the empty message.
  EXPECT_EQ(*sig,
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
            "be24655141438e7a100b");
  // The same signature in capitals, with blanks before it and a newline after it, must still
  // verify: hex is read in either case and trimmed first.
  auto upper = *sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_with_key(kPub, "", "  " + upper + "\n"));
  EXPECT_EQ(verify_with_key(kPub, "x", *sig).error().to_string(), "the signature does not verify against the trusted key");
  // One digit fewer gives 127 and one more gives 129, where 64 bytes need exactly 128. A malformed
  // signature has its own message, apart from a well-formed one that does not verify.
  EXPECT_EQ(verify_with_key(kPub, "", sig->substr(1)).error().to_string(), "signature: not 64 bytes of hex");
  EXPECT_EQ(verify_with_key(kPub, "", *sig + "0").error().to_string(), "signature: not 64 bytes of hex");
  auto short_key = sign_with_key(kSeed.substr(1), "x");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().to_string(), "signing key: not 32 bytes of hex");
  // The message may end up in a log, so it must not repeat the key it was given: the first eight
  // digits of the passed text are searched for.
  EXPECT_EQ(short_key.error().to_string().find(kSeed.substr(1, 8)), std::string::npos);
}

TEST(ReleaseKeys, TheKeyListAndSignatureFiles) {
  // The configured list of release keys is pinned as empty here, so configuring a key means
  // changing this expectation too.
  EXPECT_TRUE(release_key_lines().empty());
  // A hash cuts off the rest of its line, blank lines drop out and a carriage return is trimmed.
  // "abc" is no key and still comes back: this step only splits the text, and the hex is judged
  // when a key is used.
  EXPECT_EQ(release_key_lines_of("# c\n\n " + kPub + " # mine\r\nabc\n"), (std::vector<std::string>{kPub, "abc"}));

  testing::TempDir home;
  const auto build = home.path() / "tool";
  std::ofstream(build) << "built";
  auto unsigned_ = verify_release_signature({kPub}, build);
  ASSERT_FALSE(unsigned_);
  // rfind with position 0 matches only at the start of the text, so the message may go on after
  // the part compared here.
  EXPECT_EQ(unsigned_.error().to_string().rfind(build.string() + " is unsigned (no " + build.string() + ".sig)", 0), 0u);

  // keygen makes a pair and never overwrites; sign refuses a key others read.
  const auto key = home.path() / "signer";
  // One call writes two files, the seed under the given path and the public key under the same
  // path with .pub, and returns the public key as text.
  auto pub = release_keygen(key);
  ASSERT_TRUE(pub) << pub.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream pub_file(key.string() + ".pub");
  std::string pub_text;
  std::getline(pub_file, pub_text);
  EXPECT_EQ(pub_text, *pub);
  // The seed is read before and after a second keygen on the same path. Comparing the two shows
  // that the refusal came without truncating or replacing the file, which a returned error alone
  // would not prove.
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
  // One matching key in the list is enough, wherever it stands: kPub did not sign this file and
  // the second key did. Success returns the bytes of the file, so a caller can go on with what was
  // verified.
  EXPECT_EQ(verify_release_signature({kPub, *pub}, build).value_or(""), "built");
  EXPECT_EQ(verify_release_signature({kPub}, build).error().to_string(),
            "the signature does not verify against the trusted key");
  // An empty key list gets a message of its own, since no signature could satisfy it.
  EXPECT_EQ(verify_release_signature({}, build).error().to_string(),
            "this build trusts no release key (daemon/release.pub is empty)");
  std::filesystem::permissions(key, std::filesystem::perms(0644));
  EXPECT_EQ(release_sign(key, build).error().to_string(), key.string() + " is readable by others (644); it must be 0600");
  // An owner-only 0400 file is accepted just as the 0600 one was, while 0644 was refused: access
  // by others is what counts. The .sig of the earlier run is still there, so signing again
  // replaces it without an error.
  std::filesystem::permissions(key, std::filesystem::perms(0400));
  EXPECT_TRUE(release_sign(key, build));
}

// Keeps the site in a map and logs the key of each put in order, so tests can check which file was
// written before which. Tests also fill `files` directly, which leaves the log untouched.
class MemoryStore final : public DownloadStore {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> puts;
  // A missing key is a success that holds no value. That keeps "not there yet" apart from a read
  // that failed, which would be an error.
  Result<std::optional<std::string>> get(std::string_view key) override {
    auto it = files.find(std::string(key));
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Replaces what was there, as a bucket does, and logs the key each time, so a file written twice
  // appears twice in `puts`.
  Status put(std::string_view key, std::string_view bytes) override {
    files[std::string(key)] = std::string(bytes);
    puts.emplace_back(key);
    return ok();
  }
};

TEST(DownloadSite, NamesTypesAndCaching) {
  // A triple is shortened to its machine and its system: x86_64-unknown-linux-gnu becomes
  // x86_64-linux. A target without that shape, such as wasm32-wasi, is kept whole.
  EXPECT_EQ(latest_alias("halvorix", "x86_64-unknown-linux-gnu"), "latest/halvorix-x86_64-linux");
  EXPECT_EQ(latest_alias("tool", "aarch64-apple-darwin"), "latest/tool-aarch64-darwin");
  EXPECT_EQ(latest_alias("tool", "wasm32-wasi"), "latest/tool-wasm32-wasi");
  // Files under a version do not change once published, so they may be cached for 31536000
  // seconds, 365 days. The keys below are rewritten by later releases or, like x/y, do not begin
  // with a version, and get 60 seconds.
  EXPECT_EQ(download_cache_control("1.4.2/x86_64-unknown-linux-gnu"), "public, max-age=31536000, immutable");
  EXPECT_EQ(download_cache_control("1.4.2/manifest.json"), "public, max-age=31536000, immutable");
  for (const char* key : {"latest/halvorix-x86_64-linux", "latest.json", "index.html", "x/y"})
    EXPECT_EQ(download_cache_control(key), "public, max-age=60") << key;
  // The suffix decides the type, and a build has none that is known, so it is served as plain
  // bytes. The dots in 1.4.2 belong to the directory and must not be taken for a suffix.
  EXPECT_EQ(download_content_type("1.4.2/x86_64-unknown-linux-gnu.sig"), "text/plain; charset=utf-8");
  EXPECT_EQ(download_content_type("1.4.2/manifest.json"), "application/json; charset=utf-8");
  EXPECT_EQ(download_content_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(download_content_type("1.4.2/x86_64-unknown-linux-gnu"), "application/octet-stream");
  // The single quote passes through unchanged; the escaping is meant for text and double-quoted
  // attributes.
  EXPECT_EQ(download_html_escape("a&<b>\"'"), "a&amp;&lt;b&gt;&quot;'");
}

TEST(DownloadSite, VersionsListNewestFirst) {
  MemoryStore store;
  store.files["versions.json"] = R"(["0.9.1","bad","0.10.0"])";
  // Parts are compared as numbers: 0.10.0 stands above 0.9.1 because 10 is more than 9, though as
  // text it would sort below. An entry that is no version is kept and goes to the end.
  EXPECT_EQ(versions_with(store, "0.10.1").value(), (std::vector<std::string>{"0.10.1", "0.10.0", "0.9.1", "bad"}));
  // A shorter version is the lower; a leading v does not read as a version.
  store.files["versions.json"] = R"(["v0.5","0.4","0.4.9","latest"])";
  EXPECT_EQ(versions_with(store, "0.4.10").value(),
            (std::vector<std::string>{"0.4.10", "0.4.9", "0.4", "v0.5", "latest"}));
  store.files["versions.json"] = "not json";
  // A list that does not parse counts as empty, so publishing can go on and the new version starts
  // the list afresh.
  EXPECT_EQ(versions_with(store, "1.4").value(), (std::vector<std::string>{"1.4"}));
  store.files["versions.json"] = R"(["1.4"])";
  // 1.4 and 1.4.0 are two entries, not one written twice, and the longer one ranks higher.
  EXPECT_EQ(versions_with(store, "1.4.0").value(), (std::vector<std::string>{"1.4.0", "1.4"}));
}

TEST(DownloadSite, PublishWritesBuildsThenManifestThenLatest) {
  MemoryStore store;
  // The first signature has blanks and a newline around it; it must be stored as "sig-l\n",
  // trimmed and with exactly one newline.
  const std::vector<DownloadBuild> builds = {{"x86_64-unknown-linux-gnu", "linux bytes", " sig-l \n"},
                                             {"aarch64-apple-darwin", "mac bytes", "sig-m"}};
  // The name and the commit hold quotes and an angle bracket, so one publish exercises the
  // escaping of both the JSON manifest and the HTML page.
  const DownloadManifest m = make_manifest("tool<\"", "1.2.3", "c0ffee\"", 77, builds);
  EXPECT_EQ(manifest_from_json(manifest_json(m)).value(), m);
  // The order of the members is part of the format: name, version, commit. A default nlohmann
  // object would sort them and put commit first.
  EXPECT_TRUE(manifest_json(m).starts_with("{\n  \"name\": \"tool<\\\"\",\n  \"version\": \"1.2.3\",\n  \"commit\""));
  EXPECT_EQ(m.targets.at("x86_64-unknown-linux-gnu").sha256, base::sha256_hex("linux bytes"));

  auto note = publish_to_downloads(store, m, builds);
  ASSERT_TRUE(note) << note.error().to_string();
  // The targets are named in sorted order, aarch64 before x86_64, although the builds were passed
  // the other way round.
  EXPECT_EQ(*note, "downloads: 1.2.3 published (aarch64-apple-darwin, x86_64-unknown-linux-gnu); latest names it");
  EXPECT_EQ(store.files["1.2.3/x86_64-unknown-linux-gnu.sig"], "sig-l\n");
  EXPECT_EQ(store.files["latest/tool<\"-x86_64-linux"], "linux bytes");
  EXPECT_EQ(store.puts.back(), "latest.json");
  // The manifest goes after every build, latest.json after everything.
  auto at = [&](const std::string& k) { return std::find(store.puts.begin(), store.puts.end(), k) - store.puts.begin(); };
  // `at` is the index of the first put of a key; for a key that was never put it is puts.size(),
  // which is above every real index.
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
  // The older version still enters the list, below the newer one, and only latest.json and what
  // hangs on it stay as they were.
  EXPECT_EQ(store.files["versions.json"], "[\n  \"1.2.3\",\n  \"1.2.2\"\n]");
  EXPECT_NE(store.files["index.html"].find("<h2>Latest: 1.2.3"), std::string::npos);

  // Builds that do not match the manifest's targets are refused.
  const DownloadManifest two = make_manifest("t", "2.0.0", "c", 1, builds);
  // The same build twice gives two builds for two targets, so a comparison of counts would let it
  // through; the names have to match as well.
  EXPECT_EQ(publish_to_downloads(store, two, {builds[0], builds[0]}).error().to_string(),
            "the manifest and the builds name different targets");
}

TEST(DownloadSite, PromotionReadsBuildsBackAndChecksThem) {
  MemoryStore store;
  const std::vector<DownloadBuild> builds = {{"x86_64-unknown-linux-gnu", "linux bytes", "sig-l"}};
  const DownloadManifest m = make_manifest("tool", "1.0.0", "c", 1, builds);
  // One letter differs and the length stays 11 bytes, so only the hash in the manifest can tell
  // this file from the right one.
  store.files["1.0.0/x86_64-unknown-linux-gnu"] = "linux bytez";
  // With no builds passed, the bytes are read back from the store and checked against the manifest
  // before anything under latest/ is written.
  auto bad = promote_latest(store, m, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "1.0.0/x86_64-unknown-linux-gnu is not the file its manifest names");
  EXPECT_FALSE(store.files.contains("latest/tool-x86_64-linux"));
  store.files["1.0.0/x86_64-unknown-linux-gnu"] = "linux bytes";
  // The value says whether latest moved. False is no failure: it means the version was not newer
  // than the one latest already names.
  EXPECT_TRUE(promote_latest(store, m, {}).value());
  // No .sig was ever put under 1.0.0 in this store, so the signature beside the alias comes from
  // the manifest.
  EXPECT_EQ(store.files["latest/tool-x86_64-linux.sig"], "sig-l\n");
  EXPECT_FALSE(promote_latest(store, m, {}).value());  // equal is not newer
  EXPECT_EQ(read_back_from_downloads(store, m, "riscv").error().to_string(), "1.0.0 has no riscv");
  store.files["9.0.0/manifest.json"] = "{";
  // The parse error is prefixed with the key, so the message tells which file of the site is
  // broken.
  EXPECT_TRUE(read_manifest(store, "9.0.0").error().to_string().starts_with("9.0.0/manifest.json: "));
}

TEST(DownloadSite, TheBucketStoreSendsEachFilesHeaders) {
  testing::FakeBucket fake;
  auto cfg = exec::parse_bucket_config(fake.url(), fake.key(), "auto");
  ASSERT_TRUE(cfg);
  // The fake bucket uses a certificate of its own, so the client needs the matching CA in its
  // config before it can connect.
  cfg->ca_pem = fake.ca_pem();
  auto store = bucket_download_store(*cfg);
  const std::vector<DownloadBuild> builds = {{"x86_64-unknown-linux-gnu", "bytes", "sig"}};
  ASSERT_TRUE(publish_to_downloads(*store, make_manifest("hx", "1.0.0", "c", 1, builds), builds));
  EXPECT_EQ(fake.object("1.0.0/manifest.json")->headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(fake.object("1.0.0/manifest.json")->headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(fake.object("latest.json")->headers["cache-control"], "public, max-age=60");
  EXPECT_EQ(fake.object("latest/hx-x86_64-linux")->headers["content-type"], "application/octet-stream");
}

// One entry of a listing: the key, and the size in bytes as the bucket states it, to be compared
// later with what a read returns.
struct Listed {
  std::string key;
  uint64_t size = 0;
};

// The bucket's listing as a reader sees it: signed list requests, `page`
// keys an answer, followed by their continuation tokens.
std::vector<Listed> list_bucket(const exec::BucketConfig& cfg, size_t page) {
  std::vector<Listed> out;
  std::string token;
  while (true) {
    std::vector<std::pair<std::string, std::string>> params{{"list-type", "2"}, {"max-keys", std::to_string(page)}};
    // The first request must go without a token. Later ones add it before the query is built, so
    // that it is covered by the signature too.
    if (!token.empty()) params.emplace_back("continuation-token", token);
    // The signature and the URL use this same string; a different order or escaping in either
    // would make the signature wrong.
    const std::string query = exec::sigv4_canonical_query(params);
    const std::string path = "/" + cfg.bucket;
    // One time serves both the x-amz-date header and the signature, which must agree. It is taken
    // anew for each page.
    const std::string when = exec::amz_date(core::now_unix_secs());
    // A GET has no body, so the payload hash is that of the empty string.
    const std::string hash = base::sha256_hex("");
    const exec::SigV4Headers signed_headers =
        exec::sigv4_headers({{"host", cfg.host}, {"x-amz-content-sha256", hash}, {"x-amz-date", when}});
    exec::SigV4Input in;
    in.method = "GET";
    in.path = path;
    in.query = query;
    // Only a pointer is stored, so signed_headers has to live until the authorization header is
    // made below.
    in.headers = &signed_headers;
    in.payload_hash = hash;
    in.amz_time = when;
    in.access_key_id = cfg.access_key_id;
    in.secret_access_key = cfg.secret_access_key;
    in.region = cfg.region;
    in.service = "s3";
    forge::TransportRequest request;
    request.method = "GET";
    request.url = cfg.endpoint + path + "?" + query;
    request.headers = {{"x-amz-content-sha256", hash},
                       {"x-amz-date", when},
                       {"authorization", exec::sigv4_authorization_header(in)}};
    auto got = forge::execute_http_request(request, std::nullopt, cfg.ca_pem);
    // A failed page marks the test as failed and returns the entries collected so far, so the
    // caller goes on with a partial list.
    if (!got || got->status != 200) {
      ADD_FAILURE() << "the listing: " << (got ? std::to_string(got->status) + " " + got->body : got.error().to_string());
      return out;
    }
    const std::string& xml = got->body;
    // The search relies on the answer putting Key right after Contents and Size right after Key.
    // The offsets are tag lengths: 15 for the opening pair, 12 for the pair between key and size.
    for (size_t at = 0; (at = xml.find("<Contents><Key>", at)) != std::string::npos;) {
      at += 15;
      const size_t key_end = xml.find("</Key><Size>", at);
      const size_t size_end = xml.find("</Size>", key_end);
      out.push_back({xml.substr(at, key_end - at), std::stoull(xml.substr(key_end + 12, size_end - key_end - 12))});
    }
    const size_t next = xml.find("<NextContinuationToken>");
    // Without a token the loop ends even if the answer says it is truncated; an empty token would
    // ask for the first page again and never finish. The opening tag skipped below is 23
    // characters long.
    if (xml.find("<IsTruncated>true</IsTruncated>") == std::string::npos || next == std::string::npos) return out;
    token = xml.substr(next + 23, xml.find("</NextContinuationToken>") - next - 23);
  }
}

// What a reader may rely on at any moment: each listed object is whole, a
// listed manifest's builds are listed and are the files it names, and a
// listed latest.json has its latest/ files beside it.
void expect_never_half_listed(const exec::BucketConfig& cfg, DownloadStore& store, const std::string& when) {
  SCOPED_TRACE(when);
  std::map<std::string, uint64_t> listed;
  // Three keys a page forces several requests: a complete site of 12 objects takes four pages, so
  // following the tokens is exercised as well.
  for (const Listed& l : list_bucket(cfg, 3)) listed[l.key] = l.size;
  for (const auto& [key, size] : listed) {
    auto bytes = store.get(key);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(bytes && *bytes) << key;
    EXPECT_EQ((*bytes)->size(), size) << key;
  }
  for (const auto& [key, size] : listed) {
    // Builds without a manifest are allowed, since a run may stop before writing it. Once a
    // manifest is listed, everything it names must be there. The slash in the suffix leaves the
    // top-level files out.
    if (!key.ends_with("/manifest.json")) continue;
    auto m = manifest_from_json(*store.get(key).value());
    ASSERT_TRUE(m) << key;
    for (const auto& [target, t] : m->targets) {
      // For the signature being listed is enough; the build itself is read back and checked
      // against the manifest.
      EXPECT_TRUE(listed.contains(t.file + ".sig")) << t.file;
      EXPECT_TRUE(read_back_from_downloads(store, *m, target)) << t.file;
    }
  }
  if (listed.contains("latest.json")) {
    auto latest = read_latest_manifest(store).value();
    ASSERT_TRUE(latest);
    EXPECT_TRUE(listed.contains(latest->version + "/manifest.json"));
    for (const auto& [target, t] : latest->targets) EXPECT_TRUE(listed.contains(latest_alias(latest->name, target)));
  }
}

TEST(DownloadSite, AnUploadCutShortIsCompletedByTheNextRunAndNeverHalfListed) {
  const std::vector<DownloadBuild> builds = {{"x86_64-unknown-linux-gnu", std::string(5000, 'l'), "sig-l"},
                                             {"aarch64-apple-darwin", std::string(4000, 'm'), "sig-m"}};
  const DownloadManifest m = make_manifest("hx", "1.0.0", "c0ffee", 1, builds);
  struct Case {
    std::string cut;       // the key whose PUT is cut short
    std::string then_get;  // a GET cut short in the run after it, "" for none
    std::string resumed;   // the note of the run that completes it
  };
  // The cuts follow the order of uploading. As long as the manifest is missing, the next run
  // publishes the version as new; once it is up, the version counts as published and only latest
  // is left to do. That is why the first two notes differ from the last two.
  const Case cases[] = {
      {"1.0.0/aarch64-apple-darwin.sig", "", "downloads: 1.0.0 published (aarch64-apple-darwin, x86_64-unknown-linux-gnu); latest names it"},
      {"1.0.0/manifest.json", "", "downloads: 1.0.0 published (aarch64-apple-darwin, x86_64-unknown-linux-gnu); latest names it"},
      {"latest/hx-x86_64-linux.sig", "1.0.0/x86_64-unknown-linux-gnu", "downloads: 1.0.0 was already published; latest now names it"},
      {"latest.json", "", "downloads: 1.0.0 was already published; latest now names it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    // Each case gets a bucket of its own, so no file of an earlier case can help a later run
    // along.
    testing::FakeBucket fake;
    auto cfg = exec::parse_bucket_config(fake.url(), fake.key(), "auto");
    ASSERT_TRUE(cfg);
    cfg->ca_pem = fake.ca_pem();
    auto store = bucket_download_store(*cfg);

    // Twice: the client may send it once more on a fresh connection.
    fake.cut_next("PUT", c.cut, 100, 2);
    auto cut = publish_to_downloads(*store, m, builds);
    // If the client did not try a second time, one armed cut is left over; it would hit the
    // resumed run unless dropped here.
    fake.drop_canned();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().to_string().starts_with("r2 put " + c.cut + ": ")) << cut.error().to_string();
    EXPECT_FALSE(fake.object(c.cut)) << "a cut upload is no object";
    EXPECT_FALSE(std::filesystem::is_empty(fake.dir() / "incoming")) << "its first bytes reached the bucket";
    // latest.json is written last, so it cannot exist after any of these cuts.
    EXPECT_FALSE(fake.object("latest.json"));
    expect_never_half_listed(*cfg, *store, "after the cut");

    if (!c.then_get.empty()) {
      // A read back cut short is an error, never a short file copied on.
      fake.cut_next("GET", c.then_get, 10);
      // No builds are passed, so the bytes for latest/ have to come from the bucket, which makes
      // the run depend on the read that is cut.
      auto short_read = publish_to_downloads(*store, m, {});
      ASSERT_FALSE(short_read);
      EXPECT_TRUE(short_read.error().to_string().starts_with("r2 get " + c.then_get + ": "))
          << short_read.error().to_string();
      expect_never_half_listed(*cfg, *store, "after the cut read");
    }

    auto resumed = publish_to_downloads(*store, m, builds);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(*resumed, c.resumed);
    expect_never_half_listed(*cfg, *store, "after the resumed run");
    EXPECT_EQ(manifest_from_json(fake.object("latest.json")->bytes).value(), m);
    EXPECT_EQ(fake.object("latest/hx-aarch64-darwin")->bytes, builds[1].bytes);
    EXPECT_EQ(fake.object("index.html")->headers["content-type"], "text/html; charset=utf-8");
    // Exactly 12 also means that nothing of the cut upload shows up as an object. The three at the
    // top are latest.json, versions.json and index.html.
    EXPECT_EQ(list_bucket(*cfg, 1000).size(), 12u);  // 2 builds and their signatures, a manifest, 4 latest, 3 at the top
  }
}

}  // namespace
}  // namespace halvorix::daemon::release_files_test
