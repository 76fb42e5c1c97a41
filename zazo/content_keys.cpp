/*
 * Feeds texts and separator bytes piece by piece into an OpenSSL SHA-256 digest and returns it as
 * hex. Joined owns the digest state and chains its adds, while the two key functions decide the
 * order of the bytes, so a change to that order changes the keys.
 */
#include "zazo/content_keys.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/digest.hpp"

namespace halvorix::zazo {

namespace detail_content_keys {

// The joined bytes fed to SHA-256 as they are made, never built whole.
class Joined {
 public:
  Joined() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  Joined& add(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    return *this;
  }
  // The length is given because the literal alone would read as an empty text.
  Joined& nul() { return add(std::string_view("\0", 1)); }
  // Finishes the digest, so it is called once, after the last add.
  std::string key() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &n);
    return base::lower_hex(std::string_view(reinterpret_cast<const char*>(digest), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace detail_content_keys

std::string content_key(std::string_view first, std::string_view second, const std::vector<std::string>& names,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
  detail_content_keys::Joined j;
  j.add(first).nul().add(second).nul();
  // Pointers are sorted, which leaves the caller's list as it is and copies no text.
  std::vector<const std::string*> sorted_names;
  for (const std::string& n : names) sorted_names.push_back(&n);
  std::stable_sort(sorted_names.begin(), sorted_names.end(), [](const auto* a, const auto* b) { return *a < *b; });
  for (const std::string* n : sorted_names) j.add(*n).nul();
  j.nul();
  std::vector<const std::pair<std::string, std::string>*> sorted_pairs;
  for (const auto& p : pairs) sorted_pairs.push_back(&p);
  std::stable_sort(sorted_pairs.begin(), sorted_pairs.end(), [](const auto* a, const auto* b) { return *a < *b; });
  // With first a, second b, names {y, x} and the pair (k, v), the bytes are a NUL b NUL x NUL y
  // NUL NUL k NUL v LF.
  for (const auto* p : sorted_pairs) j.add(p->first).nul().add(p->second).add("\n");
  return j.key();
}

std::string env_content_key(std::string_view first, std::string_view second) {
  detail_content_keys::Joined j;
  return j.add("env").nul().add(first).nul().add(second).key();
}

}  // namespace halvorix::zazo
