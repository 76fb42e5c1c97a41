#include "brain/state.hpp"

#include <nlohmann/json.hpp>

#include "brain/board_text.hpp"

namespace halvorix::brain {

namespace detail_state {

std::vector<std::string> registry_identities(std::span<const RegistryEntry> entries) {
  std::vector<std::string> out;
  for (const RegistryEntry& e : entries) out.push_back(identity_of(*e.make()));
  return out;
}

}  // namespace detail_state

BrainState fresh_brain_state(std::span<const RegistryEntry> answering, std::span<const RegistryEntry> learners) {
  BrainState s;
  for (const RegistryEntry& e : answering) s.models.push_back(e.make());
  for (const RegistryEntry& e : learners) s.learners.push_back(e.make());
  s.head.models = model_identities(s.models);
  s.head.learners = model_identities(s.learners);
  return s;
}

std::optional<Restored> restore_brain_state(std::span<const RegistryEntry> answering,
                                            std::span<const RegistryEntry> learners, std::string_view text) {
  Result<Kept> kept = read_kept_text(text);
  if (!kept) return std::nullopt;
  Restored r;
  BrainState& s = r.state;
  s.models = restore_models(answering, kept->head.models, kept->head.learners, kept->models);
  s.learners = restore_models(learners, kept->head.models, kept->head.learners, kept->models);
  const std::vector<std::string> models = model_identities(s.models);
  const std::vector<std::string> kept_learners = model_identities(s.learners);
  r.current = models == detail_state::registry_identities(answering) &&
              kept_learners == detail_state::registry_identities(learners) && kept->head.models == models;
  s.head.learned = std::move(kept->head.learned);
  s.head.progress = kept->head.progress;
  s.head.models = models;
  s.head.learners = kept_learners;
  s.board = std::move(kept->board);
  return r;
}

std::string brain_state_text(const BrainState& s) {
  std::map<std::string, std::string> saved;
  for (const auto* list : {&s.models, &s.learners})
    for (const auto& m : *list) {
      std::string text;
      if (m->write_state_text(text)) saved.insert_or_assign(std::string(m->name()), std::move(text));
    }
  std::string buf;
  TextOut o(buf);
  write_kept_text(o, s.head, s.board, saved);
  return buf;
}

BrainModel* find_model(BrainState& s, std::string_view name) {
  for (auto* list : {&s.models, &s.learners})
    for (auto& m : *list)
      if (m->name() == name) return m.get();
  return nullptr;
}

std::vector<std::pair<std::string, uint64_t>> model_identities(const BrainState& s) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& m : s.models) out.emplace_back(std::string(m->name()), m->semver());
  return out;
}

}  // namespace halvorix::brain
