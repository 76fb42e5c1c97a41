/*
 * Rewrites a text so that it no longer shows the install's compute settings: backend names become
 * their ids, and hosts, key files, working folders and the like become one fixed word. The
 * patterns are gathered from the configured backends, sorted longest first and applied one after
 * another, each to the previous result. A match counts only as a whole word, judged by the
 * characters on both sides, and ASCII case is ignored.
 */
#include "daemon/boot/hide_install_compute.hpp"

#include <algorithm>
#include <vector>

#include <re2/re2.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/ec2_queries.hpp"
#include "exec/compute_ids.hpp"
#include "exec/install_backends.hpp"

namespace halvorix::daemon {

namespace detail_hide_install_compute {

struct Replacement {
  std::string pattern;
  std::string with;
  bool strict = false;
};

// Whether the character joins a match: a letter, mark or digit of any
// script, "_", and for a strict pattern "-", "." and "/".
bool joins(std::string_view character, bool strict) {
  // Empty stands for the start or end of the text, which bounds a word.
  if (character.empty()) return false;
  if (character == "_") return true;
  if (strict && (character == "-" || character == "." || character == "/")) return true;
  static const RE2 word(R"([\pL\pM\pN])");
  return RE2::FullMatch(character, word);
}

// Steps back over UTF-8 continuation bytes, at most four bytes in all, so that a letter such as
// "é" (C3 A9) is judged whole and not by its last byte.
std::string_view char_before(std::string_view text, size_t at) {
  if (at == 0) return {};
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && at - start < 4) --start;
  return text.substr(start, at - start);
}

std::string_view char_at(std::string_view text, size_t at) {
  if (at >= text.size()) return {};
  return text.substr(at, base::utf8_decode_at(text, at).len);
}

// The search runs on lowered copies but the output is cut from the original, which needs lowering
// to keep every byte offset. With the pattern "gpu", the text "gpu-1 gpu" has both replaced when
// not strict; when strict, the hyphen joins and only the second is.
std::string replace_all_words(std::string_view text, const Replacement& r) {
  const std::string low = base::ascii_lower(text);
  const std::string pattern = base::ascii_lower(r.pattern);
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t found = low.find(pattern, pos);
    if (found == std::string::npos) break;
    const size_t end = found + pattern.size();
    if (!joins(char_before(text, found), r.strict) && !joins(char_at(text, end), r.strict)) {
      out.append(text.substr(pos, found - pos));
      out.append(r.with);
    } else {
      out.append(text.substr(pos, end - pos));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace detail_hide_install_compute

std::string hide_install_compute(const std::filesystem::path& home, std::string_view text) {
  using namespace detail_hide_install_compute;
  auto backends = exec::load_backends(home);
  // Without the backends it is not known what to hide, so none of the text is given out.
  if (!backends) return std::string(kComputeUnreadable);
  // Without readable ids the names are still hidden, by the fixed word instead of an id.
  const exec::Ids ids = exec::read_compute_ids(home / exec::kComputeIdsFile).value_or(exec::Ids{});
  const std::string hidden(kComputeHidden);
  std::vector<Replacement> all;
  for (const auto& [name, b] : *backends) {
    auto id = ids.ids.find(name);
    all.push_back({name, id == ids.ids.end() ? hidden : id->second, false});
    // Strict, so that a kind's word inside a longer hyphenated name, a dotted name or a path is
    // left alone.
    all.push_back({std::string(config::kind_word(b.kind)), hidden, true});
    std::vector<std::string> words;
    for (const auto* set : {&b.host, &b.key_file, &b.key_secret, &b.cli})
      if (*set) words.push_back(**set);
    words.push_back(b.workdir);
    if (b.cache) words.push_back(b.cache->key_file);
    if (b.provider)
      for (std::string& w : config::ec2_settings_words(*b.provider)) words.push_back(std::move(w));
    for (std::string& w : words) all.push_back({std::move(w), hidden, false});
  }
  // An empty pattern would be found at the same place for ever and the replacing loop would not
  // end; a single character would hit far too much ordinary text.
  std::erase_if(all, [](const Replacement& r) { return r.pattern.size() < 2; });
  // Longest first: were "gpu" replaced before "gpu-big", the longer name would no longer be found
  // and "-big" would stay. The sort is stable, so a backend's name, added first, wins with its id
  // over an equal host.
  std::stable_sort(all.begin(), all.end(),
                   [](const Replacement& a, const Replacement& b) { return a.pattern.size() > b.pattern.size(); });
  std::string running(text);
  for (const Replacement& r : all) running = replace_all_words(running, r);
  return running;
}

}  // namespace halvorix::daemon
