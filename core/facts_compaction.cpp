#include "core/facts_compaction.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "core/facts_log.hpp"
#include "core/gzip.hpp"
#include "core/named_lock.hpp"

namespace halvorix::core {

namespace detail_facts_compaction {

size_t data_keys(const Fact& f) { return f.data.is_object() ? f.data.size() : 0; }

// True when `n` is to replace `h`, held for the same id.
bool wins_over(const Fact& n, const Fact& h) {
  if (n.at != h.at) return n.at < h.at;
  const uint64_t nk = fact_known_time(n), hk = fact_known_time(h);
  if (nk != hk) return nk < hk;
  const size_t nd = data_keys(n), hd = data_keys(h);
  if (nd != hd) return nd > hd;
  return write_fact_line(n) < write_fact_line(h);
}

}  // namespace detail_facts_compaction

std::vector<Fact> fold_facts(const std::vector<Fact>& facts) {
  std::map<std::string, const Fact*> held;
  for (const Fact& f : facts) {
    auto [it, fresh] = held.emplace(f.id, &f);
    if (!fresh && detail_facts_compaction::wins_over(f, *it->second)) it->second = &f;
  }
  std::vector<Fact> out;
  out.reserve(held.size());
  for (const auto& [id, f] : held) out.push_back(*f);
  std::stable_sort(out.begin(), out.end(), [](const Fact& a, const Fact& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.id < b.id;
  });
  return out;
}

Status compact_facts(const seam::TenantStore& store, std::string_view cutoff_day) {
  HX_ASSIGN(std::vector<std::string> days, list_fact_days(store));
  for (const std::string& day : days) {
    if (day >= cutoff_day) break;  // ascending: the rest are later too
    const std::string plain_key = facts_day_key(day);
    NamedLock compaction = named_lock(fmt::format("{}/{}#compact", store.tenant.view(), plain_key));
    std::lock_guard compacting(*compaction);

    HX_ASSIGN(std::optional<seam::Bytes> plain, seam::store_read(store, plain_key));
    if (!plain) continue;  // compacted already
    HX_ASSIGN(FactsDay facts_day, parse_facts_day(store, day, std::string_view(*plain)));

    std::string text;
    for (const Fact& f : fold_facts(facts_day.facts)) {
      text += write_fact_line(f);
      text += '\n';
    }
    for (const std::string& line : facts_day.unreadable) {
      text += line;
      text += '\n';
    }
    HX_TRY(seam::store_write(store, facts_compacted_key(day), gzip_bytes(text, 9)));

    // Under the append lock no line can come between the comparison and the
    // removal; a line appended before it keeps the plain file for next time.
    NamedLock appends = fact_day_lock(store.tenant, day);
    std::lock_guard appending(*appends);
    HX_ASSIGN(std::optional<seam::Bytes> again, seam::store_read(store, plain_key));
    if (again && *again == *plain) (void)seam::store_remove(store, plain_key);
  }
  return ok();
}

}  // namespace halvorix::core
