#pragma once
// The rows of the `jobs` answer (queue_ops.cpp): the job table's, one a run,
// then the queue's waiting entries, each built as a tree or written as text
// (answer_text.hpp). Both forms list the same rows from the same values.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/jobs/job_views.hpp"
#include "daemon/service/jobs/jobs_state.hpp"

namespace halvorix::daemon {

class AnswerText;

// The job table's rows, as `job_entries` builds them. The caller holds the
// job lock for the walk.
void write_job_rows(AnswerText& out, const std::map<uint64_t, JobEntry>& table, const JobViewContext& ctx);

// The queue's rows, numbered from 1 in queue order, each with what its
// move's wait record (`notes` by repo and move) says, or that it waits for a
// machine.
void queued_rows(nlohmann::json& out, std::span<const WaitEntry> queue,
                 const std::map<RepoBranch, core::Waiting>& notes, std::string_view tenant, uint64_t now);
void write_queued_rows(AnswerText& out, std::span<const WaitEntry> queue,
                       const std::map<RepoBranch, core::Waiting>& notes, std::string_view tenant, uint64_t now);

}  // namespace halvorix::daemon
