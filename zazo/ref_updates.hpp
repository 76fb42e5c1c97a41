#pragma once
// Setting and deleting many refs of a repository at once: one run of
// "git update-ref --stdin" for the whole set, however many refs it holds.
// No old values are given, so a change does not depend on what a ref held.
// Called by the steps that record the program's own commits and prune its
// refs under refs/halvorix/.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace halvorix::zazo {

// (ref, new value): the last one given for a ref wins, at the place of its
// last occurrence. An empty list runs no git.
Status update_refs(const std::filesystem::path& repo, const std::vector<std::pair<std::string, std::string>>& updates);
// Deletes the refs, each as given (a ref named twice is deleted twice); an
// empty list runs no git.
Status delete_refs(const std::filesystem::path& repo, const std::vector<std::string>& refs);

}  // namespace halvorix::zazo
