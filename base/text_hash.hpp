#pragma once
// Hashes for unordered containers keyed by text, which look a key up from a
// `std::string_view` (or a list of views) without building a string first.
//   std::unordered_set<std::string, base::TextHash, std::equal_to<>> set;
//   set.find(std::string_view("x"));

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::base {

// FNV-1a, 64 bits, over the bytes: a hash that is the same on every machine
// and in every build, for names and keys that are stored or shown.
inline uint64_t fnv1a64(std::string_view bytes) noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct HashedWords;

// A list of words: the hash of each word folded in order, the same for a
// `std::vector<std::string>` and a span of views with the same words.
struct WordsHash {
  using is_transparent = void;
  template <typename Word>
  static size_t fold(std::span<const Word> words) noexcept {
    size_t h = words.size();
    for (const Word& w : words) h ^= std::hash<std::string_view>{}(w) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
  size_t operator()(const std::vector<std::string>& words) const noexcept {
    return fold<std::string>(words);
  }
  size_t operator()(std::span<const std::string_view> words) const noexcept { return fold<std::string_view>(words); }
  size_t operator()(const HashedWords& words) const noexcept;
};

// A list of words with its hash worked out once, for looking the same key up
// in several containers hashed by `WordsHash`.
struct HashedWords {
  std::span<const std::string_view> words;
  size_t hash = 0;
  explicit HashedWords(std::span<const std::string_view> w) noexcept
      : words(w), hash(WordsHash::fold<std::string_view>(w)) {}
  size_t size() const noexcept { return words.size(); }
  std::string_view operator[](size_t i) const noexcept { return words[i]; }
};

inline size_t WordsHash::operator()(const HashedWords& words) const noexcept { return words.hash; }

// Equality of word lists given either way.
struct WordsEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::string_view(a[i]) != std::string_view(b[i])) return false;
    return true;
  }
};

}  // namespace halvorix::base
