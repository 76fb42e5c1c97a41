/*
 * Defines the enums that usage records are built from and, for each, a Words specialization
 * pairing its enumerators with their text. The enums stand in core and the tables in base, so a
 * new word goes into both, and the written size of the table's array rises with it. One word can
 * have different values in different enums (superseded is 0 in Waste, 1 in Stop and 4 in
 * RunOutcome), so a cast from one enum to another does not carry the word over.
 */
#pragma once
// The closed word lists of usage records: what kind of job, how it ended, what
// waste its minutes were, the machine's size class and owner, and the words of
// a run's life, supersession and cache starts. Each is written as the bare
// word; the order of a list is its index.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/record.hpp"

namespace halvorix::core {

enum class RunKind : uint8_t { run, hit, agent, bisect, flake_rerun, shadow, skipped };
// Value 0 is green, which is also what a new Record starts with, so an outcome left unset reads as
// green.
enum class RunOutcome : uint8_t { green, red, error, cancelled, superseded };
// The last four, idle (10) to transfer (13), are 0 to 3 in OverheadKind, so going from one enum to
// the other takes the word or an offset of 10, not a bare cast.
enum class Waste : uint8_t {
  superseded, cancelled, duplicate, infra, flake, over_scoped, speculative,
  rejudge, wrong_red, agent_failed, idle, storage, address, transfer
};
// The charges of the machines themselves (the last four waste words), as
// operator tasks record overhead costs.
enum class OverheadKind : uint8_t { idle, storage, address, transfer };
enum class SizeClass : uint8_t { small, medium, large, xlarge, gpu };
enum class BackendOwner : uint8_t { tenant, platform };
enum class Stop : uint8_t { completed, superseded, killed_hung, killed_limit, infra };
enum class SupersessionCause : uint8_t { push, reform, rejudge };
// BuildCache and DirUse hold their start as a string, not as this enum, so the type of those
// fields does not keep out a word that is missing here.
enum class CacheStart : uint8_t { warm, hit, partial, miss };

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Words<core::RunKind> {
  using E = core::RunKind;
  static constexpr std::string_view name = "RunKind";
  // The size is written by hand. Too many pairs for it fail to compile, but too few leave
  // value-initialized pairs at the end: here a second run (value 0) with an empty text.
  static constexpr std::array<std::pair<E, std::string_view>, 7> words{{
      {E::run, "run"}, {E::hit, "hit"}, {E::agent, "agent"}, {E::bisect, "bisect"},
      {E::flake_rerun, "flake_rerun"}, {E::shadow, "shadow"}, {E::skipped, "skipped"}}};
};

template <>
struct Words<core::RunOutcome> {
  using E = core::RunOutcome;
  static constexpr std::string_view name = "RunOutcome";
  static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
      {E::green, "green"}, {E::red, "red"}, {E::error, "error"}, {E::cancelled, "cancelled"},
      {E::superseded, "superseded"}}};
};

template <>
struct Words<core::Waste> {
  using E = core::Waste;
  static constexpr std::string_view name = "Waste";
  // The pairs follow the enum's order, so a pair's position equals its value: words[10] is idle.
  static constexpr std::array<std::pair<E, std::string_view>, 14> words{{
      {E::superseded, "superseded"}, {E::cancelled, "cancelled"}, {E::duplicate, "duplicate"},
      {E::infra, "infra"}, {E::flake, "flake"}, {E::over_scoped, "over_scoped"},
      {E::speculative, "speculative"}, {E::rejudge, "rejudge"}, {E::wrong_red, "wrong_red"},
      {E::agent_failed, "agent_failed"}, {E::idle, "idle"}, {E::storage, "storage"},
      {E::address, "address"}, {E::transfer, "transfer"}}};
};

template <>
struct Words<core::OverheadKind> {
  using E = core::OverheadKind;
  static constexpr std::string_view name = "OverheadKind";
  // These texts match the last four of Waste letter for letter; a change to one table needs the
  // same change in the other if the two are to be matched by word.
  static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
      {E::idle, "idle"}, {E::storage, "storage"}, {E::address, "address"}, {E::transfer, "transfer"}}};
};

template <>
struct Words<core::SizeClass> {
  using E = core::SizeClass;
  static constexpr std::string_view name = "SizeClass";
  static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
      {E::small, "small"}, {E::medium, "medium"}, {E::large, "large"}, {E::xlarge, "xlarge"},
      {E::gpu, "gpu"}}};
};

template <>
struct Words<core::BackendOwner> {
  using E = core::BackendOwner;
  static constexpr std::string_view name = "BackendOwner";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
      {E::tenant, "tenant"}, {E::platform, "platform"}}};
};

template <>
struct Words<core::Stop> {
  using E = core::Stop;
  static constexpr std::string_view name = "Stop";
  static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
      {E::completed, "completed"}, {E::superseded, "superseded"},
      {E::killed_hung, "killed_hung"}, {E::killed_limit, "killed_limit"}, {E::infra, "infra"}}};
};

template <>
struct Words<core::SupersessionCause> {
  using E = core::SupersessionCause;
  static constexpr std::string_view name = "SupersessionCause";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
      {E::push, "push"}, {E::reform, "reform"}, {E::rejudge, "rejudge"}}};
};

template <>
struct Words<core::CacheStart> {
  using E = core::CacheStart;
  static constexpr std::string_view name = "CacheStart";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
      {E::warm, "warm"}, {E::hit, "hit"}, {E::partial, "partial"}, {E::miss, "miss"}}};
};

}  // namespace halvorix::base
