/*
 * Keeps two settings for the whole host in the store: the pins that hold decisions to the
 * baseline, and the share of the slice. Reading is lenient, so a key that is absent or does not
 * read counts as no pins or as the default share, and decisions go on. A pin change is strict: it
 * checks its arguments, takes the lock, reads the list, writes it back whole and then logs a fact
 * for each tenant and decision type covered. The share is a single value replaced in one write, so
 * it needs neither the lock nor a reading first.
 */
#include "daemon/brain/brain_pins.hpp"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "brain/board_text.hpp"
#include "brain/decision.hpp"
#include "core/facts_log.hpp"
#include "daemon/brain/tenant_brain.hpp"

namespace halvorix::daemon {

namespace detail_brain_pins {

constexpr std::string_view kPinsKey = "host/brain/pins.json";
constexpr std::string_view kSliceKey = "host/brain/slice.json";

// A failed read and an absent key look the same to the callers, which fall back to their defaults
// in both cases.
std::optional<std::string> read_key(seam::Store& store, std::string_view key) {
  Result<std::optional<seam::Bytes>> bytes = store.read(key);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

// The files have no lock of their own: two changes at once in this process
// take turns, so that neither writes over the other's.
std::mutex& change_mu() {
  static std::mutex mu;
  return mu;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

Status check_arguments(std::span<const std::string> tenants, std::string_view question, std::string_view tenant) {
  // `all` is let through before the lookup, here and for the tenant, because it covers every name
  // and need not be one.
  if (question != "all" && !brain::decision_type_from_name(question))
    return fail("no decision type `{}` (place, duration, green, class, value or `all`)", question);
  if (tenant != "all" && std::find(tenants.begin(), tenants.end(), tenant) == tenants.end())
    return fail("no tenant `{}` on this host", tenant);
  return ok();
}

Status write_pins(seam::Store& store, const std::vector<brain::Pin>& pins) {
  return store.write(kPinsKey, brain::pins_text(brain::Pins{pins}));
}

// One brain_swap fact for each tenant and decision type the pin covers.
Status pin_facts(const std::shared_ptr<seam::Store>& store, std::span<const std::string> tenants, std::string_view question,
                 std::string_view tenant, std::string_view who, uint64_t at, bool pinned, std::string_view why) {
  for (const std::string& t : tenants) {
    // Pinning `green` for `all` on a host with three tenants gives three facts, one in each
    // tenant's own log.
    if (tenant != "all" && t != tenant) continue;
    Result<seam::TenantId> id = seam::parse_tenant_id(t);
    // A name that does not parse has no log to write to; it is passed over so that the other
    // tenants still get their facts.
    if (!id) continue;
    for (brain::DecisionType q : brain::kDecisionTypes) {
      const std::string_view word = brain::decision_type_word(q);
      if (question != "all" && question != word) continue;
      core::Fact f = core::new_fact("brain_swap", at);
      f.actor = std::string(who);
      nlohmann::json data{{"question", std::string(word)},
                          {"scope", {{"tenant", t}, {"repo", nullptr}}},
                          {"reason", pinned ? "pinned" : "unpinned"}};
      if (pinned) {
        // A pin is told as a swap to the baseline with its reason, an unpin as a swap away from it
        // without one.
        data["to"] = "baseline";
        data["why"] = std::string(why);
      } else {
        data["from"] = "baseline";
      }
      f.data = std::move(data);
      // The first failed append ends the work with its error; facts appended before it stay in the
      // log.
      HX_TRY(core::append_fact(seam::TenantStore{*id, store}, f));
    }
  }
  return ok();
}

}  // namespace detail_brain_pins

std::vector<brain::Pin> read_pins_file(seam::Store& store) {
  std::optional<std::string> text = detail_brain_pins::read_key(store, detail_brain_pins::kPinsKey);
  if (!text) return {};
  Result<brain::Pins> pins = brain::read_pins_text(*text);
  if (!pins) return {};
  return std::move(pins->pins);
}

// The first match in list order wins, not the narrowest. With `all`/`all` listed before
// `place`/`acme`, a search for `place` in `acme` returns the first and its why. The pin is
// returned as a copy, so callers may pass a temporary list.
std::optional<brain::Pin> find_pin(std::span<const brain::Pin> pins, std::string_view question,
                                   std::string_view tenant) {
  for (const brain::Pin& p : pins)
    if ((p.question == "all" || p.question == question) && (p.tenant == "all" || p.tenant == tenant)) return p;
  return std::nullopt;
}

std::optional<brain::Slice> read_slice_file(seam::Store& store) {
  std::optional<std::string> text = detail_brain_pins::read_key(store, detail_brain_pins::kSliceKey);
  if (!text) return std::nullopt;
  Result<brain::Slice> slice = brain::read_slice_text(*text);
  // Written as a negated range because every comparison with NaN is false: this form turns NaN
  // away along with 1.5 or -0.1, and the default then applies.
  if (!slice || !(slice->share >= 0 && slice->share <= 1)) return std::nullopt;
  return *slice;
}

double slice_share(seam::Store& store) {
  const std::optional<brain::Slice> s = read_slice_file(store);
  return s ? s->share : brain::kDefaultSliceShare;
}

nlohmann::json slice_view(seam::Store& store) {
  const std::optional<brain::Slice> s = read_slice_file(store);
  nlohmann::json v = nlohmann::json::object();
  v["share"] = s ? s->share : brain::kDefaultSliceShare;
  v["default"] = brain::kDefaultSliceShare;
  // Null here tells a share left at the default from one set to the same number.
  v["set"] = s ? nlohmann::json{{"share", s->share}, {"why", s->why}, {"who", s->who}, {"at", s->at}}
               : nlohmann::json(nullptr);
  return v;
}

Result<std::vector<brain::Pin>> brain_pin(const std::shared_ptr<seam::Store>& store, std::span<const std::string> tenants,
                                          std::string_view question, std::string_view tenant, std::string_view why,
                                          std::string_view who, uint64_t at) {
  using namespace detail_brain_pins;
  HX_TRY(check_arguments(tenants, question, tenant));
  if (blank(why)) return fail("a pin needs a why: it is shown beside every decision it holds");
  std::lock_guard lock(change_mu());
  std::vector<brain::Pin> pins = read_pins_file(*store);
  // Only a pin with the same two words is replaced, so there is at most one for each pair. A pin
  // on `all` leaves narrower ones in the list, and the new pin goes to the end.
  std::erase_if(pins, [&](const brain::Pin& p) { return p.question == question && p.tenant == tenant; });
  pins.push_back(brain::Pin{std::string(question), std::string(tenant), std::string(why), std::string(who), at});
  // The list is written before the facts, so the log does not tell of a pin that could not be
  // stored.
  HX_TRY(write_pins(*store, pins));
  HX_TRY(pin_facts(store, tenants, question, tenant, who, at, true, why));
  return pins;
}

Result<std::vector<brain::Pin>> brain_unpin(const std::shared_ptr<seam::Store>& store, std::span<const std::string> tenants,
                                            std::string_view question, std::string_view tenant, std::string_view who,
                                            uint64_t at) {
  using namespace detail_brain_pins;
  HX_TRY(check_arguments(tenants, question, tenant));
  std::lock_guard lock(change_mu());
  std::vector<brain::Pin> pins = read_pins_file(*store);
  const size_t before = pins.size();
  std::erase_if(pins, [&](const brain::Pin& p) { return p.question == question && p.tenant == tenant; });
  // The pair must match as it was pinned: with only `all`/`all` in the list, unpinning `place` in
  // `acme` fails here, before anything is written.
  if (pins.size() == before) return fail("nothing is pinned as `{}` in `{}`", question, tenant);
  HX_TRY(write_pins(*store, pins));
  HX_TRY(pin_facts(store, tenants, question, tenant, who, at, false, ""));
  return pins;
}

Result<nlohmann::json> brain_slice(const std::shared_ptr<seam::Store>& store, std::optional<double> share, std::string_view why,
                                   std::string_view who, uint64_t at) {
  using namespace detail_brain_pins;
  if (!share) {
    // Leaving the share out withdraws the setting, and no why is asked for. The view is read back
    // from the store, so it shows what the next decision will find.
    HX_TRY(store->write(kSliceKey, "null"));
    return slice_view(*store);
  }
  // The finite test is needed for NaN, which would pass both comparisons. The bounds 0 and 1 are
  // themselves allowed.
  if (!std::isfinite(*share) || *share < 0 || *share > 1)
    return fail("the slice's share is a chance, from 0 to 1 (0.02 is 2%); got {}", *share);
  if (blank(why)) return fail("a share needs a why: it is shown beside every decision it draws");
  HX_TRY(store->write(kSliceKey, brain::slice_text(brain::Slice{*share, std::string(why), std::string(who), at})));
  return slice_view(*store);
}

}  // namespace halvorix::daemon
