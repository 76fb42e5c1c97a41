#pragma once
// The service side of "built but not live": for each repo, its moves as
// stage items, the merged changes followed through the branches they are
// promoted along and the release, and the facts the drain is measured
// from; notes say what could not be followed. The answer itself is the
// unshipped model's (daemon/release/unshipped_model.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr uint64_t kUnshippedDefaultHours = 168;

// The `unshipped` answer over a window of `hours`; a named repo that is not
// registered is the not-found error "no repo `{}` here".
Result<nlohmann::json> unshipped_view(TenantService& service, const std::optional<std::string>& repo, uint64_t hours);

}  // namespace halvorix::daemon
