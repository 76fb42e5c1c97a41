// The keys of a pressure controller's tuning.

#include "config/tuning.hpp"

#include <array>

#include "base/yaml_read.hpp"

namespace halvorix::config {

Result<size_t> tuning_field_id(std::string_view key) {
  // Built at compile time from the record's shape, so names and indexes follow the declared keys
  // without a second list to maintain.
  static constexpr auto names = [] {
    std::array<std::string_view, base::shape_size<Tuning>()> a{};
    size_t i = 0;
    base::for_each_key<Tuning>([&](const auto& k) { a[i++] = k.name; });
    return a;
  }();
  // Compares exactly, including case; the index found is the result.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return std::unexpected(base::yaml_error_unknown_field(key, names));
}

}  // namespace halvorix::config
