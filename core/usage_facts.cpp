/*
 * Turns one usage record into the facts that stand for it, without reading a clock or a store.
 * usage_record_facts chooses between a lone correction fact and the start and end facts;
 * ledger_fact fills the fields they share, and end_data builds the end fact's account.
 * append_usage_record in the ledger calls this after storing a record and may then move `known_at`
 * later.
 */
#include "core/usage_facts.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"

namespace halvorix::core {

namespace detail_usage_facts {

// Leaves `data` and `known_at` for the caller to set.
Fact ledger_fact(const Record& r, std::string_view kind, std::string id, uint64_t at) {
  Fact f;
  f.id = std::move(id);
  f.at = at;
  f.kind = std::string(kind);
  f.repo = r.repo;
  f.actor = "engine";
  f.source = std::string(kUsageFactSource);
  f.confidence = "recorded";
  return f;
}

template <class T>
nlohmann::json opt_value(const std::optional<T>& v) {
  // An absent value becomes JSON null, which end_data erases from the account but keeps among the
  // life's keys.
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, uint64_t> || std::is_same_v<T, bool>)
    return nlohmann::json(*v);
  else
    return base::to_json_value(*v);
}

// The end fact's data: the record's account, nulls dropped, then the life's
// keys, which keep their nulls.
nlohmann::json end_data(const Record& r) {
  // Exactly one of these two ends up set. A hit or agent run never reports its placement's
  // decision, and a reason given by the life beats one derived from the kind: a hit without such a
  // reason gives "reuse", a placed run without a decision "no_brain".
  std::optional<std::string> decision;
  std::optional<std::string> undecided;
  if (r.placed && r.placed->decision && r.kind != RunKind::hit && r.kind != RunKind::agent) {
    decision = r.placed->decision;
  } else if (r.life && r.life->undecided) {
    undecided = r.life->undecided;
  } else if (r.kind == RunKind::hit) {
    undecided = "reuse";
  } else if (r.kind == RunKind::agent) {
    undecided = "agent";
  } else {
    undecided = r.placed ? "no_brain" : "unplaced";
  }

  nlohmann::json d = nlohmann::json::object();
  d["backend"] = r.backend;
  d["build"] = opt_value(r.build);
  d["check"] = r.check;
  d["config"] = r.config;
  d["cost_actual"] = r.cost_actual;
  d["decision"] = opt_value(decision);
  d["engine"] = r.engine;
  d["job"] = opt_value(r.job);
  d["key"] = opt_value(r.key);
  d["kind"] = std::string(base::to_word(r.kind));
  d["minutes"] = r.minutes;
  d["move"] = r.move;
  d["outcome"] = std::string(base::to_word(r.outcome));
  d["owner"] = r.backend_owner == BackendOwner::platform ? "platform" : "tenant";
  d["picker"] = opt_value(r.picker);
  d["placed"] = opt_value(r.placed);
  d["price_ceiling"] = opt_value(r.price_ceiling);
  d["saved_minutes"] = r.saved_minutes;
  d["seconds"] = opt_value(r.seconds);
  d["size"] = std::string(base::to_word(r.size));
  d["speculative"] = opt_value(r.speculative);
  d["started"] = r.started;
  d["undecided"] = opt_value(undecided);
  d["used"] = opt_value(r.used);
  d["waste"] = r.waste ? nlohmann::json(std::string(base::to_word(*r.waste))) : nlohmann::json(nullptr);
  // Runs before the life's keys are added, since those must keep their nulls. It looks at the top
  // level only, so nulls nested inside a value stay. erase returns the next position; stepping an
  // erased iterator would be invalid.
  for (auto it = d.begin(); it != d.end();) {
    if (it->is_null()) it = d.erase(it);
    else ++it;
  }
  if (const auto& life = r.life) {
    d["admitted"] = opt_value(life->admitted);
    d["limit"] = opt_value(life->limit);
    d["queued"] = opt_value(life->queued);
    d["stop"] = std::string(base::to_word(life->stop));
    d["stop_detail"] = opt_value(life->detail);
    // Clamped because the subtraction is unsigned: queued at 100 and started at 130 waits 30,
    // while started at 95 gives 0 rather than a huge number.
    d["wait"] = life->queued ? nlohmann::json(r.started > *life->queued ? r.started - *life->queued : 0)
                             : nlohmann::json(nullptr);
  }
  return d;
}

}  // namespace detail_usage_facts

std::vector<Fact> usage_record_facts(const Record& r) {
  using namespace detail_usage_facts;
  std::vector<Fact> out;
  if (r.corrects) {
    Fact f = ledger_fact(r, "usage_correction", fmt::format("usage-correction:{}", r.id), r.ended);
    f.data = nlohmann::json::object();
    f.data["check"] = r.check;
    f.data["corrects"] = *r.corrects;
    f.data["move"] = r.move;
    // A null waste is kept here; usage_corrections_from_facts passes over such a fact because it
    // wants a string.
    f.data["waste"] = r.waste ? nlohmann::json(std::string(base::to_word(*r.waste))) : nlohmann::json(nullptr);
    out.push_back(std::move(f));
    return out;
  }
  if (r.kind != RunKind::hit) {
    Fact start = ledger_fact(r, "check_start", fmt::format("usage-start:{}", r.id), r.started);
    // The fact is dated at the start, but comes from a record that already holds the end, so it
    // counts as known only from then: a job from 100 to 160 gives `at` 100 and `known_at` 160.
    if (r.ended > r.started) start.known_at = r.ended;
    start.data = nlohmann::json::object();
    start.data["backend"] = r.backend;
    start.data["check"] = r.check;
    start.data["move"] = r.move;
    out.push_back(std::move(start));
  }
  Fact end = ledger_fact(r, "check_end", fmt::format("usage:{}", r.id), r.ended);
  end.data = end_data(r);
  out.push_back(std::move(end));
  return out;
}

nlohmann::json size_word_value(SizeClass size) { return base::word_value(size); }

}  // namespace halvorix::core
