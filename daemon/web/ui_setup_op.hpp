#pragma once
// `ui_setup`: how the web UI is reached, decided by the operator: who
// reaches it, its port and its certificate. The arguments are merged with
// what is recorded, checked, the certificate made or loaded, and only then
// the `ui` entry of `setup.json` written.

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

Result<nlohmann::json> ui_setup_op(const std::filesystem::path& home, const nlohmann::json& args);

}  // namespace halvorix::daemon
