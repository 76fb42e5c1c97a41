/*
 * Builds two fixed tables that pair a model's name with a function returning a new instance of it.
 * The board table is a plain constant list, while the side table comes from passing the full list
 * of eight through a filter on first use. Both live in function-local statics, so the spans handed
 * out stay valid until program exit.
 */
#include "brain/registry.hpp"

#include <array>
#include <vector>

#include "brain/baseline.hpp"
#include "brain/bayes.hpp"
#include "brain/clim.hpp"
#include "brain/failtext.hpp"
#include "brain/gbm.hpp"
#include "brain/list_filters.hpp"
#include "brain/minute.hpp"
#include "brain/pers.hpp"
#include "brain/sizing.hpp"

namespace halvorix::brain {

namespace detail_registry {

// One instantiation per model type gives a plain function pointer, which a table entry can store
// without capturing anything.
template <class M>
std::unique_ptr<BrainModel> make() {
  return std::make_unique<M>();
}

}  // namespace detail_registry

std::span<const RegistryEntry> board_models() {
  static const std::array<RegistryEntry, 6> entries{{
      {BaselineModel::kName, &detail_registry::make<BaselineModel>},
      {BayesModel::kName, &detail_registry::make<BayesModel>},
      {GbmModel::kName, &detail_registry::make<GbmModel>},
      {MinuteModel::kName, &detail_registry::make<MinuteModel>},
      {ClimModel::kName, &detail_registry::make<ClimModel>},
      {PersModel::kName, &detail_registry::make<PersModel>},
  }};
  return entries;
}

std::span<const RegistryEntry> side_models() {
  // Of all eight models, those the host reaches beside the board.
  static const std::vector<RegistryEntry> entries = [] {
    using Make = std::unique_ptr<BrainModel> (*)();
    std::vector<std::pair<std::string_view, Make>> all{
        {BaselineModel::kName, &detail_registry::make<BaselineModel>},
        {BayesModel::kName, &detail_registry::make<BayesModel>},
        {ClimModel::kName, &detail_registry::make<ClimModel>},
        {GbmModel::kName, &detail_registry::make<GbmModel>},
        {MinuteModel::kName, &detail_registry::make<MinuteModel>},
        {FailTextModel::kName, &detail_registry::make<FailTextModel>},
        {PersModel::kName, &detail_registry::make<PersModel>},
        {SizingModel::kName, &detail_registry::make<SizingModel>},
    };
    std::vector<RegistryEntry> kept;
    // The filter alone decides which builders remain and in what order. It runs once, inside the
    // static's initialiser, so later calls return the same list.
    for (const auto& [name, make] : kept_model_builders(std::move(all))) kept.push_back({name, make});
    return kept;
  }();
  return entries;
}

}  // namespace halvorix::brain
