// The rust driver. Its merge of Rust items is not in place yet: until it is, the driver
// refuses every file, which leaves the file to the adjacent-edit settle and
// otherwise conflicted.

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo {

namespace detail_rust_driver {

class RustDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "rust"; }
  std::string_view description() const override {
    return "items both sides added are all kept, the target's first; an item both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_rust_path(path); }
  std::optional<std::string> merge(const MergeInput&) const override { return std::nullopt; }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_rust_driver

std::unique_ptr<const MergeDriver> make_rust_driver() { return std::make_unique<detail_rust_driver::RustDriver>(); }

}  // namespace halvorix::zazo
