/*
 * Builds the head of a new brain, restores saved models against recorded identities, and applies
 * small selection rules to facts, swaps and gathering entries. The functions share no state and
 * work only on what the caller passes; those with an out parameter append to it without clearing
 * it. fresh_head records the identities of the registry's models, and restore_models builds
 * registry entries again and matches them against such lists.
 */
#include "brain/head.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "brain/json_text.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain {

void progress_to_json(TextOut& o, const Progress& p) { form::write_text(o, p); }
void head_to_json(TextOut& o, const Head& h) { form::write_text(o, h); }
void coverage_to_json(TextOut& o, const Coverage& c) { form::write_text(o, c); }

Head fresh_head(std::span<const RegistryEntry> board, std::span<const RegistryEntry> side) {
  Head h;
  for (const RegistryEntry& e : board) h.models.push_back(identity_of(*e.make()));
  for (const RegistryEntry& e : side) h.learners.push_back(identity_of(*e.make()));
  return h;
}

std::vector<std::unique_ptr<BrainModel>> restore_models(std::span<const RegistryEntry> entries,
                                                        const std::vector<std::string>& models,
                                                        const std::vector<std::string>& learners,
                                                        const std::map<std::string, nlohmann::json>& saved) {
  std::vector<std::unique_ptr<BrainModel>> out;
  for (const RegistryEntry& e : entries) {
    std::unique_ptr<BrainModel> m = e.make();
    const std::string id = identity_of(*m);
    const bool listed = std::find(models.begin(), models.end(), id) != models.end() ||
                        std::find(learners.begin(), learners.end(), id) != learners.end();
    if (!listed) continue;
    // States are looked up by bare name while the lists hold identities, so the listed test has to
    // come first: it keeps a state from loading into a model whose identity is in neither list.
    auto it = saved.find(std::string(m->name()));
    if (it == saved.end()) continue;
    if (m->load_state(it->second)) out.push_back(std::move(m));
  }
  return out;
}

bool identity_not_installed(const std::set<std::string>& installed, const std::map<std::string, uint64_t>& semvers,
                            std::string_view name) {
  auto it = semvers.find(std::string(name));
  const uint64_t v = it == semvers.end() ? 0 : it->second;
  return !installed.contains(model_identity(name, v));
}

bool swap_matches(const SwapKey& key, const Swap& swap) { return swap.question == key.question && swap.repo == key.repo; }

bool fact_after_mark(const core::Fact& f, const Mark& m) {
  // With a mark at time 100 and id b, a fact at 100 with id b is not after it and one with id c
  // is, so the marked fact itself is not taken again.
  const uint64_t t = core::fact_known_time(f);
  return t > m.at || (t == m.at && f.id > m.id);
}

void keep_facts_after(std::vector<core::Fact>& facts, const std::optional<Mark>& mark) {
  if (!mark) return;
  std::erase_if(facts, [&](const core::Fact& f) { return !fact_after_mark(f, *mark); });
}

void repos_with_champion(std::vector<std::string>& out, const std::map<std::string, Scope>& repos) {
  for (const auto& [repo, scope] : repos)
    if (scope.champion) out.push_back(repo);
}

void stale_gathering_keys(std::vector<std::string>& out, const std::map<std::string, Gathered>& gathering,
                          uint64_t now) {
  // The day is added to last because now - last would wrap for an entry dated after now. With last
  // 1000 the key is kept at 87400 and listed at 87401.
  for (const auto& [key, g] : gathering)
    if (g.last + 86400 < now) out.push_back(key);
}

void push_path_indicators(std::vector<uint16_t>& out, uint16_t base, const std::optional<Touch>& touch) {
  if (!touch) return;
  for (uint16_t c : touch->on) out.push_back(static_cast<uint16_t>(base + c));
}

}  // namespace halvorix::brain
