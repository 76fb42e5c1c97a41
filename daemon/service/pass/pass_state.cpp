/*
 * Reads the table of open changes that the repo step keeps for each repo, by copy or by visit, and
 * reduces a repo's list to one 64-bit fingerprint. The fingerprint is made in steps: triples are
 * copied out under the table's lock, sorted, joined into one text and hashed. Cached change
 * lookups carry such a fingerprint, and pruning drops a repo's entries whose fingerprint is not
 * the one passed in.
 */
#include "daemon/service/pass/pass_state.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

RepoTables& repo_tables(TenantService& service) { return service.step_tables; }

std::vector<OpenChange> listed_changes_of(TenantService& service, std::string_view repo) {
  auto listed = repo_tables(service).listed_changes.read();
  auto it = listed->find(std::string(repo));
  return it == listed->end() ? std::vector<OpenChange>{} : it->second;
}

void for_each_listed_change(TenantService& service, std::string_view repo,
                            const std::function<void(const OpenChange&)>& visit) {
  auto listed = repo_tables(service).listed_changes.read();
  auto it = listed->find(std::string(repo));
  if (it == listed->end()) return;
  for (const OpenChange& c : it->second) visit(c);
}

namespace detail_pass_state {

// SipHash-1-3 under the key 0, 0 of the text.
uint64_t siphash13(std::string_view text) {
  // Fetched once and kept for the life of the process. A failed fetch is kept too, so each later
  // call then takes the `std::hash` fallback.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  uint64_t out = 0;
  if (!mac) return std::hash<std::string_view>{}(text);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return std::hash<std::string_view>{}(text);
  static const std::array<unsigned char, 16> key{};
  size_t size = 8;
  unsigned int c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  std::array<unsigned char, 8> digest{};
  size_t got = 0;
  // The chain stops at the first call that fails, and the context is freed on both paths before
  // the result is looked at.
  const bool made = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                    EVP_MAC_final(ctx, digest.data(), &got, digest.size()) == 1 && got == digest.size();
  EVP_MAC_CTX_free(ctx);
  if (!made) return std::hash<std::string_view>{}(text);
  // The first digest byte becomes the lowest: bytes 01 02 followed by zeros give 0x0201, which is
  // 513.
  for (size_t i = 0; i < digest.size(); ++i) out |= static_cast<uint64_t>(digest[i]) << (8 * i);
  return out;
}

}  // namespace detail_pass_state

uint64_t change_list_fingerprint(TenantService& service, std::string_view repo) {
  std::vector<std::tuple<std::string, uint64_t, std::string>> triples;
  {
    // The lock covers only the copying; sorting and hashing run after it is released.
    auto listed = repo_tables(service).listed_changes.read();
    if (auto it = listed->find(std::string(repo)); it != listed->end()) {
      triples.reserve(it->second.size());
      for (const OpenChange& c : it->second) triples.emplace_back(c.from(), c.number(), c.head());
    }
  }
  // Sorting makes the order of the listing irrelevant.
  std::sort(triples.begin(), triples.end());
  // Each field ends in a NUL, which no branch name or commit holds.
  std::string text;
  text.reserve(triples.size() * 72);
  // Without the separators, branch `a1` with number 2 and branch `a` with number 12 would both
  // begin `a12`.
  for (const auto& [from, number, head] : triples) {
    text += from;
    text += '\0';
    text += std::to_string(number);
    text += '\0';
    text += head;
    text += '\0';
  }
  return detail_pass_state::siphash13(text);
}

void prune_change_lookups(TenantService& service, std::string_view repo, uint64_t fingerprint) {
  // Entries of other repos stay whatever their fingerprint.
  bound::erase_where(service.change_lookup_cache,
                     [&](const auto& entry) { return entry.first.first == repo && entry.second.first != fingerprint; });
}

}  // namespace halvorix::daemon
