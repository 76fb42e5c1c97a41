/*
 * Sends calls to the runner service's jobs API over HTTP and turns each answer into JSON, a small
 * struct or an error. The job calls all go through brindlow_request, which holds the bearer key,
 * the pauses and the rule on what may be sent again. A job is made in three steps that must keep
 * their order: create_job yields the id and an upload URL, upload_context puts the archive there,
 * and submit_job starts it. The upload bypasses brindlow_request because it goes to storage and
 * must not carry the key. Errors keep a typed payload, so callers can tell a refusal from a lost
 * answer. No state is kept between calls.
 */
#include "exec/remote/brindlow_client.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "bound/http.hpp"

namespace halvorix::exec {

namespace detail_brindlow_client {

// The fraction of the wall clock's nanoseconds that spreads the pauses.
double jitter() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Uses only the last three digits of the nanosecond count: a count ending in 250 gives 0.25. The
  // result is at least 0 and below 1, so a pause multiplied by 1 + f never doubles completely.
  return static_cast<double>(ns % 1000) / 1000.0;
}

void pause_ms(double ms) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000))); }

// The status alone is not enough: a 409 with another message is a real refusal and is not
// repeated. The match depends on the service's exact wording.
bool concurrent_update(const BrindlowRefused& r) {
  return r.status == 409 && r.message.find("being updated concurrently") != std::string::npos;
}

// A failure that happens before anything of the request is sent: the
// address cannot be used, resolved or connected to.
bool failed_before_sending(const Error& e) {
  // The prefixes are libcurl's error texts, compared with the root cause and not with any context
  // around it. An unknown text counts as possibly sent, so a call that may not be repeated then
  // ends as lost instead of going out again.
  const std::string& root = e.root();
  for (std::string_view early : {"URL using bad", "Unsupported protocol", "Couldn't resolve", "Could not resolve",
                                 "Couldn't connect", "Could not connect"})
    if (root.starts_with(early)) return true;
  return false;
}

Error refused_error(BrindlowRefused r) {
  // The text is built before the refusal is moved into the payload. Callers show the text but
  // decide by the payload, which brindlow_refusal reads back.
  Error e(refused_text(r));
  e.set_payload(std::move(r));
  return e;
}

}  // namespace detail_brindlow_client

std::string refused_text(const BrindlowRefused& r) {
  return r.code ? fmt::format("{} ({})", r.message, *r.code) : r.message;
}

// Null for transport failures, lost answers and bad JSON, which carry no refusal; the follower of
// a job relies on this to sort its errors.
const BrindlowRefused* brindlow_refusal(const Error& e) { return e.payload_as<BrindlowRefused>(); }

BrindlowClient make_client(std::string_view root, std::string_view key) {
  // Paths are appended with their own leading slash, and is_jobs_bucket_url adds one to the root
  // too, so a slash left here would be doubled.
  std::string r(root);
  while (r.ends_with('/')) r.pop_back();
  return BrindlowClient{std::move(r), std::string(key)};
}

Result<nlohmann::json> brindlow_request(const BrindlowClient& client, std::string_view method, std::string_view path,
                                        const nlohmann::json* body, bool may_repeat) {
  using namespace detail_brindlow_client;
  const std::string url = client.root + std::string(path);
  std::optional<Error> last;
  bool last_concurrent = false;
  // At most five attempts. Each pass either returns or leaves its error in `last`, which is
  // reported when the attempts run out.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      const double f = jitter();
      // Doubles with each attempt, plus jitter. The second attempt waits 150 to 300 ms after a
      // concurrent update and 500 to 1000 ms otherwise; the fifth waits 1200 to 2400 ms or 4000 to
      // 8000 ms.
      const double ms = last_concurrent ? std::min(150.0 * std::pow(2.0, i) / 2.0 * (1 + f), 3000.0)
                                        : 500.0 * std::pow(2.0, i) / 2.0 * (1 + f);
      pause_ms(ms);
    }
    last_concurrent = false;
    bound::HttpRequest req = bound::http_request(bound::bounded_http_agent_default(), method, url);
    req.headers.emplace_back("Authorization", fmt::format("Bearer {}", client.key));
    req.headers.emplace_back("Accept", "application/json");
    auto sent = body ? bound::bounded_http_request_with_body(req, *body) : bound::bounded_http_request(req);
    if (!sent) {
      const std::string cause = sent.error().to_string();
      // Without an answer nobody knows whether the service acted. A call that must not be doubled
      // is given up as lost here, unless the failure shows that nothing had left this machine.
      if (!may_repeat && !failed_before_sending(sent.error())) {
        return fail(lost_answer(fmt::format("{} {} lost its answer ({}); it was not sent again", method, path, cause)));
      }
      // follow_brindlow_job recognises a passing transport failure by the opening words "cannot
      // reach", so the two texts must change together.
      last = Error(fmt::format("cannot reach the Brindlow API at {}: {}", url, cause));
      continue;
    }
    const bound::HttpResponse& res = *sent;
    if (res.status >= 200 && res.status <= 299) {
      auto parsed = nlohmann::json::parse(res.body, nullptr, false);
      // An empty body is not JSON either, so a successful status without a body still ends as an
      // error.
      if (parsed.is_discarded()) return fail("{} {}: the API answered something that is not JSON", method, path);
      return parsed;
    }
    BrindlowRefused r;
    r.status = static_cast<uint16_t>(res.status);
    const auto parsed = nlohmann::json::parse(res.body, nullptr, false);
    // Parsed without exceptions, since a proxy may answer an error with HTML; the message then
    // falls back to the bare HTTP status.
    const std::string said = parsed.is_discarded() ? std::string() : base::json_text_member(parsed, "error");
    r.message = !said.empty() ? said : fmt::format("The API answered HTTP {}", res.status);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("code") && parsed["code"].is_string())
      r.code = parsed["code"].get<std::string>();
    // These two answers are tried again whatever `may_repeat` says, because that flag governs only
    // calls that got no answer. Any other refusal returns at once.
    const bool again = r.status == 503 || concurrent_update(r);
    last_concurrent = concurrent_update(r);
    last = refused_error(std::move(r));
    if (!again) return fail(std::move(*last));
  }
  if (!last) return fail("{} {}: no attempt made", method, path);
  return fail(std::move(*last));
}

Result<nlohmann::json> get_job(const BrindlowClient& client, std::string_view job_id) {
  return brindlow_request(client, "GET", fmt::format("/jobs/{}", job_id), nullptr, true);
}

Result<nlohmann::json> list_jobs(const BrindlowClient& client, uint32_t n) {
  HX_ASSIGN(nlohmann::json got, brindlow_request(client, "GET", fmt::format("/jobs?limit={}", n), nullptr, true));
  if (!got.is_object() || !got.contains("jobs") || !got["jobs"].is_array()) return fail("the job list has no `jobs`");
  return got["jobs"];
}

Result<LogPage> job_logs(const BrindlowClient& client, std::string_view job_id, uint64_t cursor) {
  HX_ASSIGN(nlohmann::json got,
            brindlow_request(client, "GET", fmt::format("/jobs/{}/logs?cursor={}", job_id, cursor), nullptr, true));
  LogPage page;
  // Starts at the caller's cursor, so a page without a usable next_cursor leaves the reader where
  // it was instead of sending it back to the beginning of the log.
  page.next_cursor = cursor;
  if (!got.is_object()) return page;
  if (auto it = got.find("chunks"); it != got.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_string()) page.chunks.push_back(c.get<std::string>());
  if (auto it = got.find("next_cursor"); it != got.end() && it->is_number_unsigned())
    page.next_cursor = it->get<uint64_t>();
  if (auto it = got.find("complete"); it != got.end() && it->is_boolean()) page.complete = it->get<bool>();
  return page;
}

Status cancel_job(const BrindlowClient& client, std::string_view job_id) {
  HX_TRY(brindlow_request(client, "POST", fmt::format("/jobs/{}/cancel", job_id), nullptr, true));
  return ok();
}

Result<CreatedJob> create_job(const BrindlowClient& client, std::string_view command, std::string_view runner_size,
                              uint64_t timeout_seconds, uint64_t context_bytes) {
  const nlohmann::json body = {{"command", command},
                               {"runner_size", runner_size},
                               {"timeout_seconds", timeout_seconds},
                               {"context_bytes", context_bytes}};
  // Sent with may_repeat false: a second create after a lost answer could leave two jobs. Fields
  // the answer lacks stay empty, and run_brindlow_job checks both before using them.
  HX_ASSIGN(nlohmann::json got, brindlow_request(client, "POST", "/jobs", &body, false));
  CreatedJob job;
  if (got.is_object()) {
    if (auto it = got.find("job_id"); it != got.end() && it->is_string()) job.job_id = it->get<std::string>();
    if (auto it = got.find("context_upload_url"); it != got.end() && it->is_string())
      job.context_upload_url = it->get<std::string>();
  }
  return job;
}

Result<std::string> submit_job(const BrindlowClient& client, std::string_view job_id) {
  auto sent = brindlow_request(client, "POST", fmt::format("/jobs/{}/submit", job_id), nullptr, false);
  if (sent) return base::json_text_member(*sent, "state");
  // Only a lost answer is worth a look at the record. A refusal is already a clear no and goes
  // back unchanged.
  if (!sent.error().payload_as<Lost>()) return fail(std::move(sent.error()));
  HX_ASSIGN(nlohmann::json record, get_job(client, job_id));
  const std::string state = base::json_text_member(record, "state");
  // Any state past "created" shows that the lost submission did arrive, so it counts as success.
  // With "created" or no state, the original lost-answer error is returned and nothing is
  // submitted again.
  if (!state.empty() && state != "created") return state;
  return fail(std::move(sent.error()));
}

Status upload_context(const BrindlowClient& client, std::string_view url, const std::filesystem::path& archive) {
  using namespace detail_brindlow_client;
  // Checked before the archive is opened, because the context holds the job's environment and the
  // URL comes from the service's answer.
  if (!is_jobs_bucket_url(client.root, url))
    return fail("the context upload URL is not one of Brindlow's jobs buckets over https; nothing was sent");
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(archive, ec);
  if (ec) return fail(Error(ec.message()).context("reading {}", archive.string()));
  std::optional<Error> last;
  for (int i = 0; i < 5; ++i) {
    // Pauses of 250 to 500 ms before the second attempt, up to 2 to 4 s before the fifth.
    if (i > 0) pause_ms(250.0 * std::pow(2.0, i) / 2.0 * (1 + jitter()));
    // Opened afresh for every attempt.
    std::ifstream in(archive, std::ios::binary);
    if (!in) return fail(Error(std::strerror(errno)).context("reading {}", archive.string()));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // No bearer key goes to the storage URL.
    bound::HttpRequest req = bound::http_request(bound::bounded_http_agent_default(), "PUT", url);
    req.headers.emplace_back("Content-Type", "application/gzip");
    req.headers.emplace_back("Content-Length", std::to_string(size));
    auto sent = bound::bounded_http_request_text(req, bytes.str());
    if (!sent) {
      last = Error(fmt::format("the context upload failed: {}", sent.error().to_string()));
      continue;
    }
    if (sent->status >= 200 && sent->status <= 299) return ok();
    std::string code;
    // S3 puts its error code in a small XML body; the 6 is the length of the opening tag.
    if (auto a = sent->body.find("<Code>"); a != std::string::npos)
      if (auto b = sent->body.find("</Code>", a + 6); b != std::string::npos) code = sent->body.substr(a + 6, b - a - 6);
    last = Error(fmt::format("the context upload was refused: HTTP {}{}", sent->status,
                             code.empty() ? std::string() : fmt::format(" ({})", code)));
    const long s = sent->status;
    // Only statuses that may pass with time are tried again. Others, such as 403 for a signature
    // no longer accepted, would fail the same way each time.
    if (!(s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504)) return fail(std::move(*last));
  }
  return fail(std::move(*last));
}

bool is_jobs_bucket_url(std::string_view base, std::string_view url) {
  if (base.starts_with("http://")) return url.starts_with(fmt::format("{}/", base));
  if (!url.starts_with("https://")) return false;
  const std::string_view rest = url.substr(8);
  // Refuses an at sign anywhere after the scheme, path and query included, so the host cut out
  // below cannot be a user part.
  if (rest.find('@') != std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, rest.find_first_of("/?@:"));
  const std::string suffix = fmt::format(".{}", kAwsServiceDomain);
  if (!host.ends_with(suffix)) return false;
  // For host ci-jobs.s3.eu-west-1.amazonaws.com this leaves ci-jobs.s3.eu-west-1, which splits at
  // position 7 into the name ci-jobs and the region eu-west-1. The older form with a dash after s3
  // splits alike, as both separators have four characters.
  const std::string_view bucket_part = host.substr(0, host.size() - suffix.size());
  size_t at = bucket_part.find(".s3.");
  size_t skip = 4;
  if (at == std::string_view::npos) {
    at = bucket_part.find(".s3-");
    if (at == std::string_view::npos) return false;
  }
  const std::string_view name = bucket_part.substr(0, at);
  const std::string_view region = bucket_part.substr(at + skip);
  if (name.size() < 5 || !name.ends_with("-jobs")) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  // A dot in the region would mean extra host labels between the bucket and the storage domain.
  return !region.empty() && region.find('.') == std::string_view::npos;
}

std::string clip_body_400(std::string_view body) {
  const std::string_view t = base::trim_unicode_space(body);
  // Counted in scalar values: a byte that does not continue one starts one.
  size_t chars = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of character 401, so the cut never splits a UTF-8 sequence, and a
    // text of exactly 400 characters comes back whole.
    if (chars == 400) return fmt::format("{}\u2026", t.substr(0, i));
    ++chars;
  }
  return std::string(t);
}

}  // namespace halvorix::exec
