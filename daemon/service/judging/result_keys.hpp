#pragma once
// The key a check's result is stored and reused under: the check's own
// inputs (name, command, key inputs, the environment it is given) and, unless
// the check is `independent` of it, the environment of the backend it runs
// on, measured at most once per commit within a judgement. Every measured
// environment leaves a durable anchor, "env/anchors/<id>.txt"; while a
// backend measures the same as its anchor, a green result stored under the
// older environment-free key moves to the new key.
//
// The judgement owns the EnvCache (its own thread only) and gives the
// measurement, the fingerprint items of a commit and its phase callback.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/check.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct EnvEntry {
  std::string text;        // the measured environment
  bool unchanged = false;  // its anchor held exactly this text already
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};
// By commit.
using EnvCache = std::map<std::string, EnvEntry>;

struct ResultKey {
  std::string key;
  std::string inputs;  // the environment-free key
  std::string env;     // "independent" for an independent check
  // The key a stored result was moved from to this one, when it was.
  std::optional<std::string> rekeyed;
  friend bool operator==(const ResultKey&, const ResultKey&) = default;
};

inline constexpr std::string_view kIndependentEnv = "independent";

struct ResultKeyContext {
  explicit ResultKeyContext(seam::TenantStore s) : store(std::move(s)) {}
  seam::TenantStore store;
  std::string backend;  // the backend's name
  EnvCache* cache = nullptr;
  // The fingerprint items of a commit (the toolchain files as they stand in
  // its tree), as one text.
  std::function<Result<std::string>(std::string_view commit)> fingerprint_items;
  // The backend's environment measured with those items.
  std::function<Result<std::string>(std::string_view items)> measure_environment;
  std::function<void(std::string_view phase)> phase;
  // The configuration the judgement runs under: a green result under the
  // environment-free key moves only when it was stored with no environment
  // and under this configuration.
  std::string config;
};

// The lowercase hex SHA-256 over the check's name, command, key inputs and
// environment pairs (inputs and pairs sorted first).
std::string inputs_key(std::string_view name, std::string_view command, std::vector<std::string> key_inputs,
                       std::vector<std::pair<std::string, std::string>> env_pairs);
// The hex SHA-256 of "env", NUL, the inputs key, NUL, the environment text.
std::string env_result_key(std::string_view inputs, std::string_view env);
std::string env_anchor_key(std::string_view backend, std::string_view items);

Result<ResultKey> result_key_on_backend(const ResultKeyContext& ctx, std::string_view check_name,
                                        const config::Check& check, std::string_view command,
                                        const std::vector<std::string>& key_input_args, std::string_view commit,
                                        const std::vector<std::pair<std::string, std::string>>& env_pairs);

}  // namespace halvorix::daemon
