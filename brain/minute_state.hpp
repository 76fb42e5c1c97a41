/*
 * Defines plain records that are compared field by field and tied to JSON by the shapes after the
 * namespace. Minute is the root that the other records hang from: maps find a record by its string
 * key, and deques keep records in the order they were added. A field added to a struct needs an
 * entry in its shape too, or it is compared but not saved.
 */
#pragma once
// The saved state of the value-of-time model ("minute"): its tallies of
// waits and acts, the waits in progress, red-ended waits, agents' marks,
// placements awaiting their outcome and the replay of both values of time.
// The records and their forms; the model that keeps them comes with the
// other board models.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "brain/decision.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

enum class Who : uint8_t { human = 0, agent = 1 };

// MinuteValue reports the same five figures for the finest key it was read from. The acts stay in
// separate counts here, so their sum has to be taken where a rate is needed.
struct MinuteTally {
  uint64_t waits = 0;
  double minutes = 0;
  uint64_t repushed = 0;
  uint64_t prioritized = 0;
  uint64_t abandoned = 0;
  friend bool operator==(const MinuteTally&, const MinuteTally&) = default;
};

struct MinuteWait {
  std::string repo;
  std::string head;
  uint64_t since = 0;
  Who who = Who::human;
  // A quarter of the day as minute_band gives it, 0 to 3.
  uint8_t band = 0;
  friend bool operator==(const MinuteWait&, const MinuteWait&) = default;
};

// Holds its own key because it sits in a deque, where an open wait has its key from the map.
struct MinuteEnded {
  std::string key;
  std::string repo;
  std::string head;
  uint64_t at = 0;
  Who who = Who::human;
  uint8_t band = 0;
  friend bool operator==(const MinuteEnded&, const MinuteEnded&) = default;
};

// One backend of a placement, cut down to the times and the cost needed to price it again under
// another value of time.
struct MinuteArm {
  std::string backend;
  double start = 0;
  double secs = 0;
  double cost = 0;
  friend bool operator==(const MinuteArm&, const MinuteArm&) = default;
};

struct MinutePlaced {
  std::string decision;
  std::string repo;
  Who who = Who::human;
  std::vector<MinuteArm> arms;
  // The two picks, as positions in arms rather than copies, so the order of arms must not change
  // once they are set.
  Usize fixed;
  Usize learned;
  friend bool operator==(const MinutePlaced&, const MinutePlaced&) = default;
};

// Money and seconds stay apart so that the seconds can be priced later at any value of time. At 10
// dollars an hour, 500,000 micro and 360 secs come to 0.50 + 1.00 = 1.50 dollars.
struct MinuteSpend {
  double micro = 0;
  double secs = 0;
  friend bool operator==(const MinuteSpend&, const MinuteSpend&) = default;
};

struct MinuteReplay {
  uint64_t decisions = 0;
  uint64_t agreed = 0;
  MinuteSpend fixed;
  MinuteSpend learned;
  friend bool operator==(const MinuteReplay&, const MinuteReplay&) = default;
};

struct Minute {
  // An optional Mark, not the learned value of time that the same name means in MinutePlaced and
  // MinuteReplay.
  std::optional<Mark> learned;
  std::map<std::string, MinuteTally> tally;
  std::map<std::string, MinuteWait> open;
  std::deque<MinuteEnded> ended;
  std::map<std::string, uint64_t> agents;
  std::set<std::string> agent_actors;
  std::deque<MinutePlaced> placed;
  std::map<std::string, MinuteReplay> replay;
  friend bool operator==(const Minute&, const Minute&) = default;
};

nlohmann::json minute_state_to_json(const Minute& m);
Result<Minute> minute_state_from_json(nlohmann::json v);
Result<Who> who_from_json(nlohmann::json v);

}  // namespace halvorix::brain

template <>
struct halvorix::base::Words<halvorix::brain::Who> {
  using W = halvorix::brain::Who;
  static constexpr std::string_view name = "Who";
  // The array size is written out, so a new Who value needs both its own pair and a larger size.
  static constexpr std::array<std::pair<W, std::string_view>, 2> words{{{W::human, "human"}, {W::agent, "agent"}}};
};

// The quoted keys are the saved form. A member can be renamed freely, but changing a quoted key
// breaks the reading of states already saved.
HX_BRAIN_SHAPE(MinuteTally, "Tally", key("waits", &R::waits, must), key("minutes", &R::minutes, must),
               key("repushed", &R::repushed, must), key("prioritized", &R::prioritized, must),
               key("abandoned", &R::abandoned, must));
HX_BRAIN_SHAPE(MinuteWait, "Wait", key("repo", &R::repo, must), key("head", &R::head, must),
               key("since", &R::since, must), key("who", &R::who, must), key("band", &R::band, must));
HX_BRAIN_SHAPE(MinuteEnded, "Ended", key("key", &R::key, must), key("repo", &R::repo, must),
               key("head", &R::head, must), key("at", &R::at, must), key("who", &R::who, must),
               key("band", &R::band, must));
HX_BRAIN_SHAPE(MinuteArm, "Arm", key("backend", &R::backend, must), key("start", &R::start, must),
               key("secs", &R::secs, must), key("cost", &R::cost, must));
HX_BRAIN_SHAPE(MinutePlaced, "Placed", key("decision", &R::decision, must), key("repo", &R::repo, must),
               key("who", &R::who, must), key("arms", &R::arms, must), key("fixed", &R::fixed, must),
               key("learned", &R::learned, must));
HX_BRAIN_SHAPE(MinuteSpend, "Spend", key("micro", &R::micro, must), key("secs", &R::secs, must));
HX_BRAIN_SHAPE(MinuteReplay, "Replay", key("decisions", &R::decisions, must), key("agreed", &R::agreed, must),
               key("fixed", &R::fixed, must), key("learned", &R::learned, must));
// All keys but two are marked must. The key learned is opt, as its field may be unset.
HX_BRAIN_SHAPE(Minute, "Minute", key("learned", &R::learned, halvorix::brain::opt), key("tally", &R::tally, must),
               key("open", &R::open, must), key("ended", &R::ended, must), key("agents", &R::agents, must),
               key("agent_actors", &R::agent_actors), key("placed", &R::placed, must),
               key("replay", &R::replay, must));
