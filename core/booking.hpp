#pragma once
// What a check job was booked as when it was placed: what is judged (tenant,
// repo, move, check, target, commit), where and at what rate it runs, how it
// was placed, what it declares and requires, and which caches it restores.
// It travels in a running job's entry file (compact text, under `booking` and
// in `shares`) and in the data of the run facts (as a JSON value, whose keys
// come out in byte order).
//
// Written: the 24 plain keys always (`placed` and `price_ceiling` null when
// absent); the lists when not empty; `env`, `build`, `queued`, `admitted`,
// `limit`, `tree` and `ran_on` when present. Read: the keys below marked
// `must` are required, the others take their empty value when missing;
// `tenant` must be a tenant id, and the array form may not end before
// `placed` and `price_ceiling` (null stands for their absence there).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/stamp.hpp"
#include "seam/tenant_id.hpp"
#include "core/usage_parts.hpp"
#include "core/usage_words.hpp"

namespace halvorix::core {

struct Booking {
  std::string tenant;
  std::string repo;
  std::string move;  // "move_" in the JSON form
  std::string check;
  std::string to;    // the target branch
  std::string key;   // the cache key the job serves
  std::string content;
  std::string target;
  std::string commit;
  std::string engine;
  std::string config;
  std::string backend;
  BackendOwner owner = BackendOwner::tenant;
  SizeClass size = SizeClass::small;
  uint64_t rate = 0;
  uint64_t min_billed_secs = 0;
  std::optional<Placement> placed;
  std::optional<uint64_t> price_ceiling;
  uint64_t started = 0;
  bool history = false;
  bool suite = false;
  bool ephemeral = false;
  std::vector<std::string> declared;
  std::vector<std::string> requires_;  // "requires"
  std::optional<std::string> env;
  std::optional<BuildCache> build;
  bool rejudge = false;
  std::optional<uint64_t> queued;
  std::optional<uint64_t> admitted;
  std::optional<uint64_t> limit;
  std::vector<std::string> aliases;
  std::string head;
  std::optional<TreeKind> tree;
  std::optional<nlohmann::json> ran_on;  // written back as it was read
  std::vector<DirUse> caches;
  friend bool operator==(const Booking&, const Booking&) = default;
};

// The compact text form, and the record as a JSON value.
std::string write_booking(const Booking& b);
nlohmann::json booking_value(const Booking& b);
Result<Booking> parse_booking(std::string_view text);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::Booking> {
  using R = core::Booking;
  static constexpr std::string_view name = "Booking";
  static constexpr auto keys = KeyList{
      key("tenant", &R::tenant, seam::must_tenant_id),
      key("repo", &R::repo, must),
      key("move_", &R::move, must),
      key("check", &R::check, must),
      key("to", &R::to),
      key("key", &R::key, must),
      key("content", &R::content),
      key("target", &R::target, must),
      key("commit", &R::commit),
      key("engine", &R::engine, must),
      key("config", &R::config, must),
      key("backend", &R::backend, must),
      key("owner", &R::owner, must),
      key("size", &R::size, must),
      key("rate", &R::rate, must),
      key("min_billed_secs", &R::min_billed_secs, must),
      key("placed", &R::placed, {.array_default = false}),
      key("price_ceiling", &R::price_ceiling, {.array_default = false}),
      key("started", &R::started, must),
      key("history", &R::history, must),
      key("suite", &R::suite, must),
      key("ephemeral", &R::ephemeral),
      key("declared", &R::declared, omit_empty),
      key("requires", &R::requires_, omit_empty),
      key("env", &R::env, omit_empty),
      key("build", &R::build, omit_empty),
      key("rejudge", &R::rejudge),
      key("queued", &R::queued, omit_empty),
      key("admitted", &R::admitted, omit_empty),
      key("limit", &R::limit, omit_empty),
      key("aliases", &R::aliases, omit_empty),
      key("head", &R::head),
      key("tree", &R::tree, omit_empty),
      key("ran_on", &R::ran_on, omit_empty),
      key("caches", &R::caches, omit_empty)};
};

}  // namespace halvorix::base
