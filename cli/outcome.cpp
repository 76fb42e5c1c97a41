#include "cli/outcome.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/error_records.hpp"

namespace halvorix::cli {

std::optional<std::uint16_t> status_of_failure(const Error& error) {
  if (const auto* answer = error.payload_as<core::ApiFailure>()) return answer->status;
  if (const auto* api = error.payload_as<core::ApiError>()) return core::api_status(api->kind);
  if (error.payload_as<core::Denied>() != nullptr) return std::uint16_t{403};
  return std::nullopt;
}

int exit_code_for_status(std::uint16_t status, bool unknown_op) {
  switch (status) {
    case 400:
    case 501:
      return 2;
    case 401:
    case 403:
      return 4;
    case 404:
      return unknown_op ? 2 : 3;
    case 409:
    case 422:
      return 5;
    case 429:
    case 503:
      return 6;
    default:
      return 1;
  }
}

int report_failure(const Error& error, std::FILE* err) {
  fmt::print(err, "halvorix: {}\n", error.to_string());
  core::ErrorAnswer answer = core::error_answer(error);
  const nlohmann::json& body = answer.body;
  if (body.is_object()) {
    auto hint = body.find("hint");
    if (hint != body.end() && hint->is_string()) {
      fmt::print(err, "hint: {}\n", hint->get<std::string>());
    }
  }
  std::fflush(err);
  auto status = status_of_failure(error);
  if (!status) return 2;
  bool unknown_op = false;
  if (body.is_object()) {
    auto code = body.find("code");
    unknown_op = code != body.end() && code->is_string() && *code == "unknown_op";
  }
  return exit_code_for_status(*status, unknown_op);
}

int exit_code_of(const Outcome& outcome, std::FILE* err) {
  if (outcome) return *outcome ? 0 : 1;
  return report_failure(outcome.error(), err);
}

}  // namespace halvorix::cli
