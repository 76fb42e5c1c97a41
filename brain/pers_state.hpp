#pragma once
// The saved state of the persistence baseline ("pers"): the last run of
// each cell, check and repo, the heads of each branch and the head before
// each, and the recent outcomes per check and head. The records and their
// forms; the model that keeps them comes with the other board models.

#include <deque>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

struct PersLast {
  std::optional<double> secs;
  std::optional<bool> green;
  friend bool operator==(const PersLast&, const PersLast&) = default;
};

struct Pers {
  std::map<std::string, PersLast> cells;   // "{repo}|{check}|{backend}"
  std::map<std::string, PersLast> checks;  // "{repo}|{check}"
  std::map<std::string, PersLast> repos;
  std::map<std::string, std::string> heads;  // "{repo}|{branch}" -> the last head pushed
  std::map<std::string, std::string> prev;   // "{repo}|{head}" -> the head before it
  std::deque<std::string> order;             // keys of outcomes, oldest first
  std::map<std::string, bool> outcomes;      // "{repo}|{check}|{head}"
  std::deque<std::string> seen;              // keys of prev, oldest first
  friend bool operator==(const Pers&, const Pers&) = default;
};

nlohmann::json pers_state_to_json(const Pers& p);
Result<Pers> pers_state_from_json(nlohmann::json v);

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(PersLast, "Last", key("secs", &R::secs, halvorix::brain::opt), key("green", &R::green, halvorix::brain::opt));
HX_BRAIN_SHAPE(Pers, "Pers", key("cells", &R::cells, must), key("checks", &R::checks, must),
               key("repos", &R::repos, must), key("heads", &R::heads, must), key("prev", &R::prev, must),
               key("order", &R::order, must), key("outcomes", &R::outcomes, must), key("seen", &R::seen, must));
