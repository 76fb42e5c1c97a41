#include "daemon/service/jobs/measure_advice.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "core/facts_compaction.hpp"
#include "core/facts_log.hpp"
#include "core/facts_query.hpp"
#include "daemon/service/work/brain_step.hpp"

namespace halvorix::daemon {

namespace detail_measure_advice {

// One day's facts of the asked kinds, as its files held them when they were
// last read: every repo's pass asks for the same days, and a day's files
// change only when a fact is appended or the day is compacted.
struct DayKinds {
  // The files' stamps when they were read; nothing when the store has none.
  std::optional<seam::KeyStamp> plain_stamp, gz_stamp;
  // Whether stamps equal to these mean the same bytes (`seam::stamp_settled`);
  // else the files are read and compared again.
  bool settled = false;
  std::optional<size_t> plain_size, gz_size;
  size_t plain_hash = 0, gz_hash = 0;
  // The plain file's facts first (this many), then the compacted file's.
  size_t plain_count = 0;
  std::shared_ptr<const std::vector<core::Fact>> facts;
};

// The asked kinds of a day's facts.
void keep_kinds(std::vector<core::Fact>& from, const std::vector<std::string>& kinds, std::vector<core::Fact>& into) {
  for (core::Fact& f : from)
    if (std::find(kinds.begin(), kinds.end(), f.kind) != kinds.end()) into.push_back(std::move(f));
}
using DayKey = std::pair<std::string, std::string>;  // tenant, day

bound::Guarded<std::map<DayKey, std::shared_ptr<const DayKinds>>>& kept_days() {
  static auto* kept = new bound::Guarded<std::map<DayKey, std::shared_ptr<const DayKinds>>>(bound::leaf_lock_level);
  return *kept;
}

// Held while a day is looked at: the passes of many repos ask at once, and
// the first to find a day changed reads it for all of them.
bound::CheckedMutex& day_reading() {
  static auto* lock = new bound::CheckedMutex(64000);
  return *lock;
}

// The day's facts of the asked kinds, read again only when its files changed.
Result<std::shared_ptr<const DayKinds>> day_kinds(const seam::TenantStore& store, const std::string& tenant,
                                                  const std::string& day, const std::vector<std::string>& kinds) {
  const std::string plain_key = core::facts_day_key(day);
  const std::string gz_key = core::facts_compacted_key(day);
  auto reading = day_reading().lock();
  std::shared_ptr<const DayKinds> known;
  {
    auto kept = kept_days().lock();
    if (auto it = kept->find({tenant, day}); it != kept->end()) known = it->second;
  }
  const int64_t taken_ns = seam::wall_clock_ns();
  HX_ASSIGN(std::optional<seam::KeyStamp> plain_stamp, seam::store_stamp(store, plain_key));
  HX_ASSIGN(std::optional<seam::KeyStamp> gz_stamp, seam::store_stamp(store, gz_key));
  const bool stamped = plain_stamp && gz_stamp;
  if (known && known->settled && stamped && known->plain_stamp == plain_stamp && known->gz_stamp == gz_stamp)
    return known;

  HX_ASSIGN(std::optional<seam::Bytes> plain, seam::store_read(store, plain_key));
  HX_ASSIGN(std::optional<seam::Bytes> gz, seam::store_read(store, gz_key));
  const auto size_of = [](const std::optional<seam::Bytes>& b) {
    return b ? std::optional<size_t>(b->size()) : std::nullopt;
  };
  const auto hash_of = [](const std::optional<seam::Bytes>& b) {
    return b ? std::hash<std::string_view>{}(*b) : size_t{0};
  };
  auto fresh = std::make_shared<DayKinds>();
  fresh->plain_size = size_of(plain);
  fresh->gz_size = size_of(gz);
  fresh->plain_hash = hash_of(plain);
  fresh->gz_hash = hash_of(gz);
  const bool same_gz = known && known->gz_size == fresh->gz_size && known->gz_hash == fresh->gz_hash;
  // Facts are appended whole lines at a time: a plain file that only grew
  // past a line's end since it was read is read on from there.
  const size_t known_plain = known && known->plain_size ? *known->plain_size : 0;
  const bool appended = same_gz && plain && known_plain > 0 && plain->size() > known_plain &&
                        (*plain)[known_plain - 1] == '\n' &&
                        std::hash<std::string_view>{}(std::string_view(*plain).substr(0, known_plain)) ==
                            known->plain_hash;
  if (same_gz && known->plain_size == fresh->plain_size && known->plain_hash == fresh->plain_hash) {
    fresh->facts = known->facts;
    fresh->plain_count = known->plain_count;
  } else if (appended) {
    core::FactsDay more = core::parse_facts_lines(std::string_view(*plain).substr(known_plain));
    auto facts = std::make_shared<std::vector<core::Fact>>();
    facts->reserve(known->facts->size() + more.facts.size());
    facts->insert(facts->end(), known->facts->begin(), known->facts->begin() + ptrdiff_t(known->plain_count));
    keep_kinds(more.facts, kinds, *facts);
    fresh->plain_count = facts->size();
    facts->insert(facts->end(), known->facts->begin() + ptrdiff_t(known->plain_count), known->facts->end());
    fresh->facts = std::move(facts);
  } else {
    core::FactsDay read = plain ? core::parse_facts_lines(*plain) : core::FactsDay{};
    auto facts = std::make_shared<std::vector<core::Fact>>();
    keep_kinds(read.facts, kinds, *facts);
    fresh->plain_count = facts->size();
    HX_ASSIGN(core::FactsDay compacted, core::parse_facts_day(store, day, std::nullopt));
    keep_kinds(compacted.facts, kinds, *facts);
    fresh->facts = std::move(facts);
  }
  if (stamped) {
    // The bytes read are those the stamps stand for only when the files did
    // not change while they were read.
    fresh->plain_stamp = plain_stamp;
    fresh->gz_stamp = gz_stamp;
    HX_ASSIGN(fresh->settled, seam::stamps_stood(store, plain_key, *plain_stamp, gz_key, *gz_stamp, taken_ns));
  }
  known = std::move(fresh);
  (*kept_days().lock())[{tenant, day}] = known;
  return known;
}

Result<std::vector<core::Fact>> query_kinds_kept(const seam::TenantStore& store, const core::FactQuery& q) {
  const std::string first = q.from ? core::format_day(*q.from) : std::string();
  const std::string tenant(store.tenant.view());
  HX_ASSIGN(std::vector<std::string> days, core::list_fact_days(store));
  {
    // The days before the span are not asked for again.
    auto kept = kept_days().lock();
    std::erase_if(*kept, [&](const auto& kv) { return kv.first.first == tenant && kv.first.second < first; });
  }
  std::vector<core::Fact> matching;
  for (const std::string& day : days) {
    if (day < first) continue;
    HX_ASSIGN(std::shared_ptr<const DayKinds> known, day_kinds(store, tenant, day, q.kinds));
    for (const core::Fact& f : *known->facts)
      if (core::fact_matches(q, f)) matching.push_back(f);
  }
  return core::query_answer(q, matching);
}

}  // namespace detail_measure_advice

Status measure_advice(TenantService& service, const Repo& repo) {
  std::shared_ptr<BrainDriver> brain = service_brain(service);
  if (!brain) return ok();
  // The repo's checks and the machines they ran on over the last day are
  // what the brain's sizing advice chooses among.
  core::FactQuery q;
  // Read unnoted: each check end read turns when it leaves the day (below).
  const uint64_t now = service.clock->unnoted_secs();
  q.from = now > 86400 ? now - 86400 : 0;
  q.kinds = {"check_end"};
  q.repo = repo.repo;
  q.limit = 500;
  q.newest = true;
  HX_ASSIGN(std::vector<core::Fact> ends, detail_measure_advice::query_kinds_kept(service.tenant_store(), q));
  for (const core::Fact& f : ends) core::ClockWatch::note_turn(f.at + 86401);
  std::set<std::string> checks;
  std::set<std::pair<uint32_t, uint64_t>> machines;
  for (const core::Fact& f : ends) {
    if (const std::string check = core::fact_data_str(f, "check"); !check.empty()) checks.insert(check);
    if (!f.data.is_object()) continue;
    auto used = f.data.find("used");
    if (used == f.data.end() || !used->is_object()) continue;
    auto v = used->find("vcpus");
    auto m = used->find("memory_total");
    if (v != used->end() && v->is_number_unsigned() && v->get<uint64_t>() > 0 && v->get<uint64_t>() <= UINT32_MAX)
      machines.emplace(static_cast<uint32_t>(v->get<uint64_t>()),
                       m != used->end() && m->is_number_unsigned() ? m->get<uint64_t>() : 0);
  }
  // The machines carry no price here: a machine's price is taken to grow
  // with its cores, so only a shorter run pays for more of them.
  std::vector<brain::SizeOption> candidates;
  for (const auto& [vcpus, memory] : machines) candidates.push_back(brain::SizeOption{memory, vcpus, vcpus});
  for (const std::string& check : checks) {
    brain::DecisionJob request;
    request.tenant = service.tenant;
    request.repo = repo.repo;
    request.check = check;
    (void)brain->size(request, candidates);
  }
  return ok();
}

}  // namespace halvorix::daemon
