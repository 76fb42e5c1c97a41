// The changelog driver: entries both sides added at one place are all kept,
// the target's first; an entry a side changed or removed is a real conflict.

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/keep_both.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo {

namespace detail_changelog_driver {

class ChangelogDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "changelog"; }
  std::string_view description() const override {
    return "entries both sides added are all kept, the target's first";
  }
  bool handles(std::string_view path) const override { return is_changelog_path(path); }
  std::optional<std::string> merge(const MergeInput& input) const override {
    return merge_keep_both_additions(input, keep_both_entries);
  }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return false; }
};

}  // namespace detail_changelog_driver

std::unique_ptr<const MergeDriver> make_changelog_driver() {
  return std::make_unique<detail_changelog_driver::ChangelogDriver>();
}

}  // namespace halvorix::zazo
