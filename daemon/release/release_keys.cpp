#include "daemon/release/release_keys.hpp"
#include "core/context_texts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "core/list_utils.hpp"
#include "core/text_helpers.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_release_keys {

// The text of daemon/release.pub, compiled in.
constexpr std::string_view kKeyList =
#include "daemon/release_pub.inc"
    ;

constexpr std::string_view kKeyListPath = "daemon/release.pub";

// Bytes that wipe themselves when they go.
struct SecretBytes {
  std::string bytes;
  ~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Exactly n bytes of hex, trimmed first; every digit is checked before any
// is decoded, so a refused text leaves nothing of a secret behind.
Status read_hex(std::string_view text, size_t n, std::string_view name, std::string& out) {
  std::string_view t = base::trim_unicode_space(text);
  const bool hex = t.size() == 2 * n && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return fail("{}: not {} bytes of hex", name, n);
  HX_ASSIGN(out, core::decode_hex(t));
  return ok();
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the library refused it";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Result<PkeyPtr> key_pair(std::string_view seed) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!k) return fail("signing key: {}", openssl_error());
  return PkeyPtr(k, &EVP_PKEY_free);
}

Result<PkeyPtr> key_pair_of(std::string_view signing_key) {
  SecretBytes seed;
  HX_TRY(read_hex(signing_key, 32, "signing key", seed.bytes));
  return key_pair(seed.bytes);
}

Result<std::string> public_of(EVP_PKEY* k) {
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(k, pub, &len) != 1 || len != 32) return fail("signing key: {}", openssl_error());
  return base::lower_hex(std::string_view(reinterpret_cast<const char*>(pub), len));
}

Error io_error(int err, std::string context) { return Error(std::strerror(err)).context(std::move(context)); }

}  // namespace detail_release_keys

Result<std::string> sign_with_key(std::string_view signing_key, std::string_view bytes) {
  using namespace detail_release_keys;
  HX_ASSIGN(PkeyPtr k, key_pair_of(signing_key));
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      len != 64)
    return fail("signing key: {}", openssl_error());
  return base::lower_hex(std::string_view(reinterpret_cast<const char*>(sig), len));
}

Result<std::string> signing_public_key(std::string_view signing_key) {
  using namespace detail_release_keys;
  HX_ASSIGN(PkeyPtr k, key_pair_of(signing_key));
  return public_of(k.get());
}

Status verify_with_key(std::string_view public_key, std::string_view bytes, std::string_view signature) {
  using namespace detail_release_keys;
  std::string pub;
  std::string sig;
  HX_TRY(read_hex(public_key, 32, "public key", pub));
  HX_TRY(read_hex(signature, 64, "signature", sig));
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  if (!raw) return fail("public key: {}", openssl_error());
  PkeyPtr k(raw, &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  ERR_clear_error();
  if (!good) return fail("the signature does not verify against the trusted key");
  return ok();
}

std::string_view release_key_list_text() { return detail_release_keys::kKeyList; }

std::vector<std::string> release_key_lines_of(std::string_view text) {
  std::vector<std::string> keys;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = base::trim_unicode_space(line);
    if (!line.empty()) keys.emplace_back(line);
  }
  return keys;
}

std::vector<std::string> release_key_lines() {
  // The operator's own list in place of the built-in one (a private release
  // line, or a test's key). A list that is named but does not read trusts
  // nothing.
  if (const char* file = std::getenv("HALVORIX_RELEASE_KEYS"); file && *file) {
    auto text = base::read_file_if_exists(file);
    if (!text || !*text) return {};
    return release_key_lines_of(**text);
  }
  return release_key_lines_of(release_key_list_text());
}

std::filesystem::path sig_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".sig";
  return out;
}

Result<std::string> verify_release_signature(const std::vector<std::string>& keys, const std::filesystem::path& path) {
  const std::filesystem::path sig = sig_path(path);
  auto sig_text = base::read_file_if_exists(sig);
  const std::string unsigned_context = core::unsigned_context(path.string());
  if (!sig_text) return fail(std::move(sig_text.error()).context(unsigned_context));
  if (!*sig_text) return fail(Error(std::strerror(ENOENT)).context(unsigned_context));
  auto bytes = base::read_file_if_exists(path);
  if (!bytes) return fail(std::move(bytes.error()).context(path.string()));
  if (!*bytes) return fail(Error(std::strerror(ENOENT)).context(path.string()));
  if (keys.empty())
    return fail("this build trusts no release key ({} is empty)", detail_release_keys::kKeyListPath);
  for (const std::string& key : keys)
    if (verify_with_key(key, **bytes, **sig_text)) return std::move(**bytes);
  return fail("the signature does not verify against the trusted key");
}

Result<std::string> release_keygen(const std::filesystem::path& path) {
  using namespace detail_release_keys;
  SecretBytes seed;
  seed.bytes.assign(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.bytes.data()), 32) != 1)
    return fail("no randomness: {}", openssl_error());
  HX_ASSIGN(PkeyPtr k, key_pair(seed.bytes));
  HX_ASSIGN(std::string pub, public_of(k.get()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error(errno, fmt::format("{} (never overwritten)", path.string())));
  SecretBytes text;
  text.bytes = base::lower_hex(seed.bytes) + "\n";
  size_t done = 0;
  while (done < text.bytes.size()) {
    const ssize_t n = ::write(fd, text.bytes.data() + done, text.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  ::close(fd);
  std::filesystem::path pub_path = path;
  pub_path += ".pub";
  HX_TRY(seam::write_file_atomic(pub_path, pub + "\n"));
  return pub;
}

Result<std::filesystem::path> release_sign(const std::filesystem::path& key, const std::filesystem::path& build) {
  using namespace detail_release_keys;
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) return fail(io_error(errno, key.string()));
  if ((st.st_mode & 077) != 0)
    return fail("{} is readable by others ({:o}); it must be 0600", key.string(), st.st_mode & 0777);
  auto bytes = base::read_file_if_exists(build);
  if (!bytes) return fail(std::move(bytes.error()).context(build.string()));
  if (!*bytes) return fail(io_error(ENOENT, build.string()));
  auto key_text = base::read_file_if_exists(key);
  if (!key_text) return fail(std::move(key_text.error()));
  if (!*key_text) return fail(std::strerror(ENOENT));
  SecretBytes held;
  held.bytes = std::move(**key_text);
  HX_ASSIGN(std::string sig, sign_with_key(held.bytes, **bytes));
  const std::filesystem::path out = sig_path(build);
  HX_TRY(seam::write_file_atomic(out, sig + "\n"));
  return out;
}

}  // namespace halvorix::daemon
