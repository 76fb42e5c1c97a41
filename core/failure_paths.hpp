#pragma once
// Paths named in failure texts: when a batch goes red, the files a compiler
// error, a failing test or a stack trace names point at the changes that
// touched them. A failure text is read for paths that some candidate change
// touched; a path the tree holds that no candidate touched takes the mention
// away (a log naming tests/src/lib.rs does not accuse a change of
// src/lib.rs).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::core {

// A change (by the caller's number) and the paths it touched.
struct PathCandidate {
  uint64_t number = 0;
  std::vector<std::string> paths;
};

// Whether a path names a file of the tree the failing check ran on.
using TreeTest = std::function<bool(std::string_view path)>;

// The paths of the interest set that one text names, in the order found:
// every token of the text's failure excerpt, then the tokens of the whole
// text followed by a line number (":12", "(3)", ":[4]").
std::vector<std::string> named_paths(std::string_view text, const std::set<std::string>& interest,
                                     const TreeTest& in_tree);

// The numbers (ascending) of the candidates that touched a named path; none
// when the texts name no candidate path.
std::optional<std::set<uint64_t>> changes_named_by_texts(const std::vector<std::string>& texts,
                                                         const std::vector<PathCandidate>& candidates,
                                                         const TreeTest& in_tree);

// For every named path that exactly one candidate touched, that path under
// the candidate's number (named paths in text order).
std::map<uint64_t, std::vector<std::string>> paths_named_per_change(const std::vector<std::string>& texts,
                                                                   const std::vector<PathCandidate>& candidates,
                                                                   const TreeTest& in_tree);

}  // namespace halvorix::core
