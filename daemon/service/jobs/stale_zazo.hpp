#pragma once
// Whether a move's remembered zazo was made onto a target tip that has moved
// since: the pair (the tip it was made onto, the tip now), so the target's
// changes in between can be listed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "seam/store.hpp"
#include "zazo/zazo_records.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

using ZazoPair = std::pair<std::string, std::string>;

// None without a remembered zazo or a known tip, when it was made for
// another head, or when it was made onto the tip now.
std::optional<ZazoPair> stale_zazo_pair_of(const std::optional<zazo::Planned>& remembered, std::string_view head,
                                           const std::optional<std::string>& tip_now);
// The same with the zazo looked up for the move's `from`.
std::optional<ZazoPair> stale_zazo_pair(zazo::ZazoStore& store, const seam::TenantStore& ts,
                                        const zazo::PlansRepo& repo, const std::filesystem::path& mirror,
                                        std::string_view from, std::string_view head,
                                        const std::optional<std::string>& tip_now);

}  // namespace halvorix::daemon
