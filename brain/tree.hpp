#pragma once
// Regression trees and their boosted ensembles: the learner under the
// gradient-boosted trees model. It knows nothing of checks or facts: its
// input is a list of numeric rows, oldest first, and one target per row.
// Features are binned once per fit (at most 32 cut points each, one-byte
// codes), trees grow by second-order gains over histograms, and the fit
// stops early on a chronological holdout or when its work budget is spent.
//
// A row is a list of floats, its features by position; rows may differ in
// length. A feature beyond a row's end, or one that is not finite, counts as
// the lowest finite float everywhere (cut points, bins, prediction), so it
// always falls to the left of a cut.
//
// Everything here is a pure function of its inputs and the seed; a fit owns
// its working records, so several fits may run at once over the same rows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

// The value a missing or non-finite feature counts as.
inline constexpr double kMissingFeature = std::numeric_limits<double>::lowest();

// The fit's parameters: fixed in the program, never configured.
struct TreeParams {
  uint64_t max_depth = 4;            // a node at this depth is a leaf (root at 0)
  uint64_t rounds = 300;             // most trees an ensemble may have
  double learning_rate = 0.1;        // shrinkage of every leaf value
  double lambda = 1.0;               // L2 penalty, added to every hessian sum
  uint64_t min_leaf = 10;            // fewest rows on each side of a split
  double subsample = 0.8;            // chance a training row joins a round's tree
  double holdout_fraction = 0.2;     // share of the rows held out to stop early
  uint64_t min_holdout = 40;         // a smaller holdout is not used
  uint64_t patience = 20;            // rounds without improvement that stop the fit
  uint64_t work_budget = 50000000;   // most row-feature visits of one fit
};
inline constexpr TreeParams kTreeParams{};

enum class Loss : uint8_t {
  Squared = 0,   // squared error: the ensemble predicts a number
  Logistic = 1,  // log loss: the ensemble predicts a log-odds
};

struct Node {
  std::optional<uint16_t> feature;  // the feature a split tests; none on a leaf
  double cut = 0;                   // a row at most this goes left
  uint32_t left = 0;                // positions in the tree's nodes
  uint32_t right = 0;
  double value = 0;                 // a leaf's output, learning rate applied
  friend bool operator==(const Node&, const Node&) = default;
};

// Nodes in pre-order: a split, its whole left subtree, its whole right one.
struct Tree {
  std::vector<Node> nodes;
  friend bool operator==(const Tree&, const Tree&) = default;
};

struct Ensemble {
  Loss loss = Loss::Squared;
  double base = 0;                     // every row's starting prediction
  std::vector<Tree> trees;             // in the order they were grown
  Usize rows;                          // rows the fit was given, holdout included
  std::optional<double> holdout_loss;  // best holdout loss; none without a holdout
  friend bool operator==(const Ensemble&, const Ensemble&) = default;
};

// ---- numeric steps of a fit -------------------------------------------------

// A row's value at f: the lowest finite float when f lies beyond the row or
// the value is not finite.
double feature_value(std::span<const double> row, size_t f);

// For each step i of first..last in order, candidates[i * n / 33].
std::vector<double> pick_cut_points(std::span<const double> candidates, size_t n, size_t first, size_t last);
// The 32 picks of steps 1..32.
std::vector<double> tree_cut_points(std::span<const double> candidates, size_t n);
// A feature's cut points over the given rows: their distinct values in the
// float total order without the largest; when more than 32 remain, the
// 32 picks with consecutive equal ones dropped.
std::vector<double> feature_cut_points(std::span<const std::vector<double>> rows, size_t f);
// Per row, the number of cuts strictly below its value at f.
std::vector<uint8_t> bin_feature(std::span<const std::vector<double>> rows, size_t f, std::span<const double> cuts);

// Appends a gradient and a hessian for each index of begin..end: squared,
// prediction - target and 1; logistic, p - target and max(p(1-p), 1e-6).
void loss_gradients(std::span<const double> predictions, std::span<const double> targets, size_t begin, size_t end,
                    bool logistic, std::vector<double>& gradients, std::vector<double>& hessians);

// The indexes of begin..end that a splitmix64 draw from `state` keeps
// (rate greater than the uniform), ascending. One draw per index, kept or
// not; the state advances in place.
std::vector<size_t> sample_rows(uint64_t& state, size_t begin, size_t end, double rate);

// Per row, the log loss of the chance sum(weight[j] * row[j]) (0.5 when not
// finite, clamped to 0.01..0.99) for an event that happened (or did not)
// for every row.
std::vector<double> holdout_log_losses(std::span<const double> weights, std::span<const std::vector<double>> rows,
                                       bool happened);

// ---- growth, loss, prediction, fit ------------------------------------------

// What one tree's growth works with: the tree's nodes so far, the training
// rows' bin codes and gradients, and the work counter it adds to.
struct TreeBuilder {
  const TreeParams& params;
  const std::vector<std::vector<double>>& cuts;   // per feature
  const std::vector<std::vector<uint8_t>>& bins;  // per feature, per training row
  const std::vector<double>& gradients;           // per training row
  const std::vector<double>& hessians;
  std::vector<Node> nodes;
  uint64_t work = 0;
};

// Grows the node of these training rows at this depth, with its subtrees;
// the index of the node it pushed.
uint32_t grow_node(TreeBuilder& b, const std::vector<size_t>& rows, uint64_t depth);

// The mean loss of the holdout's predictions against targets[first + i].
double ensemble_loss(std::span<const double> predictions, std::span<const double> targets, size_t first, Loss loss);

// A tree's output for a row; 0 when its indexes are damaged (out of range,
// or a walk longer than the tree).
double predict_tree(const Tree& tree, std::span<const double> row);
// base plus every tree's output: a number, or for Logistic a chance.
double predict_ensemble(const Ensemble& e, std::span<const double> row);

// The rounds a fit may boost: at most `rounds`, and no more than the work
// budget allows at F x (training rows) x max_depth visits a round (at least 1).
uint64_t boosting_rounds(size_t features, size_t training_rows, const TreeParams& params);

// The ensemble fitted to the first min(rows, targets) of each, oldest first;
// none with fewer than 2.
std::optional<Ensemble> fit_ensemble(std::span<const std::vector<double>> rows, std::span<const double> targets,
                                     Loss loss, const TreeParams& params, uint64_t seed);

// ---- records -----------------------------------------------------------------

nlohmann::json ensemble_to_json(const Ensemble& e);
Result<Ensemble> read_ensemble(nlohmann::json v);
Result<Tree> read_tree(nlohmann::json v);
Result<Node> read_node(nlohmann::json v);
Result<Loss> read_loss(nlohmann::json v);

}  // namespace halvorix::brain

template <>
struct halvorix::base::Words<halvorix::brain::Loss> {
  using L = halvorix::brain::Loss;
  static constexpr std::string_view name = "Loss";
  static constexpr std::array<std::pair<L, std::string_view>, 2> words{
      {{L::Squared, "Squared"}, {L::Logistic, "Logistic"}}};
};

HX_BRAIN_SHAPE(Node, "Node", key("feature", &R::feature, halvorix::base::omit_empty), key("cut", &R::cut),
               key("left", &R::left), key("right", &R::right), key("value", &R::value));
HX_BRAIN_SHAPE(Tree, "Tree", key("nodes", &R::nodes, must));
HX_BRAIN_SHAPE(Ensemble, "Ensemble", key("loss", &R::loss, must), key("base", &R::base, must),
               key("trees", &R::trees, must), key("rows", &R::rows, must), key("holdout_loss", &R::holdout_loss));
