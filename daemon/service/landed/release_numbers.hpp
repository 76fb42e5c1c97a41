#pragma once
// Release numbering: a release step's series (say 1.4) gives each commit it
// releases the version "1.4.n" and the tag "v1.4.n", n counting from 0. The
// numbers live nowhere but in the tags and the forge's releases: a commit
// that has one keeps its smallest, any other commit gets one more than the
// largest taken. Read by the publishing run and by the check a release step
// names (so its job keeps its build where the run will look).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/steps.hpp"

namespace halvorix::daemon {

// A number of the series and the commit it names (or a text that names no
// commit, such as "not <id>", which only reserves the number).
struct NumberedCommit {
  uint64_t n = 0;
  std::string commit;
  friend bool operator==(const NumberedCommit&, const NumberedCommit&) = default;
};

// One line of `for-each-ref --format=%(refname:lstrip=2) %(objectname)
// %(*objectname)` over the tags: the tag's number in the series and its
// commit (the peeled one of an annotated tag); none for a line of fewer than
// two fields or a tag outside the series.
std::optional<NumberedCommit> release_tag_line(const config::Release& release, std::string_view line);

// The series' tags in the mirror, an annotated tag counting for its commit.
Result<std::vector<NumberedCommit>> release_tags_of_series(const std::filesystem::path& mirror,
                                                           const config::Release& release);

// Whether a release (its target as the forge keeps it, its tag) is on the commit.
bool tag_names_commit(const std::filesystem::path& mirror, std::string_view target, std::string_view tag,
                      std::string_view commit);

struct PickedVersion {
  std::string version;
  bool released = false;  // the commit already has this number
  friend bool operator==(const PickedVersion&, const PickedVersion&) = default;
};

PickedVersion pick_release_version(const config::Release& release, const std::vector<NumberedCommit>& numbered,
                                   std::string_view commit);

// The version a release of the commit would get from the mirror's tags now.
Result<std::string> next_release_version(const std::filesystem::path& mirror, const config::Release& release,
                                         std::string_view commit);

}  // namespace halvorix::daemon
