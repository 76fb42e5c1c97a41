#include "daemon/api/op_answer.hpp"

#include <array>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error_records.hpp"

namespace halvorix::daemon {

namespace detail_op_answer {

using core::ApiError;
using core::ApiErrorKind;

// Keys whose whole-second values gain a readable twin.
constexpr std::array<std::string_view, 15> kTimeKeys{
    "at",    "ts",      "seen",    "time",    "since",     "ended",     "until",     "expires",
    "created", "started", "updated", "last_pass", "last_seen", "last_swap", "first_seen"};

bool is_time_key(std::string_view key) {
  for (auto k : kTimeKeys)
    if (k.size() == key.size() && k == key) return true;
  return key.size() >= 3 && key.ends_with("_at");
}

// A whole second from 2001-09-09T01:46:40Z to 2099-12-31T23:59:59Z.
std::optional<int64_t> plausible_second(const nlohmann::json& v) {
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > 4102444799ULL) return std::nullopt;
    n = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else {
    return std::nullopt;
  }
  if (n < 1000000000 || n > 4102444799LL) return std::nullopt;
  return n;
}

Error from_record(ApiError record) { return core::error_from(std::move(record)); }

}  // namespace detail_op_answer

using detail_op_answer::from_record;

uint16_t op_error_json(const Error& error, nlohmann::json& body) {
  auto answer = core::error_answer(error);
  body = std::move(answer.body);
  return answer.status;
}

OpErrorAnswer op_error_answer(const Error& error) {
  nlohmann::json body;
  const uint16_t status = op_error_json(error, body);
  return {status, body.dump()};
}

uint64_t op_retry_after_secs(const nlohmann::json& body) {
  if (body.is_object()) {
    auto d = body.find("details");
    if (d != body.end() && d->is_object()) {
      auto eta = d->find("eta_secs");
      if (eta != d->end() && eta->is_number_unsigned()) return eta->get<uint64_t>();
      if (eta != d->end() && eta->is_number_integer() && eta->get<int64_t>() >= 0)
        return static_cast<uint64_t>(eta->get<int64_t>());
    }
  }
  return 20;
}

Error op_api_error(core::ApiErrorKind kind, std::string code, std::string msg) {
  return from_record(core::api_error(kind, std::move(code), std::move(msg)));
}
Error op_not_found(std::string code, std::string msg) {
  return op_api_error(core::ApiErrorKind::NotFound, std::move(code), std::move(msg));
}
Error op_invalid(std::string msg) {
  return op_api_error(core::ApiErrorKind::Invalid, "invalid_argument", std::move(msg));
}
Error op_conflict(std::string code, std::string msg) {
  return op_api_error(core::ApiErrorKind::Conflict, std::move(code), std::move(msg));
}
Error op_unavailable(std::string msg) {
  return op_api_error(core::ApiErrorKind::Unavailable, "unavailable", std::move(msg));
}
Error op_internal(std::string msg) {
  return op_api_error(core::ApiErrorKind::Internal, "internal", std::move(msg));
}
Error op_denied(std::string text) { return core::error_from(core::Denied{std::move(text)}); }
Error op_ambiguous(std::string text) { return core::error_from(core::Ambiguous{std::move(text)}); }

Error unknown_op_error(std::string_view name) {
  auto e = core::api_error(core::ApiErrorKind::NotFound, "unknown_op", fmt::format("no operation `{}`", name));
  e.hint = "`halvorix call` lists the operations";
  return from_record(std::move(e));
}

Error op_error_with_hint(Error error, std::string hint) {
  if (const auto* api = error.payload_as<core::ApiError>()) {
    auto copy = *api;
    copy.hint = std::move(hint);
    error.set_payload(std::move(copy));
    return error;
  }
  auto e = core::api_error(core::ApiErrorKind::Invalid, "invalid_argument", error.to_string());
  e.hint = std::move(hint);
  return from_record(std::move(e));
}

Error repo_not_registered_error(std::string_view repo) {
  auto e = core::api_error(core::ApiErrorKind::NotFound, "not_found", fmt::format("{} is not registered", repo));
  e.hint = "or your token can't see it: `halvorix call repos` lists what it reaches";
  return from_record(std::move(e));
}

Error log_gone_error(std::string_view subject) {
  return op_not_found("not_found", fmt::format("the log of {} is no longer kept", subject));
}

void add_change_refs(nlohmann::json& value, int depth) {
  if (value.is_array()) {
    for (auto& v : value) add_change_refs(v, depth);
    return;
  }
  if (!value.is_object()) return;
  auto repo = value.find("repo");
  auto change = value.find("change");
  if (repo != value.end() && repo->is_string() && change != value.end() && !value.contains("ref")) {
    std::optional<uint64_t> n;
    if (change->is_number_unsigned()) n = change->get<uint64_t>();
    else if (change->is_number_integer() && change->get<int64_t>() >= 0) n = static_cast<uint64_t>(change->get<int64_t>());
    if (n) value["ref"] = fmt::format("{}#{}", repo->get_ref<const std::string&>(), *n);
  }
  if (depth < 3)
    for (auto& [k, v] : value.items()) add_change_refs(v, depth + 1);
}

void add_iso_times(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& v : value) add_iso_times(v);
    return;
  }
  if (!value.is_object()) return;
  std::vector<std::pair<std::string, std::string>> additions;
  for (auto& [k, v] : value.items()) {
    if (!detail_op_answer::is_time_key(k)) continue;
    auto secs = detail_op_answer::plausible_second(v);
    if (!secs) continue;
    std::string twin = k + "_iso";
    if (value.contains(twin)) continue;
    additions.emplace_back(std::move(twin), format_utc_timestamp(*secs));
  }
  for (auto& [k, v] : value.items()) add_iso_times(v);
  for (auto& [k, text] : additions) value[k] = std::move(text);
}

void shape_answer(nlohmann::json& answer) {
  add_change_refs(answer, 0);
  add_iso_times(answer);
}

std::string format_utc_timestamp(int64_t secs) {
  if (secs < -377705116800LL || secs >= 253402300800LL) secs = 0;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const auto [y, m, d] = core::civil_from_days(days);
  const std::string year = y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

}  // namespace halvorix::daemon
