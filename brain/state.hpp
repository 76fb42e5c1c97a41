#pragma once
// A tenant's learning state in memory (BrainState: the head, the answering
// models and the learners, the board, the models that panicked and the
// evaluation slice's share) and its three conversions with the state file
// brain/state.json: restore from the text, a fresh start, and the text to
// save. A restore keeps only the models whose saved state was written by
// the same version of the same model, and says whether what it restored is
// complete and current.

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brain/board.hpp"
#include "brain/head.hpp"
#include "brain/model.hpp"
#include "brain/registry.hpp"

namespace halvorix::brain {

inline constexpr double kDefaultSliceShare = 0.02;

struct BrainState {
  Head head;
  std::vector<std::unique_ptr<BrainModel>> models;    // answering, registry order
  std::vector<std::unique_ptr<BrainModel>> learners;  // registry order
  Board board;
  std::set<std::string> broken;  // models that panicked; never saved
  double share = kDefaultSliceShare;
  // The size of the last state text made, the room the next one takes.
  mutable size_t text_bytes = 0;
};

struct Restored {
  BrainState state;
  bool current = false;
};

// Every model and learner new, an empty board, no mark, progress not
// started; the head names the identities of the models just built.
BrainState fresh_brain_state(std::span<const RegistryEntry> answering, std::span<const RegistryEntry> learners);
// None when the text does not read as a Kept record.
std::optional<Restored> restore_brain_state(std::span<const RegistryEntry> answering,
                                            std::span<const RegistryEntry> learners, std::string_view text);
// The compact text of the whole state: head, board, every model's saved
// state under its name.
std::string brain_state_text(const BrainState& s);

// The model of that name among the answering models, then the learners.
BrainModel* find_model(BrainState& s, std::string_view name);
// (name, semver) of each answering model, registry order.
std::vector<std::pair<std::string, uint64_t>> model_identities(const BrainState& s);

}  // namespace halvorix::brain
