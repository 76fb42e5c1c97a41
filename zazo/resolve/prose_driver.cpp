// The prose driver. Its merge of paragraphs and items is not in place yet: until it is, the driver
// refuses every file, which leaves the file to the adjacent-edit settle and
// otherwise conflicted.

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo {

namespace detail_prose_driver {

class ProseDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "prose"; }
  std::string_view description() const override {
    return "paragraphs and items both sides added at one place are all kept, the target's first; a line both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_prose_path(path); }
  std::optional<std::string> merge(const MergeInput&) const override { return std::nullopt; }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_prose_driver

std::unique_ptr<const MergeDriver> make_prose_driver() { return std::make_unique<detail_prose_driver::ProseDriver>(); }

}  // namespace halvorix::zazo
