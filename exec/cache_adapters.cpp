/*
 * Shared helpers for the cache adapters: naming and hashing of layers, joining of store paths, a
 * light reading of shell text, and the lists of built-in adapters and directory caches. The shell
 * helpers build on each other: a script is split into commands, a command into words, and a word
 * may be an assignment. They are plain text functions without shared state. The functions at the
 * end go through the default adapters and gather what each one contributes, so an adapter added to
 * that list is picked up by them all.
 */
#include "exec/cache_adapters.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "exec/adapters/cargo_cache.hpp"
#include "exec/adapters/dir_caches.hpp"

namespace halvorix::exec {

std::string cache_layer_name(std::string_view family, std::string_view key) {
  return fmt::format("{}-{}", family, key);
}

// Trailing slashes go first, so "/x/" and "/x" both give "/x/landed". An object store is copied
// whole and only its url changes.
CacheStore join_path_segment(const CacheStore& location, std::string_view segment) {
  if (const auto* local = std::get_if<LocalRoot>(&location))
    return LocalRoot{fmt::format("{}/{}", base::without_trailing_slashes(local->path), segment)};
  ObjectStore s = std::get<ObjectStore>(location);
  s.url = fmt::format("{}/{}", base::without_trailing_slashes(s.url), segment);
  return s;
}

std::string_view dir_cache_class(const DirCache& cache) { return cache.holds_output() ? "output" : "package"; }

// SHA-256 over the texts, cut to `digits` hex characters; asking for more than 64 still gives 64.
std::string hash_texts(const std::vector<std::string>& texts, size_t digits) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const std::string& t : texts) {
    // Each text is preceded by its length as 8 little-endian bytes. Without that, {"ab", "c"} and
    // {"a", "bc"} would feed the same bytes and share a hash.
    std::array<unsigned char, 8> len{};
    uint64_t n = t.size();
    for (size_t i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    EVP_DigestUpdate(ctx, len.data(), len.size());
    EVP_DigestUpdate(ctx, t.data(), t.size());
  }
  std::array<unsigned char, 32> md{};
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &md_len);
  EVP_MD_CTX_free(ctx);
  std::string hex = base::lower_hex(std::string_view(reinterpret_cast<const char*>(md.data()), md_len));
  if (digits < hex.size()) hex.resize(digits);
  return hex;
}

namespace detail_cache_adapters {

// Each piece yields at least one piece, possibly empty; the views still point into the caller's
// text.
void split_at(std::vector<std::string_view>& pieces, std::string_view sep) {
  std::vector<std::string_view> out;
  for (std::string_view p : pieces) {
    size_t at = 0;
    for (size_t hit; (hit = p.find(sep, at)) != std::string_view::npos; at = hit + sep.size())
      out.push_back(p.substr(at, hit - at));
    out.push_back(p.substr(at));
  }
  pieces = std::move(out);
}

}  // namespace detail_cache_adapters

// "cd a && cargo build | tee log" gives "cd a", "cargo build" and "tee log". Empty pieces are
// dropped, so blank lines and a trailing ";" add nothing.
std::vector<std::string> split_commands(std::string_view script) {
  std::vector<std::string> commands;
  size_t at = 0;
  while (at <= script.size()) {
    size_t nl = script.find('\n', at);
    if (nl == std::string_view::npos) nl = script.size();
    std::string_view line = script.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only a "#" after a space starts a trailing comment here, so "a#b" stays whole.
    if (const size_t hash = line.find(" #"); hash != std::string_view::npos) line = line.substr(0, hash);
    line = base::trim_unicode_space(line);
    if (line.starts_with('#')) continue;
    std::vector<std::string_view> pieces{line};
    for (std::string_view sep : {"&&", "||", ";", "|"}) detail_cache_adapters::split_at(pieces, sep);
    for (std::string_view p : pieces) {
      p = base::trim_unicode_space(p);
      if (!p.empty()) commands.emplace_back(p);
    }
    if (nl == script.size()) break;
  }
  return commands;
}

// Quotes are removed but keep their spaces: `A="x y" b` gives `A=x y` and `b`. A backslash is an
// ordinary character.
std::vector<std::string> split_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: `''` yields one empty word, while a run of
  // spaces yields none.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < command.size();) {
    const char c = command[i];
    if (quote) {
      if (c == quote) quote = 0;
      else word.push_back(c);
      ++i;
      continue;
    }
    if (const size_t sp = base::unicode_space_at(command, i); sp > 0) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      i += sp;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') quote = c;
    else word.push_back(c);
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Splits at the first "=", so "A=b=c" gives "A" and "b=c", and "A=" gives an empty value. The name
// must be letters, digits or "_" and not begin with a digit, so "--x=1" is no assignment.
std::optional<std::pair<std::string, std::string>> parse_assignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  const std::string_view name = word.substr(0, eq);
  if (name[0] >= '0' && name[0] <= '9') return std::nullopt;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return std::nullopt;
  return std::pair{std::string(name), std::string(word.substr(eq + 1))};
}

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::shared_ptr<const CacheAdapter>> default_cache_adapters() {
  return {std::make_shared<const CargoCache>()};
}

std::vector<std::shared_ptr<const DirCache>> default_dir_caches() {
  std::vector<std::shared_ptr<const DirCache>> out;
  for (const DirCacheSpec& row : package_cache_rows()) out.push_back(std::make_shared<const SpecDirCache>(row));
  for (const DirCacheSpec& row : build_cache_rows()) out.push_back(std::make_shared<const SpecDirCache>(row));
  return out;
}

std::vector<std::string_view> cache_adapter_names() {
  std::vector<std::string_view> names;
  // Static because the returned views may point into the adapters, which must outlive the call.
  static const auto adapters = default_cache_adapters();
  for (const auto& a : adapters) names.push_back(a->name());
  return names;
}

NameValues cache_lane_env(uint32_t cpus) {
  NameValues out;
  for (const auto& a : default_cache_adapters())
    for (auto& pair : a->lane_env(cpus)) out.push_back(std::move(pair));
  return out;
}

std::string cache_script_pieces() {
  std::string s;
  for (const auto& a : default_cache_adapters()) s += a->sccache_socket_script();
  return s;
}

}  // namespace halvorix::exec
