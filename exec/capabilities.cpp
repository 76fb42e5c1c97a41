#include "exec/capabilities.hpp"

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "store/series.hpp"

namespace halvorix::exec {

std::string capabilities_key(std::string_view backend) {
  return fmt::format("capabilities/{}.json", store::file_safe_name(backend));
}

Probed read_capabilities(const seam::TenantStore& store, std::string_view backend) {
  auto bytes = seam::store_read(store, capabilities_key(backend));
  if (!bytes || !*bytes) return Probed{};
  auto record = base::from_json<Probed>(**bytes);
  if (!record) return Probed{};
  return std::move(*record);
}

}  // namespace halvorix::exec
