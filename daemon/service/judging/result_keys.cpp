/*
 * Builds the key a result is filed under: a hash of the check's inputs and, for a check that
 * depends on its environment, a second hash over that one and the backend's environment text.
 * result_key_on_backend fills the caller's cache on the first ask for a commit and compares the
 * measurement with the stored anchor. The cached entry keeps the outcome, so later checks on that
 * commit repeat neither step, and it decides whether an older green result may move.
 */
#include "daemon/service/judging/result_keys.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "config/branch_queries.hpp"
#include "daemon/tokens.hpp"
#include "store/series.hpp"
#include "zazo/content_keys.hpp"

namespace halvorix::daemon {

namespace detail_result_keys {

// The parts "ab", "c" become 2:ab and 1:c, each ended by a NUL, while "a", "bc" become 1:a and
// 2:bc.
void add_part(std::string& out, std::string_view part) {
  out += fmt::format("{}:", part.size());
  out += part;
  out.push_back('\0');
}

}  // namespace detail_result_keys

std::string inputs_key(std::string_view name, std::string_view command, std::vector<std::string> key_inputs,
                       std::vector<std::pair<std::string, std::string>> env_pairs) {
  using detail_result_keys::add_part;
  // Sorts the by-value copies, so the order a caller lists them in does not change the key; a
  // duplicate stays in and does.
  std::sort(key_inputs.begin(), key_inputs.end());
  std::sort(env_pairs.begin(), env_pairs.end());
  // Each part carries its length, so no choice of texts makes two lists of
  // parts hash alike.
  std::string bytes = "inputs";
  bytes.push_back('\0');
  add_part(bytes, name);
  add_part(bytes, command);
  // The counts mark where the inputs end and the pairs begin: inputs A and B hash apart from the
  // single pair A=B.
  add_part(bytes, std::to_string(key_inputs.size()));
  for (const std::string& i : key_inputs) add_part(bytes, i);
  add_part(bytes, std::to_string(env_pairs.size()));
  for (const auto& [k, v] : env_pairs) {
    add_part(bytes, k);
    add_part(bytes, v);
  }
  return base::sha256_hex(bytes);
}

std::string env_result_key(std::string_view inputs, std::string_view env) { return zazo::env_content_key(inputs, env); }

std::string env_anchor_key(std::string_view backend, std::string_view items) {
  std::string bytes(backend);
  bytes.push_back('\0');
  bytes += items;
  return fmt::format("env/anchors/{}.txt", base::sha256_hex(bytes));
}

Result<ResultKey> result_key_on_backend(const ResultKeyContext& ctx, std::string_view check_name,
                                        const config::Check& check, std::string_view command,
                                        const std::vector<std::string>& key_input_args, std::string_view commit,
                                        const std::vector<std::pair<std::string, std::string>>& env_pairs) {
  ResultKey out;
  out.inputs = inputs_key(check_name, command, config::check_key_inputs(check, key_input_args), env_pairs);
  if (check.environment == config::Environment::independent) {
    out.key = out.inputs;
    out.env = std::string(kIndependentEnv);
    return out;
  }
  if (!ctx.cache) return fail("the judgement keeps no environment cache");
  auto hit = ctx.cache->find(std::string(commit));
  if (hit == ctx.cache->end()) {
    if (ctx.phase) ctx.phase("measuring the backend's environment");
    HX_ASSIGN(std::string items, ctx.fingerprint_items(commit));
    HX_ASSIGN(std::string measured, ctx.measure_environment(items));
    const std::string anchor = env_anchor_key(ctx.backend, items);
    HX_ASSIGN(std::optional<seam::Bytes> known, seam::store_read(ctx.store, anchor));
    // A first measurement has no anchor to agree with, so it counts as changed and moves no old
    // result. An anchor that is already there is compared, not rewritten.
    EnvEntry entry{measured, false};
    if (!known) {
      HX_TRY(seam::store_write(ctx.store, anchor, measured));
    } else {
      entry.unchanged = *known == measured;
    }
    // Each failure above returns before this line, so a failed measurement is not cached and the
    // next call tries again.
    hit = ctx.cache->emplace(std::string(commit), std::move(entry)).first;
  }
  const EnvEntry& entry = hit->second;
  // The image is mixed in per check and kept out of the cached entry, because checks on one commit
  // can name different images.
  out.env = check.image ? base::sha256_hex(fmt::format("{}\nimage {}", entry.text, *check.image)) : entry.text;
  out.key = env_result_key(out.inputs, out.env);

  if (entry.unchanged && !store::read_result(ctx.store, out.key)) {
    if (auto old = store::read_result(ctx.store, out.inputs);
        old && old->green && !old->stamp.env && old->stamp.config == ctx.config) {
      const std::string log = store::read_run_log(ctx.store, out.inputs).value_or("");
      // Written under the new key before the old one is forgotten: a failure in between leaves the
      // result under both keys, not under neither.
      HX_TRY(store::write_result(ctx.store, out.key, *old, log));
      HX_TRY(store::forget_result(ctx.store, out.inputs));
      out.rekeyed = out.inputs;
    }
  }
  return out;
}

}  // namespace halvorix::daemon
