/*
 * Turns the bundles settings into a checked bucket description, names bundles by the SHA-256 of
 * their bytes, uploads them through curl and signs GET URLs for them. read_bundles fills the
 * BundlesBucket that the upload and URL functions take. An upload asks whether the object exists
 * and sends the file only if it was not found, both through bucket_curl. A GET URL is signed
 * in-process, without contacting the bucket. The functions share no state beyond the bucket passed
 * in.
 */
#include "exec/remote/bundles_bucket.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "exec/remote/sigv4.hpp"

namespace halvorix::exec {

namespace detail_bundles_bucket {

// Whether the host (with its port) names this machine.
bool loopback_host(std::string_view host) {
  std::string h(host);
  // An IPv6 host is bracketed because it has colons of its own: `[::1]:9000` yields `::1`, while
  // `localhost:9000` is cut at its last colon.
  if (h.starts_with('[')) h = h.substr(1, h.find(']') - 1);
  else if (auto colon = h.rfind(':'); colon != std::string::npos) h = h.substr(0, colon);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == "localhost" || h.ends_with(".localhost") || h == "::1" || h.starts_with("127.");
}

}  // namespace detail_bundles_bucket

Result<BundlesBucket> read_bundles(const config::Bundles& settings) {
  const std::string key_path = settings.key_file;
  struct stat st{};
  // Any group or other bit is enough to refuse: 0640 & 077 leaves 040. A stat that fails falls
  // through, so the read below reports the problem.
  if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    return fail("the bundles key file {} grants group or other access (mode {:o}): make it 0600", key_path,
                st.st_mode & 0777);
  auto text = base::read_file_if_exists(settings.key_file);
  if (!text) return fail(std::move(text.error()).context("reading the bundles key from {}", key_path));
  // A missing file is a successful but empty read, so it has to be turned into an error here.
  if (!*text) return fail(Error("no such file").context("reading the bundles key from {}", key_path));
  // Trimming keeps a final newline out of the secret. The view points into `text`, so both halves
  // are copied into the bucket.
  const std::string_view key = base::trim_unicode_space(**text);
  // The first colon splits the pair, so a secret may itself contain colons.
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return fail("the bundles key file holds `<access key id>:<secret>`");
  BundlesBucket b;
  b.access_key_id = std::string(key.substr(0, colon));
  b.secret_access_key = std::string(key.substr(colon + 1));
  b.url = settings.url;
  while (b.url.ends_with('/')) b.url.pop_back();
  const size_t sep = b.url.find("://");
  if (sep == std::string::npos) return fail("the bundles url is `https://host/bucket`");
  b.scheme = b.url.substr(0, sep);
  const std::string rest = b.url.substr(sep + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return fail("the bundles url names its bucket: `https://host/bucket`");
  b.host = rest.substr(0, slash);
  std::string path = rest.substr(slash + 1);
  while (path.starts_with('/')) path.erase(0, 1);
  while (path.ends_with('/')) path.pop_back();
  b.path = "/" + path;
  b.region = settings.region;
  // Plain http is only warned about; the bucket is still returned.
  if (b.scheme == "http" && !detail_bundles_bucket::loopback_host(b.host))
    std::fprintf(stderr,
                 "halvorix: the bundles bucket %s is reached over plain http: the repositories' bundles and the "
                 "signed URLs cross the network in the clear; use https\n",
                 b.url.c_str());
  return b;
}

Result<std::string> bundle_object_name(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(Error(std::strerror(errno)).context("reading {}", file.string()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail state, yet its bytes count, so they
    // are hashed before the loop tests the stream again.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf, size_t(in.gcount()));
  }
  // End of file and a read error both end the loop, and only bad() tells them apart. The error is
  // returned after the context is freed, so a partial digest never becomes a name.
  const bool bad = in.bad();
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  if (bad) return fail(Error("a read failed").context("reading {}", file.string()));
  return fmt::format("halvorix/bundles/{}.bundle",
                     base::lower_hex(std::string_view(reinterpret_cast<const char*>(digest), n)));
}

std::string presign_query(std::string_view host, std::string_view path, std::string_view access_key_id,
                          std::string_view secret, std::string_view region, uint64_t now, uint64_t expires) {
  const std::string when = amz_date(now);
  // The first eight characters of the timestamp are the day. The credential scope must agree with
  // the time, region and service given to the signer below.
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", when.substr(0, 8), region);
  // The names already sort in this order.
  const std::string query = sigv4_canonical_query({{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                                                   {"X-Amz-Credential", fmt::format("{}/{}", access_key_id, scope)},
                                                   {"X-Amz-Date", when},
                                                   {"X-Amz-Expires", std::to_string(expires)},
                                                   {"X-Amz-SignedHeaders", "host"}});
  // Only the host is signed, so whoever fetches must send exactly this host, port included, but
  // may add other headers. The map must outlive the signing call, which reaches it by pointer.
  const SigV4Headers headers{{"host", std::string(host)}};
  SigV4Input in;
  in.method = "GET";
  in.path = path;
  in.query = query;
  in.headers = &headers;
  in.payload_hash = "UNSIGNED-PAYLOAD";
  in.amz_time = when;
  in.access_key_id = access_key_id;
  in.secret_access_key = secret;
  in.region = region;
  in.service = "s3";
  // The signature covers the query as it stood, so it can only be appended afterwards.
  return fmt::format("{}&X-Amz-Signature={}", query, sigv4_signature(in));
}

std::string presign_get(const BundlesBucket& bucket, std::string_view object, uint64_t now) {
  // The same encoded path is signed and put in the URL; if the two differed, the bucket would
  // compute another signature and refuse the request.
  const std::string path = bucket.path + "/" + uri_encode(object, true);
  const std::string query = presign_query(bucket.host, path, bucket.access_key_id, bucket.secret_access_key,
                                          bucket.region, now, kBundleUrlSecs);
  return fmt::format("{}://{}{}?{}", bucket.scheme.empty() ? "https" : bucket.scheme, bucket.host, path, query);
}

Result<std::pair<bool, std::string>> bucket_curl(const BundlesBucket& bucket, const std::vector<std::string>& args,
                                                 std::chrono::seconds timeout) {
  // The response body is discarded and `-w` prints the status, so standard output holds nothing
  // but the code. `-K -` makes curl read its config from standard input.
  bound::Command c("curl", {"-sS", "--aws-sigv4", fmt::format("aws:amz:{}:s3", bucket.region), "-H",
                            "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-o", "/dev/null", "-w", "%{http_code}", "-K",
                            "-"});
  c.args.insert(c.args.end(), args.begin(), args.end());
  // curl's config quoting: a backslash or a quote inside is escaped.
  std::string user = bucket.access_key_id + ":" + bucket.secret_access_key;
  // An unescaped quote in the secret would end the config value early.
  std::string quoted;
  for (char ch : user) {
    if (ch == '\\' || ch == '"') quoted += '\\';
    quoted += ch;
  }
  auto r = bound::run_bounded_with_input(c, fmt::format("user = \"{}\"\n", quoted), timeout);
  if (!r) return fail(std::move(r.error()).context("running curl"));
  // Without `-f`, curl exits 0 even for a 403 or 404, so the exit flag alone does not show that
  // the request was accepted. When no response arrives the code is `000`.
  return std::pair{r->success(), std::string(base::trim_unicode_space(base::utf8_lossy(r->out)))};
}

Result<bool> bucket_object_exists(const BundlesBucket& bucket, std::string_view object) {
  HX_ASSIGN(auto got, bucket_curl(bucket, {"-I", bucket.url + "/" + uri_encode(object, true)},
                                  std::chrono::seconds(60)));
  // Every status but 200 counts as absent, and curl's exit flag is not consulted.
  return got.second == "200";
}

Status put_bundle(const BundlesBucket& bucket, std::string_view object, const std::filesystem::path& file) {
  HX_ASSIGN(bool there, bucket_object_exists(bucket, object));
  // Names come from content, so an object already under this name holds the same bytes and needs
  // no second upload.
  if (there) return ok();
  HX_ASSIGN(auto got, bucket_curl(bucket,
                                  {"-T", file.string(), bucket.url + "/" + uri_encode(object, true)},
                                  std::chrono::seconds(1800)));
  // Both tests matter: curl can exit 0 on an HTTP refusal, or fail after a status has arrived.
  if (!got.first || !got.second.starts_with('2'))
    return fail("putting {} in the bundles bucket: HTTP {}", object, got.second);
  return ok();
}

}  // namespace halvorix::exec
