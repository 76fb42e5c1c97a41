#pragma once
// The models of the brain and how fresh ones are made: the board models,
// which answer questions on the board, and the side models, which the host
// reaches through their own operations. Each constructor gives a model with
// its empty state.

#include <memory>
#include <span>
#include <string_view>

#include "brain/model.hpp"

namespace halvorix::brain {

struct RegistryEntry {
  std::string_view name;
  std::unique_ptr<BrainModel> (*make)();
};

// baseline, bayes, gbm, minute, clim, pers.
std::span<const RegistryEntry> board_models();
// failtext, sizing.
std::span<const RegistryEntry> side_models();

}  // namespace halvorix::brain
