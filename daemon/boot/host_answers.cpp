/*
 * Builds the fixed texts, answers and errors the operator sees from JSON values and error chains.
 * The functions keep no state, and those that describe JSON read their fields through text_at, so
 * malformed input yields a default text instead of an exception.
 */
#include "daemon/boot/host_answers.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/error_records.hpp"

namespace halvorix::daemon {

namespace detail_host_answers {

// Empty for a non-object, a missing key or a value that is not a string; callers supply the
// fallback.
std::optional<std::string> text_at(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace detail_host_answers

Error argument_error(const Error& error) {
  return core::error_from(core::api_error(core::ApiErrorKind::Invalid, "invalid_argument", error.to_string()));
}

nlohmann::json said_answer(const std::vector<std::string>& said) { return nlohmann::json{{"said", said}}; }

std::string ui_reach_text(UiReach reach, uint16_t port) {
  // Indexed by the enum's value (lan 0, local 1, cloud 2), so the order here must follow UiReach.
  static constexpr std::array<std::string_view, 3> kTexts{"every interface (the LAN)", "this machine alone",
                                                          "this machine and the cloud link"};
  return fmt::format("{}, port {}", kTexts[static_cast<size_t>(reach)], port);
}

std::string channel_text(const nlohmann::json& channel) {
  using detail_host_answers::text_at;
  // A repo that is present but empty still wins over the url; only a missing or non-string one
  // falls back.
  std::string out = text_at(channel, "repo").value_or(text_at(channel, "url").value_or(""));
  if (auto pin = text_at(channel, "pin")) out += fmt::format(" (pinned to {})", *pin);
  return out;
}

std::string update_result_text(const nlohmann::json& last_update) {
  using detail_host_answers::text_at;
  // With only `to` set, to 1.4, this reads "The update to 1.4 was refused: no reason given".
  return fmt::format("The update to {} was {}: {}", text_at(last_update, "to").value_or("a new release"),
                     text_at(last_update, "result").value_or("refused"),
                     text_at(last_update, "why").value_or("no reason given"));
}

Error refused_install_error(const Error& error) {
  return Error(fmt::format("refusing to install: {}. The binary or its signature was changed, or it was not signed by "
                           "the Halvorix release key. Nothing was installed.",
                           error.to_string()));
}

std::string text_or_empty(const Result<std::string>& read) { return read ? *read : std::string(); }

}  // namespace halvorix::daemon
