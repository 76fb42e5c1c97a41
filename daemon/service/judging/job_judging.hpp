#pragma once
// Judging a finished check job: the move judged on its backend (its failing
// checks first when a fix was pushed for its open red work), the tripwire
// told, flaky items filed as work, the verdict booked, the `touch` fact
// noted and, on a red, the culprit searched for and booked into the verdict.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// What the job's result callback hands over.
struct JobResultInput {
  Repo repo;
  std::string from;
  std::string to;
  std::optional<std::string> to_sha;
  std::optional<std::string> head;
  std::filesystem::path work_dir;
  // The job's worker fetched `work_dir` from its origin just before: the
  // first judging of the job takes it as it is.
  bool work_dir_fetched = false;
  // `work_dir` is the job's working clone, which its worker may still be
  // fetching: checks that can read the mirror take their commits from there.
  bool checkout_from_mirror = false;
  std::shared_ptr<const JobHandle> job;
  std::string on;
  // The branch whose branch files govern the move, when the starter knows
  // it (a train job: the move's); else the repo's configuration branch or
  // the target.
  std::optional<std::string> governing;
  bool culprit_allowed = false;  // the job is a move's ordinary check job (kind 0)
  bool kind_one = false;
  bool early_reds = false;
  uint8_t judge_kind = 1;
  bool job_byte = false;  // the move's rule files are approved at this head
  BackendsInForce backends;
  // A move's job: the digest of the branch file in force when its judging
  // asked for it; the verdict is booked under it (see JudgedMove).
  std::optional<std::string> asked_config;
  LogSink progress;
};

// The flaky item's key: "flake/" and a slug of its check with every leading
// "flake: " removed.
std::string flake_key(std::string_view check);

// Files each flaky item of the judgement as open work of its own ("grey"),
// once per key.
Status open_flake_work(TenantService& service, const Repo& repo, const Judgement& judgement);

// The failure signature the tripwire compares reds by: none for a green
// judgement, one without items, or one whose items name failures of their
// own (a test's red is the code's); otherwise the distinct signatures of the
// items' excerpts, in byte order, joined with " ; ".
std::optional<std::string> judgement_failure_signature(const Judgement& judgement);

// A trip the tripwire suspects on the judgement's backend, put to its
// canary: the target's last green tip judged there again. The incident when
// that fails the way the judgement's reds did; none when it passes, fails
// otherwise, or cannot run (then the reds are the changes' own).
std::optional<tripwire::TripAnswer> confirmed_trip(TenantService& service, const Repo& repo, std::string_view from,
                                                   const Judgement& judgement, std::string_view key,
                                                   const std::string& signature);

// Shows a judgement that ran on a backend to the tripwire; a `Waiting` when
// the tripwire holds an infra incident on it (a trip it suspects stands only
// once its canary confirms it).
Status check_infra_incident(TenantService& service, const Repo& repo, std::string_view from,
                            const Judgement& judgement, uint64_t start);

// The routine; nothing when the result is booked (or there was no commit to
// book), else the error or the `Waiting`.
Status judge_job_result(TenantService& service, const JobResultInput& in);

}  // namespace halvorix::daemon
