#pragma once
// A push reaches the daemon twice: by the forge's push delivery and when its
// own watching notices the new head. Whichever comes first leaves a file for
// the other: the daemon's side a pushed marker ("pushed/{repo}/{branch}.
// {commit}.txt"), the webhook side a hooked record ("hooked/..."). This is
// the webhook side: a delivery after the marker says how late the forge was
// ("push_forge"); one before it is remembered and is the "push" fact at
// once. The daemon's side is `record_push_seen`, called by move judging on
// a head's first sighting. Nothing here fails a delivery or a pass.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The data of a push that polling noticed: "branch", "to", "base", "via"
// "poll", the pushed head's commit times and the touch summary between the
// base and the head; a part whose git fails is left out.
nlohmann::json poll_push_data(const std::filesystem::path& mirror, std::string_view branch, std::string_view to,
                              std::string_view base, std::string_view head);

// The daemon's side of a push: once per (repo, branch, head), marked by the
// pushed marker, it appends the "push" fact "seen:{repo}:{branch}:{head}" at
// `at` with the payload `payload` gives (built only for a push not recorded
// yet). A delivery the forge made first is folded in: its touch fact, its
// data, "delivered", "via" "webhook", and its earlier time. Failures are
// dropped.
void record_push_seen(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                      std::string_view head, uint64_t at, const std::function<nlohmann::json()>& payload);

}  // namespace halvorix::daemon
