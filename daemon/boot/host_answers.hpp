#pragma once
// Small helpers of the host-op dispatcher's answers and errors: each fixes a
// text or a shape the operator sees.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

// An ApiError (`invalid_argument`) whose message is the error's whole chain.
Error argument_error(const Error& error);
// {"said": [...]}.
nlohmann::json said_answer(const std::vector<std::string>& said);
// How far the UI reaches, in the order of these texts.
enum class UiReach : uint8_t { lan, local, cloud };
// "{reach text}, port {}".
std::string ui_reach_text(UiReach reach, uint16_t port);
// The channel's repo (else its url), then " (pinned to {})" when pinned.
std::string channel_text(const nlohmann::json& channel);
// "The update to {} was {}: {}" with defaults for missing fields.
std::string update_result_text(const nlohmann::json& last_update);
// "refusing to install: {}. The binary or its signature was changed, ...".
Error refused_install_error(const Error& error);
// The text, or "" when the read failed.
std::string text_or_empty(const Result<std::string>& read);

}  // namespace halvorix::daemon
