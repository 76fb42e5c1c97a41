#pragma once
// A merge driver settles the conflicts of one kind of file: given the merge
// base's, the target's and the change's version it gives one merged text or
// refuses. Drivers hold no state; a refusal is the answer of no result, never
// an error.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::zazo {

// What a driver merges. `ours` is the target's version and `theirs` the
// change's: wherever both sides' lines are kept, the target's come first.
struct MergeInput {
  std::string_view path;                 // repo-relative, '/'-separated
  std::string_view ours;                 // the target's version
  std::string_view theirs;               // the change's version
  std::optional<std::string_view> base;  // absent when the merge base lacks the file
};

class MergeDriver {
 public:
  virtual ~MergeDriver() = default;
  virtual std::string_view name() const = 0;
  // One sentence on what the driver keeps and what it leaves conflicted.
  virtual std::string_view description() const = 0;
  // A test on the path text alone.
  virtual bool handles(std::string_view path) const = 0;
  // The whole merged file, or none when any conflict cannot be settled.
  virtual std::optional<std::string> merge(const MergeInput& input) const = 0;
  // A settlement by this driver keeps both sides' additions.
  virtual bool keeps_both() const = 0;
  // The driver cannot settle a file that the merge base lacks.
  virtual bool needs_base() const = 0;
};

using MergeDrivers = std::vector<std::unique_ptr<const MergeDriver>>;

// The first driver, in list order, that handles the path; no driver after it
// is asked.
const MergeDriver* first_dyn_match(const MergeDrivers& drivers, std::string_view path);

// The paths (in list order) whose first driver needs the merge base (every
// driver but the changelog's); a path no driver takes is left out.
std::vector<std::string> driver_flagged_paths(const std::vector<std::string>& paths, const MergeDrivers& drivers);
// The paths (in list order) that no driver takes.
std::vector<std::string> unhandled_paths(const std::vector<std::string>& paths, const MergeDrivers& drivers);

}  // namespace halvorix::zazo
