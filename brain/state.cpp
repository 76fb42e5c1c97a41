/*
 * Builds a BrainState from the two registry lists or from saved text, and writes one back as a
 * single JSON object. Both ways in derive the head's identity lists from the models actually held,
 * so the next save describes those. Saving appends straight into one buffer and leaves its final
 * size in the state for the next save's reservation.
 */
#include "brain/state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "brain/board_text.hpp"

namespace halvorix::brain {

namespace detail_state {

std::vector<std::string> registry_identities(std::span<const RegistryEntry> entries) {
  std::vector<std::string> out;
  // Each entry is instantiated just to read its identity; the instance dies at the end of the
  // statement.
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
  // Order counts as well as content: the restored lists must equal what the registries would build
  // now, and the saved head must already have named the same answering models.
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
  // The models' states go straight into the one text, in byte order of
  // their names (of two of one name, the later one's).
  std::vector<const BrainModel*> saved;
  for (const auto* list : {&s.models, &s.learners})
    for (const auto& m : *list) saved.push_back(m.get());
  // Stability keeps an answering model ahead of a learner of the same name, which the skip below
  // relies on to let the learner win.
  std::stable_sort(saved.begin(), saved.end(),
                   [](const BrainModel* a, const BrainModel* b) { return a->name() < b->name(); });
  std::string buf;
  // Leaves a sixteenth for growth: after a 1600-byte text, 1700 bytes are reserved.
  buf.reserve(s.text_bytes + s.text_bytes / 16);
  buf += "{\"head\":";
  {
    TextOut o(buf);
    head_to_json(o, s.head);
  }
  buf += ",\"board\":";
  {
    TextOut o(buf);
    write_board_text(o, s.board);
  }
  buf += ",\"models\":{";
  bool first = true;
  for (size_t i = 0; i < saved.size(); ++i) {
    if (i + 1 < saved.size() && saved[i + 1]->name() == saved[i]->name()) continue;
    const size_t at = buf.size();
    if (!first) buf.push_back(',');
    base::json_write_str(buf, saved[i]->name());
    buf.push_back(':');
    const size_t value_at = buf.size();
    // A model that fails or writes nothing is cut back to before its comma and name. As `first` is
    // untouched, the next model still gets the right separator.
    if (!saved[i]->write_state_text(buf) || buf.size() == value_at) {
      buf.resize(at);
      continue;
    }
    first = false;
  }
  buf += "}}";
  s.text_bytes = buf.size();
  return buf;
}

// The state keeps ownership of the result, which is null when no name matches.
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
