#pragma once
// What the tree model reads of texts and paths: the words of a check's
// text, the buckets of the paths a change touches, the paths a push or
// touch fact carries, and its own feature entries under a key prefix.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::brain {

// The runs of ASCII letters, digits, "-" and "_", in lower case; every other
// character separates.
std::vector<std::string> split_words(std::string_view text);
// Up to three buckets (0 to 31) a path: the whole path, its first folder
// and its first two folders.
std::vector<uint16_t> path_buckets(const std::vector<std::string>& paths);
// A fact's `paths` texts, else the `path` of each `touched` object; none
// when it carries neither list.
std::optional<std::vector<std::string>> paths_of_fact(const nlohmann::json& data);

// The entries whose keys begin with the parts joined, in key order, each
// with its key less the prefix.
template <class Entry>
std::vector<std::pair<std::string, const Entry*>> keys_under_prefix(const std::map<std::string, Entry>& features,
                                                                    std::initializer_list<std::string_view> parts) {
  std::string prefix;
  for (std::string_view p : parts) prefix += p;
  std::vector<std::pair<std::string, const Entry*>> out;
  for (auto it = features.lower_bound(prefix); it != features.end() && it->first.starts_with(prefix); ++it)
    out.emplace_back(it->first.substr(prefix.size()), &it->second);
  return out;
}

}  // namespace halvorix::brain
