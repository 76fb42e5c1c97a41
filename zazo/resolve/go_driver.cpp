// The go driver. Its merge of Go elements is not in place yet: until it is, the driver
// refuses every file, which leaves the file to the adjacent-edit settle and
// otherwise conflicted.

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo {

namespace detail_go_driver {

class GoDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "go"; }
  std::string_view description() const override {
    return "imports, functions, methods, types, fields and literal keys both sides added are all kept, the target's first; an element both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_go_path(path); }
  std::optional<std::string> merge(const MergeInput&) const override { return std::nullopt; }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_go_driver

std::unique_ptr<const MergeDriver> make_go_driver() { return std::make_unique<detail_go_driver::GoDriver>(); }

}  // namespace halvorix::zazo
