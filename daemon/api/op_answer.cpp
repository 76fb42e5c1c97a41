/*
 * Turns errors into a status and JSON body, and adds readable members to successful answers. The
 * op_ constructors pack a record from core into an Error, and op_error_json later unpacks it
 * through core::error_answer. On the success side, shape_value walks an answer once and changes it
 * in place, adding `ref` beside a repo and change number and an ISO text beside a unix time.
 * Members that already exist are left as they are, so shaping an answer twice adds nothing the
 * second time.
 */
#include "daemon/api/op_answer.hpp"

#include <array>
#include <optional>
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

// A key matches by its whole name or by the ending `_at`: `created` and `landed_at` pass,
// `created_by` and `format` do not.
bool is_time_key(std::string_view key) {
  for (auto k : kTimeKeys)
    if (k.size() == key.size() && k == key) return true;
  return key.size() >= 3 && key.ends_with("_at");
}

// A whole second from 2001-09-09T01:46:40Z to 2099-12-31T23:59:59Z.
std::optional<int64_t> plausible_second(const nlohmann::json& v) {
  int64_t n = 0;
  // Unsigned values are tested first because is_number_integer is true for them as well. The upper
  // bound is checked before the cast, so a huge value cannot turn into a negative one.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > 4102444799ULL) return std::nullopt;
    n = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else {
    return std::nullopt;
  }
  // The lower bound keeps small numbers under a time key from being shown as dates: `since`
  // holding 3600 gets no twin.
  if (n < 1000000000 || n > 4102444799LL) return std::nullopt;
  return n;
}

Error from_record(ApiError record) { return core::error_from(std::move(record)); }

}  // namespace detail_op_answer

using detail_op_answer::from_record;

// `body` is replaced whole, whatever it held before.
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
      // A non-negative whole number may be stored as unsigned or as signed, depending on how the
      // JSON was built, so both forms are read. An `eta_secs` of 45 gives 45; -5, 1.5 or a text
      // falls through to 20.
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
// Denied and Ambiguous are record types of their own, so no kind or code is picked here.
Error op_denied(std::string text) { return core::error_from(core::Denied{std::move(text)}); }
Error op_ambiguous(std::string text) { return core::error_from(core::Ambiguous{std::move(text)}); }

Error unknown_op_error(std::string_view name) {
  auto e = core::api_error(core::ApiErrorKind::NotFound, "unknown_op", fmt::format("no operation `{}`", name));
  e.hint = "`halvorix call` lists the operations";
  return from_record(std::move(e));
}

Error op_error_with_hint(Error error, std::string hint) {
  if (const auto* api = error.payload_as<core::ApiError>()) {
    // payload_as gives read-only access, so the record is copied, changed and put back. The copy
    // has to be made before set_payload replaces the record that `api` points to.
    auto copy = *api;
    copy.hint = std::move(hint);
    error.set_payload(std::move(copy));
    return error;
  }
  auto e = core::api_error(core::ApiErrorKind::Invalid, "invalid_argument", error.to_string());
  e.hint = std::move(hint);
  return from_record(std::move(e));
}

// A repo that does not exist and one the token cannot see get the same answer, which is why the
// hint names the second case.
Error repo_not_registered_error(std::string_view repo) {
  auto e = core::api_error(core::ApiErrorKind::NotFound, "not_found", fmt::format("{} is not registered", repo));
  e.hint = "or your token can't see it: `halvorix call repos` lists what it reaches";
  return from_record(std::move(e));
}

Error log_gone_error(std::string_view subject) {
  return op_not_found("not_found", fmt::format("the log of {} is no longer kept", subject));
}

namespace detail_op_answer {

// `ref` added to an object holding `repo` and a change number, and none yet.
void add_change_ref(nlohmann::json::object_t& members) {
  auto repo = members.find("repo");
  if (repo == members.end() || !repo->second.is_string()) return;
  auto change = members.find("change");
  if (change == members.end()) return;
  std::optional<uint64_t> n;
  if (change->second.is_number_unsigned()) n = change->second.get<uint64_t>();
  else if (change->second.is_number_integer() && change->second.get<int64_t>() >= 0)
    n = static_cast<uint64_t>(change->second.get<int64_t>());
  if (!n) return;
  // The members are kept sorted by key, so one lower_bound both finds an existing `ref` and gives
  // the place to insert a new one. Repo `a/b` with change 12 yields `a/b#12`.
  auto at = members.lower_bound("ref");
  if (at != members.end() && at->first == "ref") return;
  members.emplace_hint(at, "ref", fmt::format("{}#{}", repo->second.get_ref<const std::string&>(), *n));
}

// The ISO twin of the member at `it`, when it is a time key holding a
// plausible second and has none yet. A twin sorts after its key, and is no
// time key itself.
void add_iso_twin(nlohmann::json::object_t& members, nlohmann::json::object_t::iterator it) {
  if (!is_time_key(it->first)) return;
  auto secs = plausible_second(it->second);
  if (!secs) return;
  std::string twin = it->first + "_iso";
  // Inserting into the map leaves other iterators valid, so the walk that passed `it` can go on.
  // `at` holding 1700000000 gains `at_iso` with `2023-11-14T22:13:20Z`.
  auto at = members.lower_bound(twin);
  if (at != members.end() && at->first == twin) return;
  members.emplace_hint(at, std::move(twin), format_utc_timestamp(*secs));
}

// Both shapings in one walk: refs down to `depth` 3, twins at every depth.
void shape_value(nlohmann::json& value, int depth) {
  if (value.is_array()) {
    // Lists do not count as a level: an object in a list directly under the answer is at depth 1.
    for (auto& v : value.get_ref<nlohmann::json::array_t&>()) shape_value(v, depth);
    return;
  }
  if (!value.is_object()) return;
  auto& members = value.get_ref<nlohmann::json::object_t&>();
  if (depth <= 3) add_change_ref(members);
  for (auto it = members.begin(); it != members.end(); ++it) {
    // A time key holding an object or a list gets no twin itself; its contents are walked instead.
    if (it->second.is_structured()) shape_value(it->second, depth + 1);
    else add_iso_twin(members, it);
  }
}

// The same twins as shape_value makes, for callers that want no refs; it needs no depth because
// twins have no limit.
void iso_times_below(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& v : value.get_ref<nlohmann::json::array_t&>()) iso_times_below(v);
    return;
  }
  if (!value.is_object()) return;
  auto& members = value.get_ref<nlohmann::json::object_t&>();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->second.is_structured()) iso_times_below(it->second);
    else add_iso_twin(members, it);
  }
}

}  // namespace detail_op_answer

void add_change_refs(nlohmann::json& value, int depth) {
  if (value.is_array()) {
    for (auto& v : value.get_ref<nlohmann::json::array_t&>()) add_change_refs(v, depth);
    return;
  }
  if (!value.is_object()) return;
  auto& members = value.get_ref<nlohmann::json::object_t&>();
  detail_op_answer::add_change_ref(members);
  // The value at hand gets its ref before this test, so from a start of 0 the objects at depths 0
  // to 3 are covered, as in shape_value.
  if (depth < 3)
    for (auto& [k, v] : members) add_change_refs(v, depth + 1);
}

void add_iso_times(nlohmann::json& value) { detail_op_answer::iso_times_below(value); }

void shape_answer(nlohmann::json& answer) { detail_op_answer::shape_value(answer, 0); }

// A part shaped apart from its answer needs its true depth here, or it would get refs at other
// levels than when shaped in place.
void shape_answer_at(nlohmann::json& value, int depth) { detail_op_answer::shape_value(value, depth); }

bool is_iso_time_key(std::string_view key) { return detail_op_answer::is_time_key(key); }

// The bounds repeat those of plausible_second and must change together with them.
bool is_plausible_second(int64_t secs) { return secs >= 1000000000 && secs <= 4102444799LL; }

void append_utc_timestamp(std::string& out, int64_t secs) {
  if (secs < -377705116800LL || secs >= 253402300800LL) secs = 0;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division rounds toward zero, so times before 1970 need a step back. Second -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const auto [y, m, d] = core::civil_from_days(days);
  // A negative year needs one more character for its sign than the fixed layout below has room
  // for.
  if (y < 0) {
    out += fmt::format("-{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", -y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
    return;
  }
  // Written digit by digit: an answer of many rows writes many.
  const size_t at = out.size();
  // The separators come with this text and only the digits are overwritten, at offsets from `at`,
  // so what `out` already held stays untouched. The range check above keeps the year within four
  // digits.
  out += "0000-00-00T00:00:00Z";
  const auto two = [&out, at](size_t from, int64_t n) {
    out[at + from] = static_cast<char>('0' + n / 10);
    out[at + from + 1] = static_cast<char>('0' + n % 10);
  };
  two(0, y / 100);
  two(2, y % 100);
  two(5, m);
  two(8, d);
  two(11, rem / 3600);
  two(14, rem / 60 % 60);
  two(17, rem % 60);
}

std::string format_utc_timestamp(int64_t secs) {
  std::string out;
  append_utc_timestamp(out, secs);
  return out;
}

}  // namespace halvorix::daemon
