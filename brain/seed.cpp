/*
 * Derives reproducible seeds from text and turns them into random draws. Key and name are hashed,
 * combined with the version and mixed into a seed, and a generator started from a seed feeds the
 * uniform, normal and gamma draws in turn. Each draw advances the same state, so the order and
 * number of draws are part of the result.
 */
#include "brain/seed.hpp"
#include "base/text_hash.hpp"

#include <cmath>

#include <fmt/format.h>

namespace halvorix::brain {

uint64_t fnv1a64(std::string_view bytes) { return base::fnv1a64(bytes); }

uint64_t splitmix_mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  // Both multipliers are odd and the xor-shifts can be undone, so two different inputs never mix
  // to the same output.
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t SplitMix::next() {
  state_ += kGolden;
  return splitmix_mix(state_);
}

// Uses the top 53 bits. The added half keeps the smallest result at 2^-54 instead of 0, so
// normal() can take its logarithm.
double SplitMix::uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

double SplitMix::normal() {
  // Separate statements fix which draw comes first; inside one expression the order could vary.
  const double u1 = uniform();
  const double u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

namespace detail_seed {

// Marsaglia and Tsang's draw for a shape of 1 and more, given d and c.
inline double gamma_at_least_one(SplitMix& rng, double d, double c) {
  // Rejection loop: a refused candidate costs further draws, so the number of generator steps
  // varies. A v of 0 or less must go before its logarithm is taken.
  for (;;) {
    const double z = rng.normal();
    double v = 1.0 + c * z;
    if (v <= 0) continue;
    v = v * v * v;
    const double u = rng.uniform();
    // 1 - 0.0331 z^4 lies below the acceptance bound: most draws are taken
    // without the logarithms.
    const double zz = z * z;
    if (u < 1.0 - 0.0331 * zz * zz) return d * v;
    if (std::log(u) < 0.5 * zz + d - d * v + d * std::log(v)) return d * v;
  }
}

}  // namespace detail_seed

GammaShape gamma_shape(double shape) {
  GammaShape g;
  g.shape = shape;
  g.small = shape < 1;
  // Shape 0.5 is drawn as 1.5, giving d = 7/6 and an exponent inv of 2.
  const double s = g.small ? shape + 1 : shape;
  g.d = s - 1.0 / 3.0;
  g.c = 1.0 / std::sqrt(9.0 * g.d);
  if (g.small) g.inv = 1.0 / shape;
  return g;
}

double SplitMix::gamma(double shape) { return gamma(gamma_shape(shape)); }

double SplitMix::gamma(const GammaShape& g) {
  if (g.small) {
    // The uniform first, then the draw it scales.
    const double u = uniform();
    const double x = g.shape + 1 < 1 ? gamma(gamma_shape(g.shape + 1))
                                     : detail_seed::gamma_at_least_one(*this, g.d, g.c);
    return x * std::pow(u, g.inv);
  }
  return detail_seed::gamma_at_least_one(*this, g.d, g.c);
}

uint64_t fit_seed(std::string_view key, std::string_view name, uint64_t semver) {
  return splitmix_mix((fnv1a64(key) ^ fnv1a64(name) ^ semver) + kGolden);
}

ModelSeed model_seed(std::string_view key, std::string_view name, uint64_t semver) {
  // The xor with a nonzero constant makes this seed differ from the fit seed of the same inputs.
  return fit_seed(key, name, semver) ^ kGolden;
}

std::string estimate_key(std::string_view scope, std::string_view repo, std::string_view check) {
  std::string k = "estimate";
  k.push_back('\0');
  k += scope;
  k.push_back('\0');
  k += repo;
  k.push_back('\0');
  k += check;
  return k;
}

std::string model_identity(std::string_view name, uint64_t semver) { return fmt::format("{}@{}", name, semver); }

}  // namespace halvorix::brain
