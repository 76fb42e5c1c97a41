#pragma once
// The jobs page at /jobs (and, for the operator, /operator/jobs): the jobs
// run for their own sake besides the checks of PRs (scheduled, continuous
// and one-off runs), their live runs, their history and one run's log, with
// the forms that create a job, change its schedule, pause or resume it, run
// it now and cancel a run. An admin's page runs the install's task
// operations (their "_host" names) and carries the console's form token.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// Where the page's forms and links go, and the token they carry back.
struct JobForms {
  std::string base;   // "/jobs" or "/operator/jobs"
  std::string token;  // empty: no token field
};

std::string jobs_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);
// The operation, or its "_host" form for an admin.
Result<nlohmann::json> jobs_op_call(const PageCtx& ctx, std::string_view op, const nlohmann::json& args);

std::string job_form_open(const JobForms& forms, std::string_view extra_class);
std::string job_action_form(const JobForms& forms, std::string_view action, std::string_view button,
                            const std::vector<std::pair<std::string, std::string>>& hidden, bool ink);
std::string job_cell(const JobForms& forms, const nlohmann::json& run);
std::string run_link(const JobForms& forms, const nlohmann::json& run, std::string_view text);
std::string run_state_chip(const nlohmann::json& run);
std::string argv_code(const nlohmann::json& argv);
std::string run_cost_cell(const nlohmann::json& run);
std::string schedule_cell(const nlohmann::json& task);
std::string next_run_cell(const nlohmann::json& task, uint64_t now);
std::string task_actions_cell(const JobForms& forms, const nlohmann::json& task);
// A finished or live run's eight cells of the history table.
std::vector<std::string> job_run_row(const JobForms& forms, uint64_t now, const nlohmann::json& run);
// A run's seconds: to its end (or now) from its start; 0 without a start.
uint64_t run_duration(const nlohmann::json& run, uint64_t now);

}  // namespace halvorix::ui
