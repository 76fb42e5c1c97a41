#include "base/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace halvorix::base {

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string sha256_bytes(std::string_view bytes) {
  // The digest is fetched once for the process: fetching it for each hash
  // cost more than hashing a short text.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!md || EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr) != 1 ||
      size != SHA256_DIGEST_LENGTH) {
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    size = SHA256_DIGEST_LENGTH;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256_bytes(bytes)); }

}  // namespace halvorix::base
