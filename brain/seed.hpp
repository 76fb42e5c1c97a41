#pragma once
// Every seed and every random draw of the brain: FNV-1a 64 over a text's
// bytes, the splitmix64 generator and its finaliser, and the draws made
// from it (uniform, standard normal by Box-Muller, Gamma by Marsaglia and
// Tsang). The same decision asked of the same model version always draws
// the same numbers.

#include <cstdint>
#include <string>
#include <string_view>

namespace halvorix::brain {

// The seed of a guess and of an estimate: the only randomness a model uses.
using ModelSeed = uint64_t;

inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
inline constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// FNV-1a 64 of the bytes; the offset basis for no bytes.
uint64_t fnv1a64(std::string_view bytes);
// The splitmix64 finaliser.
uint64_t splitmix_mix(uint64_t z);

// A Gamma draw's constants for one shape, made once for many draws of it:
// the same arithmetic as a draw that makes them itself, so the same values.
struct GammaShape {
  double shape = 1;
  double d = 0;      // of shape, or of shape + 1 below 1
  double c = 0;      // 1 / sqrt(9 d)
  double inv = 0;    // 1 / shape, below 1
  bool small = false;  // below 1
};
GammaShape gamma_shape(double shape);

// A splitmix64 stream: each draw adds the golden constant to the state and
// mixes the new state.
class SplitMix {
 public:
  explicit SplitMix(uint64_t state) : state_(state) {}
  uint64_t next();
  // A uniform number in (0, 1): ((z >> 11) + 0.5) * 2^-53.
  double uniform();
  // A standard normal from two uniforms: radius from the first, angle from
  // the second.
  double normal();
  // A Gamma(shape, 1) draw; below shape 1, U^(1/shape) * gamma(shape + 1),
  // the uniform drawn first.
  double gamma(double shape);
  // The same draw with the shape's constants made beforehand.
  double gamma(const GammaShape& g);
  uint64_t state() const { return state_; }

 private:
  uint64_t state_;
};

// The seed a model gets for a decision key: fnv(key) ^ fnv(name) ^ semver,
// plus the golden constant, finalised, xor the golden constant.
ModelSeed model_seed(std::string_view key, std::string_view name, uint64_t semver);
// The key text of an estimate: "estimate", NUL, scope, NUL, repo, NUL, check.
std::string estimate_key(std::string_view scope, std::string_view repo, std::string_view check);
// The seed of a model's fit: the same mixing without the final xor.
uint64_t fit_seed(std::string_view key, std::string_view name, uint64_t semver);
// A model's identity for installation: "{name}@{semver}".
std::string model_identity(std::string_view name, uint64_t semver);

}  // namespace halvorix::brain
