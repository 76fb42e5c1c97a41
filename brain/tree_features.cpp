/*
 * Cuts text into lower-case words and reduces paths to one of 32 hash buckets, so different paths
 * may share a bucket. paths_of_fact reads a fact's JSON into a list of the type path_buckets
 * takes. No state is kept between calls.
 */
#include "brain/tree_features.hpp"

#include <nlohmann/json.hpp>

#include "brain/seed.hpp"

namespace halvorix::brain {

namespace detail_tree_features {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

uint16_t bucket(std::string_view text) { return static_cast<uint16_t>(fnv1a64(text) & 31); }

}  // namespace detail_tree_features

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (detail_tree_features::word_char(c)) {
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!word.empty()) {
      // A moved-from string has an unspecified value, so the clear() after this is what makes the
      // next word start empty.
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::vector<uint16_t> path_buckets(const std::vector<std::string>& paths) {
  using detail_tree_features::bucket;
  std::vector<uint16_t> out;
  for (const std::string& path : paths) {
    out.push_back(bucket(path));
    const size_t first = path.find('/');
    if (first == std::string::npos) continue;
    // The slash is hashed too. "src/a/b.cpp" adds the buckets of itself, "src/" and "src/a/";
    // "src/b.cpp" adds two. Repeats stay: two paths under "src/" add its bucket twice.
    out.push_back(bucket(path.substr(0, first + 1)));
    const size_t second = path.find('/', first + 1);
    if (second != std::string::npos) out.push_back(bucket(path.substr(0, second + 1)));
  }
  return out;
}

std::optional<std::vector<std::string>> paths_of_fact(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  std::vector<std::string> out;
  // An array here wins even when it holds no texts: the answer is then an empty list, not none,
  // and `touched` is not read.
  if (auto p = data.find("paths"); p != data.end() && p->is_array()) {
    for (const auto& e : *p)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  }
  if (auto t = data.find("touched"); t != data.end() && t->is_array()) {
    for (const auto& e : *t)
      if (e.is_object())
        if (auto path = e.find("path"); path != e.end() && path->is_string()) out.push_back(path->get<std::string>());
    return out;
  }
  return std::nullopt;
}

}  // namespace halvorix::brain
