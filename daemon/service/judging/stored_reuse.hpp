#pragma once
// Whether a result stored under a check's key may stand for a run: a green
// one always (once the outputs it must provide are stored too); a red one
// only with evidence that it is real: the result registry holds the key, a
// person confirmed it, a configuration error of this program explains it,
// or every test it fails also fails on the target's stored red.
//
// The judge asks this for each check with a stored result and books the
// reuse instead of running the check.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/check.hpp"
#include "seam/store.hpp"
#include "store/outcome.hpp"

namespace halvorix::daemon {

struct ReuseContext {
  explicit ReuseContext(seam::TenantStore s) : store(std::move(s)) {}
  seam::TenantStore store;
  std::string check_name;
  const config::Check* check = nullptr;
  // The install's result registry, when the tenant has one.
  std::function<bool(std::string_view key)> registry_holds;
  std::function<bool(std::string_view key)> registry_has_entry;
  // The texts a stored red is compared with: the check's inputs text as
  // judged now, and (when `compare_config`) the configuration.
  std::string inputs_text;
  bool compare_config = false;
  std::string config_text;
  // Whether a red may be compared with the target, the checks kept out of
  // that comparison, and the target's result key (computed on demand).
  bool compare_with_target = false;
  std::vector<std::string> kept_from_target;
  std::function<Result<std::string>()> target_key;
};

// Whether a stored result's engine stamp no longer counts as current.
bool stale_result(const store::Outcome& stored);

// A red that a configuration error of this program explains: red, stored
// under the same texts, and its log holds a "halvorix: config: " line.
bool stored_red_explained(const store::Outcome& stored, std::string_view log, bool compare_config,
                          std::string_view inputs_text, std::string_view config_text);

// Whether a stored result may stand for a run: a green always; a red only
// when the result registry holds its key, when its log names tests and was
// not cut, or when a configuration error explains it.
bool stored_result_fits(const store::Outcome& stored, std::string_view log, bool registry_holds,
                        std::string_view inputs_text, std::string_view config_text);

// The stored result to take, none when the check must run, or an error (a
// failed read of the artifact record, a failed target key).
Result<std::optional<store::Outcome>> reusable_stored_result(const ReuseContext& ctx, std::string_view key);

// Whether the output names test results and was not cut (no cut marker).
bool tests_parsed_and_uncut(std::string_view output);
// Whether a red run repeats the red stored under its key: the stored one is
// a red of a current engine made from the same inputs, its log is kept, and
// both logs, named tests and uncut, fail the same tests. A red that repeats
// is marked confirmed, and a confirmed red stands for a run.
bool red_repeats_stored(const seam::TenantStore& store, std::string_view key, std::string_view inputs_text,
                        std::string_view log);

}  // namespace halvorix::daemon
