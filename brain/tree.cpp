/*
 * Fits boosted regression trees for squared or logistic loss and predicts from them. fit_ensemble
 * turns each feature into cut points and small bin codes once, then adds one tree a round:
 * gradients from the current scores, a random sample of rows, a tree grown on histograms of the
 * codes, and the tree's leaf values added back to the scores. Rows held out at the end of the
 * input decide how many trees are kept. Training walks trees by codes while predict_tree walks
 * them by raw values, so both must send a value equal to a cut to the left, and both read values
 * through feature_value.
 */
#include "brain/tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "brain/laws.hpp"
#include "brain/record_form.hpp"
#include "brain/seed.hpp"

namespace halvorix::brain {

namespace detail_tree {

constexpr size_t kMaxCuts = 32;
constexpr size_t kFeatureLimit = size_t{1} << 16;
// A split must gain more than this, so a node whose best candidate improves nothing beyond
// rounding becomes a leaf.
constexpr double kMinGain = 1e-12;
// Floor for p * (1 - p), which sinks towards 0 as a score grows large either way; without it a
// node's hessian sum could vanish as a divisor.
constexpr double kMinHessian = 0.000001;
// Keeps both logarithms in ensemble_loss finite when the logistic rounds to exactly 0 or 1.
constexpr double kChanceFloor = 0.000000001;

double logistic(double s) { return 1.0 / (1.0 + std::exp(-s)); }

// Unlike ==, this tells -0.0 from +0.0, which the total order also treats as two distinct values.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace detail_tree

// A row too short to hold f, a NaN and an infinity all read as the same missing marker. Cutting,
// binning and prediction all go through here, so a missing value takes the same branch in training
// and afterwards.
double feature_value(std::span<const double> row, size_t f) {
  if (f >= row.size() || !std::isfinite(row[f])) return kMissingFeature;
  return row[f];
}

// Takes evenly spaced entries, with last included. For n = 100 and i from 1 to 32 the indexes are
// 3, 6, 9 and so on up to 96. The divisor is one more than kMaxCuts, so i never reaches it and the
// index stays below n; the two numbers must change together.
std::vector<double> pick_cut_points(std::span<const double> candidates, size_t n, size_t first, size_t last) {
  std::vector<double> out;
  for (size_t i = first; i <= last; ++i) out.push_back(candidates[i * n / 33]);
  return out;
}

std::vector<double> tree_cut_points(std::span<const double> candidates, size_t n) {
  return pick_cut_points(candidates, n, 1, detail_tree::kMaxCuts);
}

namespace detail_tree {

// A key whose unsigned order is the float total order.
uint64_t order_key(double v) {
  // Negative numbers have all bits flipped, so larger magnitudes sort lower; the others only get
  // the top bit set, which puts them above every negative. -0.0 lands directly below +0.0.
  const auto b = std::bit_cast<uint64_t>(v);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}
// Undoes order_key: a set top bit marks a number that was not negative, so only that bit is
// cleared; otherwise all bits are flipped back.
double from_order_key(uint64_t k) { return std::bit_cast<double>((k >> 63) != 0 ? k & ~(uint64_t{1} << 63) : ~k); }

// The distinct values of feature f in the float total order. A feature of
// few values (an indicator) is collected without sorting every row.
std::vector<double> distinct_values(std::span<const std::vector<double>> rows, size_t f) {
  // The sorted list may hold this many distinct keys; meeting one more abandons it for a full
  // sort, which bounds the cost of the insertions.
  constexpr size_t kFew = 64;
  std::vector<uint64_t> keys;
  bool few = true;
  for (const auto& row : rows) {
    const uint64_t k = order_key(feature_value(row, f));
    const auto at = std::lower_bound(keys.begin(), keys.end(), k);
    if (at != keys.end() && *at == k) continue;
    if (keys.size() == kFew) {
      few = false;
      break;
    }
    keys.insert(at, k);
  }
  // The partial list is thrown away, since the scan stopped before seeing every row.
  if (!few) {
    keys.clear();
    keys.reserve(rows.size());
    for (const auto& row : rows) keys.push_back(order_key(feature_value(row, f)));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  std::vector<double> out;
  out.reserve(keys.size());
  for (uint64_t k : keys) out.push_back(from_order_key(k));
  return out;
}

}  // namespace detail_tree

// The largest value is dropped because no training row lies above it, so a cut there would
// separate nothing. Values 1, 2 and 5 give the cuts 1 and 2, and a constant feature gives none.
// Beyond 32 candidates the picks are spaced over the distinct values, however many rows share
// each.
std::vector<double> feature_cut_points(std::span<const std::vector<double>> rows, size_t f) {
  std::vector<double> distinct = detail_tree::distinct_values(rows, f);
  if (!distinct.empty()) distinct.pop_back();
  const size_t m = distinct.size();
  if (m <= detail_tree::kMaxCuts) return distinct;
  std::vector<double> picked = tree_cut_points(distinct, m);
  std::vector<double> cuts;
  for (double c : picked)
    if (cuts.empty() || !detail_tree::same_bits(c, cuts.back())) cuts.push_back(c);
  return cuts;
}

// A row's code is the number of cuts below its value, so a value equal to a cut gets that cut's
// own index. With cuts 1 and 2, the values 1, 2 and 5 get codes 0, 1 and 2. The cuts must be
// ascending, and 32 cuts give codes up to 32, well within a byte.
std::vector<uint8_t> bin_feature(std::span<const std::vector<double>> rows, size_t f, std::span<const double> cuts) {
  std::vector<uint8_t> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const double v = feature_value(row, f);
    out.push_back(static_cast<uint8_t>(std::lower_bound(cuts.begin(), cuts.end(), v) - cuts.begin()));
  }
  return out;
}

// Appends to both vectors, so a caller that reuses them must clear them first. The predictions are
// raw scores: under logistic loss a score of 0 with target 1 gives p = 0.5, gradient -0.5 and
// hessian 0.25.
void loss_gradients(std::span<const double> predictions, std::span<const double> targets, size_t begin, size_t end,
                    bool logistic, std::vector<double>& gradients, std::vector<double>& hessians) {
  for (size_t i = begin; i < end; ++i) {
    if (logistic) {
      const double p = detail_tree::logistic(predictions[i]);
      gradients.push_back(p - targets[i]);
      hessians.push_back(std::max(p * (1 - p), detail_tree::kMinHessian));
    } else {
      gradients.push_back(predictions[i] - targets[i]);
      hessians.push_back(1.0);
    }
  }
}

// One number is drawn for each row whether or not it is kept, and the advanced state is handed
// back so the next call continues the sequence. The kept rows stay in ascending order, and there
// may be none of them.
std::vector<size_t> sample_rows(uint64_t& state, size_t begin, size_t end, double rate) {
  std::vector<size_t> kept;
  SplitMix rng(state);
  for (size_t i = begin; i < end; ++i)
    if (rate > rng.uniform()) kept.push_back(i);
  state = rng.state();
  return kept;
}

// The weighted sum of a row is read directly as a chance, over as many terms as both weights and
// row have. Clamping to 0.01 and 0.99 bounds a single loss at -ln 0.01, about 4.6.
std::vector<double> holdout_log_losses(std::span<const double> weights, std::span<const std::vector<double>> rows,
                                       bool happened) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    double p = -0.0;
    const size_t n = std::min(weights.size(), row.size());
    for (size_t j = 0; j < n; ++j) p += weights[j] * row[j];
    // This has to come before the clamp, which would let a NaN through and turn an infinity into
    // near certainty. A chance of one half costs about 0.693 either way.
    if (!std::isfinite(p)) p = 0.5;
    p = std::clamp(p, 0.01, 0.99);
    out.push_back(happened ? -std::log(p) : -std::log(1 - p));
  }
  return out;
}

namespace detail_tree {

// Two lanes of a node's sums: the features of one cut are summed two at a
// time, each lane its own feature.
typedef double Lanes __attribute__((vector_size(16)));
// A lane holds either all ones, which is -1 as an integer, or 0. The same mask can therefore
// select a double's bits with & and count rows by subtraction.
typedef int64_t LaneMask __attribute__((vector_size(16)));

// The training rows' codes row by row, over the features that have cuts
// (ascending), so one pass over a node's rows fills every feature's
// histogram; each bin still sums its rows in the node's order. A feature of
// one cut (an indicator) is kept apart as a lane mask: its two bins are
// summed without a lookup, the other bin of each row adding +0, which leaves
// a sum that starts at +0 as it is.
struct Packed {
  std::vector<size_t> features;   // with cuts, ascending
  std::vector<uint32_t> offsets;  // per packed feature, its first slot
  size_t slots = 0;
  std::vector<uint8_t> codes;     // codes[row * features.size() + i]
  std::vector<uint32_t> multi;    // packed features of two cuts or more
  std::vector<uint8_t> multi_codes;  // multi_codes[row * multi.size() + m]
  std::vector<uint32_t> pairs;    // packed features of one cut
  size_t rows = 0;
  size_t pair_lanes = 0;          // LaneMasks a row: pairs.size() / 4 rounded up, times 2
  std::vector<LaneMask> pair_masks;  // [j * rows + row]: all ones where the code is 1
};

// Features without cuts are left out, and the others get one slot more than they have cuts. Cut
// counts of 3, 0 and 1 give features 0 and 2, offsets 0 and 4, and 6 slots. Only the cuts and bins
// of the builder are read, so the result serves any gradients.
Packed pack(const TreeBuilder& b) {
  Packed pk;
  for (size_t f = 0; f < b.cuts.size(); ++f) {
    if (b.cuts[f].empty()) continue;
    (b.cuts[f].size() == 1 ? pk.pairs : pk.multi).push_back(static_cast<uint32_t>(pk.features.size()));
    pk.features.push_back(f);
    pk.offsets.push_back(static_cast<uint32_t>(pk.slots));
    pk.slots += b.cuts[f].size() + 1;
  }
  const size_t w = pk.features.size();
  size_t n = 0;
  for (size_t f : pk.features) n = std::max(n, b.bins[f].size());
  pk.codes.assign(n * w, 0);
  for (size_t i = 0; i < w; ++i) {
    const auto& col = b.bins[pk.features[i]];
    for (size_t r = 0; r < col.size(); ++r) pk.codes[r * w + i] = col[r];
  }
  const size_t wm = pk.multi.size();
  pk.multi_codes.assign(n * wm, 0);
  for (size_t m = 0; m < wm; ++m) {
    const auto& col = b.bins[pk.features[pk.multi[m]]];
    for (size_t r = 0; r < col.size(); ++r) pk.multi_codes[r * wm + m] = col[r];
  }
  pk.rows = n;
  // Two lanes to a mask, rounded up to an even number of masks because grow handles them two at a
  // time: 5 pairs take 4 masks. The unused lanes stay 0.
  pk.pair_lanes = (pk.pairs.size() + 3) / 4 * 2;
  pk.pair_masks.assign(n * pk.pair_lanes, LaneMask{0, 0});
  for (size_t j = 0; j < pk.pairs.size(); ++j) {
    const auto& col = b.bins[pk.features[pk.pairs[j]]];
    // Masks are stored by lane pair and then by row, so grow's pass over one pair reads a single
    // block. Pair 3 of row r is lane 1 of mask n + r.
    for (size_t r = 0; r < col.size(); ++r) pk.pair_masks[j / 2 * n + r][j % 2] = col[r] != 0 ? -1 : 0;
  }
  return pk;
}

// Gradient sum, hessian sum and row count of a node's rows that share one code of one feature.
struct Bin {
  double g = 0;
  double h = 0;
  size_t n = 0;
};

// Appends the subtree for these rows to b.nodes, parent before children, and returns its root's
// index. hist is scratch space shared by the whole recursion: each child that searches for a split
// overwrites it, so nothing may be read from it after the first recursive call.
uint32_t grow(TreeBuilder& b, const Packed& pk, std::vector<Bin>& hist, const std::vector<size_t>& rows,
              uint64_t depth) {
  const TreeParams& p = b.params;
  double G = 0, H = 0;
  for (size_t r : rows) {
    G += b.gradients[r];
    H += b.hessians[r];
  }
  const size_t n = rows.size();
  const size_t w = pk.features.size();

  std::optional<size_t> best_f;
  size_t best_k = 0;
  double best_gain = 0;
  // With fewer than twice min_leaf rows no split could leave enough on both sides, so the
  // histograms are not built at all.
  if (depth < p.max_depth && n >= 2 * p.min_leaf && w > 0) {
    const double parent = G * G / (H + p.lambda);
    hist.assign(pk.slots, Bin{});
    Bin* const bins = hist.data();
    const uint32_t* const offsets = pk.offsets.data();
    const size_t wm = pk.multi.size();
    if (wm > 0) {
      const uint32_t* const multi = pk.multi.data();
      for (size_t r : rows) {
        const uint8_t* codes = pk.multi_codes.data() + r * wm;
        const double g = b.gradients[r], h = b.hessians[r];
        for (size_t m = 0; m < wm; ++m) {
          Bin& bin = bins[offsets[multi[m]] + codes[m]];
          bin.g += g;
          bin.h += h;
          ++bin.n;
        }
      }
    }
    if (const size_t lanes = pk.pair_lanes; lanes > 0) {
      // Per lane: the sums of the rows coded 0 and of those coded 1, and how
      // many are coded 1; two masks of lanes at a time over the node's rows.
      std::vector<double> gs(n), hs(n);
      for (size_t k = 0; k < n; ++k) {
        gs[k] = b.gradients[rows[k]];
        hs[k] = b.hessians[rows[k]];
      }
      std::vector<Lanes> g0(lanes), g1(lanes), h0(lanes), h1(lanes);
      std::vector<LaneMask> n1(lanes);
      for (size_t j = 0; j < lanes; j += 2) {
        const LaneMask* const ca = pk.pair_masks.data() + j * pk.rows;
        const LaneMask* const cb = ca + pk.rows;
        Lanes ag0{0, 0}, ag1{0, 0}, ah0{0, 0}, ah1{0, 0}, bg0{0, 0}, bg1{0, 0}, bh0{0, 0}, bh1{0, 0};
        LaneMask an1{0, 0}, bn1{0, 0};
        for (size_t k = 0; k < n; ++k) {
          const size_t r = rows[k];
          // The doubles are handled as raw bits so that & with a mask leaves either the exact
          // number or +0.0, with no branch on the row's code.
          const LaneMask gb = reinterpret_cast<LaneMask>(Lanes{gs[k], gs[k]});
          const LaneMask hb = reinterpret_cast<LaneMask>(Lanes{hs[k], hs[k]});
          const LaneMask ma = ca[r], mb = cb[r];
          ag1 += reinterpret_cast<Lanes>(gb & ma);
          ag0 += reinterpret_cast<Lanes>(gb & ~ma);
          ah1 += reinterpret_cast<Lanes>(hb & ma);
          ah0 += reinterpret_cast<Lanes>(hb & ~ma);
          // Subtracting a mask of -1 adds one to the lane's count.
          an1 -= ma;
          bg1 += reinterpret_cast<Lanes>(gb & mb);
          bg0 += reinterpret_cast<Lanes>(gb & ~mb);
          bh1 += reinterpret_cast<Lanes>(hb & mb);
          bh0 += reinterpret_cast<Lanes>(hb & ~mb);
          bn1 -= mb;
        }
        g0[j] = ag0, g1[j] = ag1, h0[j] = ah0, h1[j] = ah1, n1[j] = an1;
        g0[j + 1] = bg0, g1[j + 1] = bg1, h0[j + 1] = bh0, h1[j + 1] = bh1, n1[j + 1] = bn1;
      }
      for (size_t j = 0; j < pk.pairs.size(); ++j) {
        Bin* const pair = bins + offsets[pk.pairs[j]];
        // Only the rows coded 1 were counted; the rest of the node's n rows belong to the other
        // bin.
        const auto ones = static_cast<size_t>(n1[j / 2][j % 2]);
        pair[0] = Bin{g0[j / 2][j % 2], h0[j / 2][j % 2], n - ones};
        pair[1] = Bin{g1[j / 2][j % 2], h1[j / 2][j % 2], ones};
      }
    }
    for (size_t i = 0; i < w; ++i) {
      const size_t f = pk.features[i];
      const size_t c = b.cuts[f].size();
      const Bin* hf = bins + offsets[i];
      // Work is counted as rows times features searched; fit_ensemble adds it up against the work
      // budget.
      b.work += n;
      double GL = 0, HL = 0;
      size_t NL = 0;
      // The left side grows by one bin per cut, and the right side is the node's total minus it.
      // The last bin is never added, as it lies right of every cut.
      for (size_t k = 0; k < c; ++k) {
        GL += hf[k].g;
        HL += hf[k].h;
        NL += hf[k].n;
        if (NL < p.min_leaf || n - NL < p.min_leaf) continue;
        const double GR = G - GL, HR = H - HL;
        // The gain is the two sides' scores less the parent's. With lambda 1, gradient sums -4 and
        // 4 and hessian sums 4 and 4, it is 16/5 + 16/5 - 0 = 6.4.
        const double gain = GL * GL / (HL + p.lambda) + GR * GR / (HR + p.lambda) - parent;
        if (!std::isfinite(gain) || gain <= detail_tree::kMinGain) continue;
        // The comparison is strict, so among equal gains the lowest feature and then its lowest
        // cut wins, which keeps the tree reproducible.
        if (!best_f || gain > best_gain) {
          best_f = f;
          best_k = k;
          best_gain = gain;
        }
      }
    }
  }

  const auto at = static_cast<uint32_t>(b.nodes.size());
  if (!best_f) {
    // A leaf moves the score against the gradient, scaled by the learning rate: G = -4, H = 4,
    // lambda 1 and rate 0.1 give 0.4 / 5 = 0.08.
    Node leaf;
    // Adding +0 keeps a leaf of no gradient at 0 rather than -0.
    leaf.value = -(p.learning_rate * G) / (H + p.lambda) + 0.0;
    b.nodes.push_back(leaf);
    return at;
  }
  Node split;
  // The narrowing loses nothing for trees grown by fit_ensemble, which gives features past the
  // 16-bit limit no cuts.
  split.feature = static_cast<uint16_t>(*best_f);
  split.cut = b.cuts[*best_f][best_k];
  // The node is pushed before its children to claim its index. The children are filled in by index
  // later, since the recursion may reallocate the vector and leave a reference dangling.
  b.nodes.push_back(split);
  std::vector<size_t> left, right;
  left.reserve(n);
  right.reserve(n);
  const auto& codes = b.bins[*best_f];
  // Rows keep their relative order on both sides, so the floating-point sums below are added in a
  // fixed order.
  for (size_t r : rows) (codes[r] <= best_k ? left : right).push_back(r);
  const uint32_t l = grow(b, pk, hist, left, depth + 1);
  const uint32_t rt = grow(b, pk, hist, right, depth + 1);
  b.nodes[at].left = l;
  b.nodes[at].right = rt;
  return at;
}

// A grown tree walked on packed codes rather than on the rows' floats. A
// row's code for a feature is the number of its cuts below the value, so the
// row goes right of cut k exactly when its code is above k: the leaf
// predict_tree reaches from the floats.
struct CodedNode {
  int32_t slot = -1;  // the feature's place in a packed row; -1 on a leaf
  uint8_t k = 0;      // the cut's index among the feature's cuts
  uint32_t left = 0;
  uint32_t right = 0;
  double value = 0;
};

// Translates a tree node for node, so child indexes carry over unchanged. It needs the same cuts
// the tree was grown with, because the stored cut value is looked up among them by its bits to
// recover its index.
std::vector<CodedNode> coded_tree(const Tree& tree, const std::vector<std::vector<double>>& cuts,
                                  const std::vector<int32_t>& slot_of) {
  std::vector<CodedNode> out(tree.nodes.size());
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const Node& node = tree.nodes[i];
    CodedNode& c = out[i];
    c.value = node.value;
    if (!node.feature) continue;
    const auto& fc = cuts[*node.feature];
    c.slot = slot_of[*node.feature];
    while (c.k + 1u < fc.size() && !same_bits(fc[c.k], node.cut)) ++c.k;
    c.left = node.left;
    c.right = node.right;
  }
  return out;
}

// There is no bounds or loop check here, unlike predict_tree: it relies on a tree fresh from grow,
// whose children always come after their parent, and on codes laid out in the packed feature
// order.
double predict_coded(const std::vector<CodedNode>& nodes, const uint8_t* codes) {
  uint32_t at = 0;
  while (nodes[at].slot >= 0) at = codes[nodes[at].slot] > nodes[at].k ? nodes[at].right : nodes[at].left;
  return nodes[at].value;
}

}  // namespace detail_tree

// Packs the builder's codes on every call; fit_ensemble instead packs once and calls grow itself
// for each round.
uint32_t grow_node(TreeBuilder& b, const std::vector<size_t>& rows, uint64_t depth) {
  const detail_tree::Packed pk = detail_tree::pack(b);
  std::vector<detail_tree::Bin> hist;
  return detail_tree::grow(b, pk, hist, rows, depth);
}

// Mean loss of raw scores, where prediction i belongs to targets[first + i]; the held-out scores
// start at 0 while their targets start after the training rows. No predictions give 0.
double ensemble_loss(std::span<const double> predictions, std::span<const double> targets, size_t first, Loss loss) {
  double sum = 0;
  for (size_t i = 0; i < predictions.size(); ++i) {
    const double s = predictions[i];
    const double y = targets[first + i];
    if (loss == Loss::Squared) {
      sum += (s - y) * (s - y);
    } else {
      const double p = std::clamp(detail_tree::logistic(s), detail_tree::kChanceFloor, 1 - detail_tree::kChanceFloor);
      sum += -(y * std::log(p) + (1 - y) * std::log(1 - p));
    }
  }
  return sum / static_cast<double>(std::max<size_t>(1, predictions.size()));
}

// Tolerates a malformed tree: no nodes, a child index out of range or a cycle gives 0, which adds
// nothing to the ensemble's sum.
double predict_tree(const Tree& tree, std::span<const double> row) {
  const auto& nodes = tree.nodes;
  size_t at = 0, moves = 0;
  for (;;) {
    if (at >= nodes.size()) return 0;
    const Node& node = nodes[at];
    if (!node.feature) return node.value;
    // A walk of more moves than there are nodes has looped.
    if (moves >= nodes.size()) return 0;
    at = feature_value(row, *node.feature) > node.cut ? node.right : node.left;
    ++moves;
  }
}

// Tree outputs are summed as raw scores on top of the base; only the total goes through the
// logistic, so a logistic ensemble returns a chance.
double predict_ensemble(const Ensemble& e, std::span<const double> row) {
  double sum = e.base;
  for (const Tree& t : e.trees) sum += predict_tree(t, row);
  return e.loss == Loss::Logistic ? detail_tree::logistic(sum) : sum;
}

// Estimates a round as features times rows times depth and fits as many as the budget allows. With
// 10 features, 1000 rows and depth 4 a round costs 40000, so a budget of 1000000 allows 25, capped
// by p.rounds. The inner floors avoid a division by zero and allow one round on a small budget.
uint64_t boosting_rounds(size_t features, size_t training_rows, const TreeParams& p) {
  const uint64_t per_round = std::max<uint64_t>(1, features * training_rows * std::max<uint64_t>(1, p.max_depth));
  return std::min(p.rounds, std::max<uint64_t>(1, p.work_budget / per_round));
}

// Uses as many examples as there are both rows and targets, and returns nothing for fewer than
// two. The order of the rows matters: the last ones are held out, the earlier ones train. Targets
// are copied and normalised first, to 0 or 1 for logistic loss, and with non-finite values set to
// 0 for squared loss.
std::optional<Ensemble> fit_ensemble(std::span<const std::vector<double>> all_rows, std::span<const double> all_targets,
                                     Loss loss, const TreeParams& p, uint64_t seed) {
  const size_t n = std::min(all_rows.size(), all_targets.size());
  if (n < 2) return std::nullopt;
  const auto rows = all_rows.first(n);
  size_t F = 0;
  for (const auto& r : rows) F = std::max(F, r.size());

  std::vector<double> targets(all_targets.begin(), all_targets.begin() + static_cast<ptrdiff_t>(n));
  for (double& y : targets) {
    if (loss == Loss::Logistic) y = y > 0.5 ? 1.0 : 0.0;
    else if (!std::isfinite(y)) y = 0;
  }

  // For 100 rows and a fraction of 0.25, 25 are held out and 75 train. The cap of n - 1 leaves at
  // least one training row, and a share below min_holdout is dropped entirely, which also turns
  // off early stopping.
  size_t h = std::min(n - 1, static_cast<size_t>(std::floor(p.holdout_fraction * static_cast<double>(n))));
  if (h < p.min_holdout) h = 0;
  const size_t t = n - h;
  const auto train = rows.first(t);
  const auto held = rows.subspan(t);

  Ensemble e;
  e.loss = loss;
  e.rows = n;
  double sum = 0;
  for (size_t i = 0; i < t; ++i) sum += targets[i];
  if (loss == Loss::Squared) {
    e.base = sum / static_cast<double>(t);
  } else {
    // One imagined success and one failure keep the log odds finite when all targets agree: 0 of 8
    // gives q = 0.1 and a base of about -2.2.
    const double q = (sum + 1) / (static_cast<double>(t) + 2);
    e.base = std::log(q / (1 - q));
  }

  std::vector<std::vector<double>> cuts(F);
  std::vector<std::vector<uint8_t>> bins(F);
  // A node names its feature in 16 bits: a position beyond that is never
  // split on, rather than stored as some other feature.
  for (size_t f = 0; f < std::min<size_t>(F, detail_tree::kFeatureLimit); ++f) {
    // The cuts come from the training rows alone, so the held-out values have no influence on
    // where a tree can split.
    cuts[f] = feature_cut_points(train, f);
    bins[f] = bin_feature(train, f, cuts[f]);
  }

  const uint64_t r = boosting_rounds(F, t, p);
  // The codes do not change between rounds: packed once for the fit.
  const detail_tree::Packed packed = [&] {
    const std::vector<double> none;
    return detail_tree::pack(TreeBuilder{p, cuts, bins, none, none, {}, 0});
  }();
  std::vector<detail_tree::Bin> hist;
  const size_t w = packed.features.size();
  std::vector<int32_t> slot_of(F, -1);
  for (size_t i = 0; i < w; ++i) slot_of[packed.features[i]] = static_cast<int32_t>(i);
  // The held-out rows coded by the training cuts, as the training rows are.
  std::vector<uint8_t> held_codes(h * w);
  for (size_t i = 0; i < w; ++i) {
    const size_t f = packed.features[i];
    const auto& fc = cuts[f];
    for (size_t r = 0; r < h; ++r)
      held_codes[r * w + i] =
          static_cast<uint8_t>(std::lower_bound(fc.begin(), fc.end(), feature_value(held[r], f)) - fc.begin());
  }

  // Running raw scores, starting at the base; each round adds only its new tree, so earlier trees
  // are never walked again.
  std::vector<double> train_pred(t, e.base), held_pred(h, e.base);
  uint64_t state = seed ^ kGolden;
  // The base alone sets the mark to beat, so an ensemble may end up with no trees if none of them
  // helps the held-out rows.
  double best = h > 0 ? ensemble_loss(held_pred, targets, t, loss) : 0;
  size_t best_count = 0;
  uint64_t stale = 0;
  uint64_t work = 0;
  std::vector<double> grads, hess;
  for (uint64_t round = 0; round < r; ++round) {
    grads.clear();
    hess.clear();
    loss_gradients(train_pred, targets, 0, t, loss == Loss::Logistic, grads, hess);
    // Only the sampled rows shape the tree, but its output is then added to the scores of all
    // training rows, because the next gradients need them.
    const std::vector<size_t> kept = sample_rows(state, 0, t, p.subsample);
    TreeBuilder b{p, cuts, bins, grads, hess, {}, 0};
    detail_tree::grow(b, packed, hist, kept, 0);
    work += b.work;
    // The nodes are moved out of the builder, so its work count is read first; likewise the coded
    // copy is made before the tree itself is moved into the ensemble.
    Tree tree{std::move(b.nodes)};
    const std::vector<detail_tree::CodedNode> coded = detail_tree::coded_tree(tree, cuts, slot_of);
    for (size_t i = 0; i < t; ++i) train_pred[i] += detail_tree::predict_coded(coded, packed.codes.data() + i * w);
    for (size_t i = 0; i < h; ++i) held_pred[i] += detail_tree::predict_coded(coded, held_codes.data() + i * w);
    e.trees.push_back(std::move(tree));
    if (h > 0) {
      const double L = ensemble_loss(held_pred, targets, t, loss);
      // Improvements within 1e-12 count as none. With a patience of 3, the third round in a row
      // without a better loss ends the fit.
      if (L < best - 1e-12) {
        best = L;
        best_count = e.trees.size();
        stale = 0;
      } else if (++stale >= p.patience) {
        break;
      }
    }
    if (work >= p.work_budget) break;
  }
  // Trees added after the best held-out loss are cut off again. Without held-out rows every tree
  // is kept and no holdout loss is recorded here.
  if (h > 0) {
    e.trees.resize(best_count);
    e.holdout_loss = best;
  }
  return e;
}

nlohmann::json ensemble_to_json(const Ensemble& e) { return form::to_value(e); }
Result<Ensemble> read_ensemble(nlohmann::json v) { return form::read_value<Ensemble>(std::move(v)); }
Result<Tree> read_tree(nlohmann::json v) { return form::read_value<Tree>(std::move(v)); }
Result<Node> read_node(nlohmann::json v) { return form::read_value<Node>(std::move(v)); }
Result<Loss> read_loss(nlohmann::json v) { return form::read_value<Loss>(std::move(v)); }

}  // namespace halvorix::brain
