#pragma once
// Plain words of the daemon's written records that no lower record owns: how a
// task run ended, where it stands, the update mode, one test's status, how a
// change reached its target and a joined host's state. Each is written as its
// bare word, first word included (never as a number), and read from the word
// or from an object whose one key is the word, with null.
//
// The other record words live with their records: sizes, owners, run kinds,
// outcomes, waste, overhead, stops and supersession causes in
// core/usage_words.hpp; work kinds in core/work_item.hpp; a task's priority
// in config/tasks.hpp; billing and lifecycle in config/backend_parts.hpp; a
// check's supersede policy in config/check.hpp; a repo's config source and
// fork policy in daemon/registry.hpp.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/record.hpp"

namespace halvorix::core {

// How a task run ended (none while it runs).
enum class TaskOutcome : uint8_t { ok, failed, infra, cancelled };
// Where a task run stands.
enum class TaskRunState : uint8_t { waiting, running, done };
// Whether the install follows its update channel by itself.
enum class UpdateMode : uint8_t { auto_, notify, off };
// One test's result in a check's rows.
enum class TestStatus : uint8_t { skip, pass, fail };
// How a change reached its target: another change's head contained it,
// another change carried it, or it landed by itself.
enum class LandedHow : uint8_t { contains, carries, landed };
// Whether a joined compute host takes work: it does, it awaits its owner's
// approval, it takes no new work, or it finishes what runs and says so.
enum class HostState : uint8_t { active, pending, paused, draining };
// The status a repo in shadow mode holds instead of posting it to the forge
// (its document holds this word or null): checks not all done, all passed,
// one failed.
enum class ShadowStatus : uint8_t { pending, green, red };

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Words<core::TaskOutcome> {
  using E = core::TaskOutcome;
  static constexpr std::string_view name = "TaskOutcome";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
      {E::ok, "ok"}, {E::failed, "failed"}, {E::infra, "infra"}, {E::cancelled, "cancelled"}}};
};

template <>
struct Words<core::TaskRunState> {
  using E = core::TaskRunState;
  static constexpr std::string_view name = "TaskRunState";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
      {E::waiting, "waiting"}, {E::running, "running"}, {E::done, "done"}}};
};

template <>
struct Words<core::UpdateMode> {
  using E = core::UpdateMode;
  static constexpr std::string_view name = "UpdateMode";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
      {E::auto_, "auto"}, {E::notify, "notify"}, {E::off, "off"}}};
};

template <>
struct Words<core::TestStatus> {
  using E = core::TestStatus;
  static constexpr std::string_view name = "TestStatus";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
      {E::skip, "skip"}, {E::pass, "pass"}, {E::fail, "fail"}}};
};

template <>
struct Words<core::LandedHow> {
  using E = core::LandedHow;
  static constexpr std::string_view name = "LandedHow";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
      {E::contains, "contains"}, {E::carries, "carries"}, {E::landed, "landed"}}};
};

template <>
struct Words<core::HostState> {
  using E = core::HostState;
  static constexpr std::string_view name = "HostState";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
      {E::active, "active"}, {E::pending, "pending"}, {E::paused, "paused"}, {E::draining, "draining"}}};
};

template <>
struct Words<core::ShadowStatus> {
  using E = core::ShadowStatus;
  static constexpr std::string_view name = "ShadowStatus";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
      {E::pending, "pending"}, {E::green, "green"}, {E::red, "red"}}};
};

}  // namespace halvorix::base
