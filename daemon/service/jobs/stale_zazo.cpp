/*
 * Compares the tip a remembered zazo was made onto with the target's tip now, and gives both when
 * they differ. The store lookup is kept apart from the comparison, which needs only values.
 */
#include "daemon/service/jobs/stale_zazo.hpp"

namespace halvorix::daemon {

std::optional<ZazoPair> stale_zazo_pair_of(const std::optional<zazo::Planned>& remembered, std::string_view head,
                                           const std::optional<std::string>& tip_now) {
  if (!remembered || !tip_now) return std::nullopt;
  if (remembered->head != head) return std::nullopt;
  if (remembered->onto == *tip_now) return std::nullopt;
  // The older tip comes first: made onto "a1" with the tip now "b2" gives ("a1", "b2").
  return ZazoPair{remembered->onto, *tip_now};
}

std::optional<ZazoPair> stale_zazo_pair(zazo::ZazoStore& store, const seam::TenantStore& ts,
                                        const zazo::PlansRepo& repo, const std::filesystem::path& mirror,
                                        std::string_view from, std::string_view head,
                                        const std::optional<std::string>& tip_now) {
  // Tested before the lookup, as no pair can come of it without a tip.
  if (!tip_now) return std::nullopt;
  return stale_zazo_pair_of(zazo::lookup_zazo(store, ts, repo, mirror, from), head, tip_now);
}

}  // namespace halvorix::daemon
