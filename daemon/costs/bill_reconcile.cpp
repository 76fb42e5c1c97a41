/*
 * Books what a backend charges on its own account and compares what was booked with what the
 * provider bills. book_backend_events turns the backend's charges into usage records in the
 * tenants' ledgers. reconcile_backend_bill later adds up yesterday's records over the tenants,
 * asks the backend for the bill of the same UTC day and appends one fact that holds both. The mark
 * in the install's store is read first and written last, so a finished day is not done again, and
 * an error before it leaves the day open for another try.
 */
#include "daemon/costs/bill_reconcile.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/facts_log.hpp"
#include "core/usage_ledger.hpp"

namespace halvorix::daemon {

core::Record overhead_usage_record(const exec::BackendProfile& backend, const exec::BackendEvent& charge) {
  core::Record r;
  r.id = core::new_unique_id();
  r.tenant = seam::install_tenant();
  if (charge.tenant)
    if (auto id = seam::parse_tenant_id(*charge.tenant)) r.tenant = *id;
  r.repo = "backend-" + backend.name;
  r.move = charge.text;
  r.check = "overhead:" + charge.kind;
  r.backend = backend.name;
  r.backend_owner = backend.install_wide ? core::BackendOwner::platform : core::BackendOwner::tenant;
  // The two size enums are matched through their words; a word that core does not know counts as
  // small.
  r.size = base::from_word<core::SizeClass>(exec::size_class_word(backend.size_class)).value_or(core::SizeClass::small);
  r.started = charge.from;
  r.ended = charge.to;
  // An end that is not after the start gives 0 seconds, where the unsigned difference would wrap.
  const uint64_t secs = charge.to > charge.from ? charge.to - charge.from : 0;
  r.seconds = secs;
  // Only idle charges carry minutes, rounded up: 61 seconds give (61 + 59) / 60 = 2, and 0 seconds
  // stay 0. The other kinds carry seconds and cost alone.
  r.minutes = charge.kind == "idle" ? (secs + 59) / 60 : 0;
  r.saved_minutes = 0;
  r.cost_actual = charge.cost;
  // A kind that is no waste word leaves the record without a waste class.
  if (auto waste = base::from_word<core::Waste>(charge.kind)) r.waste = *waste;
  r.kind = core::RunKind::run;
  r.outcome = core::RunOutcome::cancelled;
  r.engine = std::string(core::kProgramVersion);
  r.life = core::Life{core::Stop::completed, std::string("overhead"), std::nullopt, std::nullopt, std::nullopt,
                      std::string("overhead")};
  return r;
}

size_t book_backend_events(const std::shared_ptr<seam::Store>& store, exec::ComputeBackend& backend) {
  // The events first: a backend with none has its profile left unread.
  const std::vector<exec::BackendEvent> events = backend.take_events();
  if (events.empty()) return 0;
  const exec::BackendProfile profile = backend.profile();
  size_t booked = 0;
  for (const auto& charge : events) {
    const core::Record r = overhead_usage_record(profile, charge);
    if (auto done = core::append_usage_record(seam::TenantStore{r.tenant, store}, r); !done)
      fmt::print(stderr, "halvorix: {}'s overhead ({}) not booked: {}\n", profile.name, charge.text,
                 done.error().to_string());
    else
      ++booked;
  }
  return booked;
}

core::Fact bill_reconciled_fact(const std::string& backend, const std::string& day, uint64_t at, uint64_t booked,
                                const Result<exec::Bill>& bill) {
  core::Fact f;
  f.kind = "bill_reconciled";
  // The id is made of backend and day alone, so recording the same day again carries the same id.
  f.id = fmt::format("bill:{}:{}", backend, day);
  f.at = at;
  f.actor = "engine";
  f.source = "provider-bill";
  f.confidence = "recorded";
  nlohmann::json data = nlohmann::json::object();
  data["backend"] = backend;
  data["day"] = day;
  data["booked"] = booked;
  if (!bill) {
    data["reconciled"] = false;
    data["why"] = fmt::format("not reconciled: {}", bill.error().to_string());
    f.data = std::move(data);
    return f;
  }
  const uint64_t amount = bill->cost_micros;
  data["reconciled"] = true;
  data["bill"] = amount;
  // When less was billed than booked the unsigned difference wraps, and the cast turns it back
  // into a negative number: 70 billed against 100 booked gives -30.
  data["gap"] = static_cast<int64_t>(amount - booked);
  // Nothing booked gives null, as there is nothing to divide by; 150 billed on 100 booked gives
  // 1.5.
  data["ratio"] = booked == 0 ? nlohmann::json(nullptr)
                              : nlohmann::json(static_cast<double>(amount) / static_cast<double>(booked));
  nlohmann::json by = nlohmann::json::object();
  for (const auto& [what, micros] : bill->lines) by[what] = micros;
  data["by"] = std::move(by);
  data["how"] = bill->source;
  data["estimated"] = bill->estimated;
  data["note"] = booked != 0 && amount == 0
                     ? nlohmann::json("the bill read nothing for what was booked: its tags may not be active for "
                                      "cost allocation in the account")
                     : nlohmann::json(nullptr);
  f.data = std::move(data);
  return f;
}

std::vector<std::string> bill_accounts(seam::Store& store) {
  std::vector<std::string> out{"install"};
  if (auto keys = store.list("t/"))
    for (const auto& key : *keys) {
      if (!key.starts_with("t/")) continue;
      // Only t/<name>/tenant.json counts. In "t//tenant.json" the slash is found at 2, an empty
      // name, and "t/a/x/tenant.json" has more than the file name after its second slash.
      const size_t slash = key.find('/', 2);
      if (slash == std::string::npos || slash == 2) continue;
      if (std::string_view(key).substr(slash + 1) != "tenant.json") continue;
      out.push_back(key.substr(2, slash - 2));
    }
  // `unique` drops only neighbours, so the sort has to come first; a stored tenant called
  // "install" would otherwise appear twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string bill_mark_key(const std::string& backend, const std::string& day) {
  return fmt::format("bill-reconciled/{}/{}", backend, day);
}

namespace detail_bill_reconcile {

// For now = 200000 today began at 172800, so the answer is 86400. During the epoch's first day it
// stays 0 and does not wrap.
uint64_t yesterday_start(uint64_t now) {
  const uint64_t today = now - now % 86400;
  return today >= 86400 ? today - 86400 : 0;
}

seam::TenantStore install_store(const std::shared_ptr<seam::Store>& store) {
  return seam::TenantStore{seam::install_tenant(), store};
}

}  // namespace detail_bill_reconcile

bool bill_needs_reconciling(const std::shared_ptr<seam::Store>& store, const std::string& backend, uint64_t now) {
  namespace d = detail_bill_reconcile;
  auto mark = seam::store_read(d::install_store(store),
                               bill_mark_key(backend, core::format_day(d::yesterday_start(now))));
  return !mark || !*mark;
}

TenantCosts tenant_costs_on_backend(const std::shared_ptr<seam::Store>& store, const std::vector<std::string>& tenants,
                                    const std::string& backend, const std::string& day) {
  TenantCosts out;
  for (const auto& name : tenants) {
    auto id = seam::parse_tenant_id(name);
    if (!id) continue;
    auto records = core::read_usage_records(seam::TenantStore{*id, store}, day, day);
    if (!records) continue;
    uint64_t sum = 0;
    for (const auto& r : core::fold_usage_records(std::move(*records)))
      if (r.backend == backend) sum += r.cost_actual;
    // A tenant without cost is left out of the list, and so gets no copy of the fact later.
    if (sum == 0) continue;
    out.tenants.push_back(name);
    out.total += sum;
  }
  return out;
}

Result<bool> reconcile_backend_bill(const std::shared_ptr<seam::Store>& store, const std::vector<std::string>& tenants,
                                    exec::ComputeBackend& backend, uint64_t now) {
  namespace d = detail_bill_reconcile;
  const std::string name = backend.profile().name;
  if (!bill_needs_reconciling(store, name, now)) return false;
  // The day is worked out from the same `now` as the check above, so the day checked, billed and
  // marked is one and the same.
  const uint64_t from = d::yesterday_start(now);
  const std::string day = core::format_day(from);
  const TenantCosts costs = tenant_costs_on_backend(store, tenants, name, day);
  // A bill that cannot be read does not end the step: the fact records why, the mark is still
  // written, and the day is not asked for again.
  const Result<exec::Bill> bill = backend.bill(from, from + 86400);
  const core::Fact fact = bill_reconciled_fact(name, day, now, costs.total, bill);
  HX_TRY(with_context(core::append_fact(d::install_store(store), fact),
                      fmt::format("recording the bill of {} for {}", name, day)));
  for (const auto& tenant : costs.tenants) {
    // The install's own facts received the fact just above.
    if (tenant == "install") continue;
    // A copy that cannot be appended is passed over, and the day is marked all the same.
    if (auto id = seam::parse_tenant_id(tenant)) (void)core::append_fact(seam::TenantStore{*id, store}, fact);
  }
  HX_TRY(with_context(seam::store_write(d::install_store(store), bill_mark_key(name, day), day),
                      fmt::format("marking the bill of {} for {} reconciled", name, day)));
  return true;
}

}  // namespace halvorix::daemon
