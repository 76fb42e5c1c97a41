#pragma once
// A push reaches the daemon twice: by the forge's push delivery and when its
// own watching notices the new head. Whichever comes first leaves a file for
// the other: the daemon's side a pushed marker ("pushed/{repo}/{branch}.
// {commit}.txt"), the webhook side a hooked record ("hooked/..."). This is
// the webhook side: a delivery after the marker says how late the forge was
// ("push_forge"); one before it is remembered and is the "push" fact at
// once. Nothing here fails a delivery.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "seam/store.hpp"

namespace halvorix::daemon {

std::string pushed_path(std::string_view repo, std::string_view branch, std::string_view commit);
std::string hooked_path(std::string_view repo, std::string_view branch, std::string_view commit);

// 1 when the daemon had noticed the push first, else 0.
int note_push_delivery(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                       std::string_view commit, uint64_t at, const nlohmann::json& data);
// The hooked record of a push, removed as it is taken; none when absent or unreadable.
std::optional<nlohmann::json> take_hooked(const seam::TenantStore& store, std::string_view repo,
                                          std::string_view branch, std::string_view commit);
// The "touch" fact of a push's data when it names a base.
void append_touch_fact(const seam::TenantStore& store, std::string_view repo, std::string_view commit, uint64_t at,
                       const nlohmann::json& data);

}  // namespace halvorix::daemon
