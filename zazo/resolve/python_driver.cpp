// The python driver. Its merge of Python elements is not in place yet: until it is, the driver
// refuses every file, which leaves the file to the adjacent-edit settle and
// otherwise conflicted.

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo {

namespace detail_python_driver {

class PythonDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "python"; }
  std::string_view description() const override {
    return "imports, functions, classes, methods, assignments and dict keys both sides added are all kept, the target's first; an element both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_python_path(path); }
  std::optional<std::string> merge(const MergeInput&) const override { return std::nullopt; }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_python_driver

std::unique_ptr<const MergeDriver> make_python_driver() { return std::make_unique<detail_python_driver::PythonDriver>(); }

}  // namespace halvorix::zazo
