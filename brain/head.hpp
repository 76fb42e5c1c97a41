#pragma once
// The head of the brain's state file (what the brain was built with and how
// far it has learned), the board's fact coverage, and the selection rules
// the host, the board and the models' feature writers apply to their own
// data: which saved models restore, which models count as not installed,
// which swaps a rebuild carries over, which repos hold a champion, which
// facts lie after the learned mark, which gathering entries are stale, and
// which indicator codes a change's paths add to a feature row.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.hpp"
#include "brain/board_marks.hpp"
#include "brain/registry.hpp"
#include "brain/record_types.hpp"
#include "core/fact.hpp"

namespace halvorix::brain {

class TextOut;

struct Progress {
  bool caught_up = false;
  std::optional<uint64_t> through;
  Usize days_done = 0;
  Usize days_total = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct Head {
  std::optional<Mark> learned;
  Progress progress;
  std::vector<std::string> models;    // identities of the board models, registry order
  std::vector<std::string> learners;  // identities of the side models
  friend bool operator==(const Head&, const Head&) = default;
};

// Facts counted per kind and day, and per "kind.field" and day those that
// carried the field; at most seven days a key.
struct Coverage {
  std::map<std::string, std::map<uint64_t, uint64_t>> seen;
  std::map<std::string, std::map<uint64_t, uint64_t>> carried;
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

void progress_to_json(TextOut& o, const Progress& p);
void head_to_json(TextOut& o, const Head& h);
void coverage_to_json(TextOut& o, const Coverage& c);
// A fresh brain's head: no mark, the identities of the registry's lists.
Head fresh_head(std::span<const RegistryEntry> board, std::span<const RegistryEntry> side);

// The models of one registry list restored from the saved states: a model
// whose identity is listed (among the models or the learners) and whose
// saved value loads; the others are left out.
std::vector<std::unique_ptr<BrainModel>> restore_models(std::span<const RegistryEntry> entries,
                                                        const std::vector<std::string>& models,
                                                        const std::vector<std::string>& learners,
                                                        const std::map<std::string, nlohmann::json>& saved);

// Whether "{name}@{semver}" (semver 0 for a name no board model has) is not
// among the installed identities.
bool identity_not_installed(const std::set<std::string>& installed, const std::map<std::string, uint64_t>& semvers,
                            std::string_view name);
inline bool flag_none(std::string_view) { return false; }
template <class Event>
void ignore_event(const Event&) {}

struct SwapKey {
  DecisionType question = DecisionType::place;
  std::optional<std::string> repo;
};
bool swap_matches(const SwapKey& key, const Swap& swap);

// Whether a fact lies after the mark: its known time later, or the same and
// its id greater byte by byte.
bool fact_after_mark(const core::Fact& f, const Mark& m);
void keep_facts_after(std::vector<core::Fact>& facts, const std::optional<Mark>& mark);
void repos_with_champion(std::vector<std::string>& out, const std::map<std::string, Scope>& repos);
// The keys not seen for more than a day (last + 86400 < now).
void stale_gathering_keys(std::vector<std::string>& out, const std::map<std::string, Gathered>& gathering,
                          uint64_t now);
void push_path_indicators(std::vector<uint16_t>& out, uint16_t base, const std::optional<Touch>& touch);

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(Progress, "Progress", key("caught_up", &R::caught_up, must),
               key("through", &R::through, halvorix::brain::opt), key("days_done", &R::days_done, must),
               key("days_total", &R::days_total, must));
HX_BRAIN_SHAPE(Head, "Head", key("learned", &R::learned), key("progress", &R::progress), key("models", &R::models),
               key("learners", &R::learners));
HX_BRAIN_SHAPE(Coverage, "Coverage", key("seen", &R::seen, must), key("carried", &R::carried, must));
HX_BRAIN_SHAPE(Touch, "Touch", key("paths", &R::paths, must), key("hunks", &R::hunks, halvorix::brain::opt),
               key("on", &R::on, must));
