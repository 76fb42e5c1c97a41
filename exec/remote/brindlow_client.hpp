#pragma once
// The runner service's jobs API: create a job, upload its context to the
// storage URL the service hands out, submit it, read its record and log,
// cancel it, list the account's jobs. A call that may create or submit a
// job is never sent twice; a lost submission is resolved by reading the
// job's state. Also the shared small texts of the provider clients: the
// check of an upload URL, the clipped answer body. Called by the
// runner-service backend (brindlow_backend.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "exec/runner_errors.hpp"

namespace halvorix::exec {

struct BrindlowClient {
  std::string root;  // trailing '/' cut
  std::string key;   // sent as the bearer token, never shown
};

// An HTTP error answer of the service. Its text is the message, then
// " ({code})" when there is a code.
struct BrindlowRefused {
  uint16_t status = 0;
  std::string message;
  std::optional<std::string> code;
};

std::string refused_text(const BrindlowRefused& r);

// The refusal an error carries, if any.
const BrindlowRefused* brindlow_refusal(const Error& e);

BrindlowClient make_client(std::string_view root, std::string_view key);

Result<nlohmann::json> brindlow_request(const BrindlowClient& client, std::string_view method, std::string_view path,
                                        const nlohmann::json* body, bool may_repeat);

Result<nlohmann::json> get_job(const BrindlowClient& client, std::string_view job_id);
Result<nlohmann::json> list_jobs(const BrindlowClient& client, uint32_t n);

struct LogPage {
  std::vector<std::string> chunks;
  uint64_t next_cursor = 0;
  bool complete = false;
};
Result<LogPage> job_logs(const BrindlowClient& client, std::string_view job_id, uint64_t cursor);
Status cancel_job(const BrindlowClient& client, std::string_view job_id);

struct CreatedJob {
  std::string job_id;
  std::optional<std::string> context_upload_url;
};
Result<CreatedJob> create_job(const BrindlowClient& client, std::string_view command, std::string_view runner_size,
                              uint64_t timeout_seconds, uint64_t context_bytes);
// The job's state after submission.
Result<std::string> submit_job(const BrindlowClient& client, std::string_view job_id);
Status upload_context(const BrindlowClient& client, std::string_view url, const std::filesystem::path& archive);

// The runner service's public API root, and the storage domain its jobs
// buckets live under.
inline constexpr std::string_view kAwsServiceDomain = "amazonaws.com";

// Whether an upload URL may receive a job's context: under a plain-http
// root (a service of our own), the root and '/'; otherwise an https URL on
// a jobs bucket ("<name>-jobs.s3.<region>.amazonaws.com") with no user part.
bool is_jobs_bucket_url(std::string_view base, std::string_view url);

// Trimmed; at most 400 characters, "…" appended when cut.
std::string clip_body_400(std::string_view body);

}  // namespace halvorix::exec
