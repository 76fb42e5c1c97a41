/*
 * Works out facts about commits and sets from data passed in. The three functions share no state:
 * one carries boundary commits from parents to children as bit sets, one finds sets held whole by
 * others through an index from member to sets, and one splits a name-status listing into paths.
 */
#include "zazo/commit_reach.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/text.hpp"

namespace halvorix::zazo {

std::map<std::string, std::vector<std::string>> boundary_commits_per_head(const std::vector<std::string>& heads,
                                                                          std::string_view listing) {
  // Each line: its commit, then its parents. Parents come before children.
  std::vector<std::vector<std::string_view>> lines;
  for (std::string_view line : base::split_at(listing, '\n')) {
    auto words = base::split_at(line, ' ');
    std::erase(words, std::string_view{});
    if (!words.empty()) lines.push_back(std::move(words));
  }
  std::unordered_map<std::string_view, size_t> line_of;
  for (size_t i = 0; i < lines.size(); ++i) line_of.try_emplace(lines[i][0], i);

  // Number the boundary commits: parents that are no line's commit (a
  // boundary line's own commit keeps its "-", so the bare id counts here).
  std::unordered_map<std::string_view, size_t> number;
  // A commit's position here is its bit number below. Parents on a "-" line are numbered too, but
  // bits set from that line stay in its row, which no bare id looks up.
  std::vector<std::string_view> boundary;
  for (const auto& words : lines)
    for (size_t p = 1; p < words.size(); ++p)
      if (!line_of.contains(words[p]) && number.try_emplace(words[p], boundary.size()).second)
        boundary.push_back(words[p]);

  // One bit per boundary commit in 64-bit words, rounded up: 65 commits take 2 words, and none
  // still takes 1.
  const size_t width = std::max<size_t>(1, (boundary.size() + 63) / 64);
  std::vector<std::vector<uint64_t>> reach(lines.size(), std::vector<uint64_t>(width, 0));
  // Parents precede children, so one pass suffices: a parent's row is complete when its child
  // merges it in. Boundary number 70 is bit 6 of word 1.
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t p = 1; p < lines[i].size(); ++p) {
      const std::string_view parent = lines[i][p];
      if (auto n = number.find(parent); n != number.end()) {
        reach[i][n->second / 64] |= uint64_t(1) << (n->second % 64);
      } else if (auto l = line_of.find(parent); l != line_of.end() && l->second < i) {
        for (size_t w = 0; w < width; ++w) reach[i][w] |= reach[l->second][w];
      }
    }
  }

  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& head : heads) {
    if (out.contains(head)) continue;
    auto l = line_of.find(head);
    if (l == line_of.end()) {
      out[head] = {head};
      continue;
    }
    std::vector<std::string> reached;
    for (size_t n = 0; n < boundary.size(); ++n)
      if (reach[l->second][n / 64] & (uint64_t(1) << (n % 64))) reached.emplace_back(boundary[n]);
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    out[head] = std::move(reached);
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> contained_set_pairs(
    const std::vector<std::optional<std::set<std::string>>>& sets) {
  std::map<std::string_view, std::vector<size_t>> holders;
  for (size_t i = 0; i < sets.size(); ++i)
    if (sets[i])
      for (const std::string& member : *sets[i]) holders[member].push_back(i);

  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (!sets[i] || sets[i]->empty()) continue;
    // A container must hold each member, so the shortest holder list already names all candidates.
    // For {a, b}, {a}, {a, b, c}, the first set checks only the holders of b, itself and the
    // third, and gives the pair (2, 0).
    const std::vector<size_t>* rarest = nullptr;
    for (const std::string& member : *sets[i]) {
      const std::vector<size_t>& list = holders.at(member);
      if (!rarest || list.size() < rarest->size()) rarest = &list;
    }
    for (size_t j : *rarest) {
      if (j == i) continue;
      const auto& container = *sets[j];
      // std::includes needs both ranges sorted, which std::set gives. Equal sets give a pair in
      // each direction.
      if (std::includes(container.begin(), container.end(), sets[i]->begin(), sets[i]->end())) pairs.emplace_back(j, i);
    }
  }
  return pairs;
}

NameStatusPaths parse_name_status(std::string_view listing) {
  NameStatusPaths out;
  if (!listing.empty() && listing.back() == '\n') listing.remove_suffix(1);
  if (listing.empty()) return out;
  for (std::string_view line : base::split_at(listing, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view status = line.substr(0, tab);
    const std::string_view path = line.substr(tab + 1);
    out.paths.emplace(path);
    // Only the first path component is kept: deleting "src/a/b.cc" records "src", and a file at
    // the root records nothing.
    if (status.starts_with('D'))
      if (const size_t slash = path.find('/'); slash != std::string_view::npos)
        out.deleted_dirs.emplace(path.substr(0, slash));
  }
  return out;
}

}  // namespace halvorix::zazo
