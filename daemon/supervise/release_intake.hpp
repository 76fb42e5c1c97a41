#pragma once
// Releases reach an install only through the home's `updates` folder, and
// only signed: staging checks the detached Ed25519 signature against the
// trusted keys, writes the binary with its signature and checksum into a
// hidden folder, checks that it runs and reports a version, and renames the
// folder to the version. Before a staged release is offered it is checked
// again (files present, checksum equal, signature good).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// The version staged.
Result<std::string> accept_signed_release(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                          std::string_view bytes, std::string_view signature,
                                          const std::optional<std::string>& published, bool for_approval);
// A binary file with its ".sig" beside it.
Result<std::string> stage_release_file(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                       const std::filesystem::path& binary);

struct StagedProblem {
  std::string text;
  bool definitive = false;  // the release, unchanged, will never be good
};
std::optional<StagedProblem> check_staged_release(const std::vector<std::string>& keys,
                                                  const std::filesystem::path& folder);
// Whether any key line verifies the signature; the error text otherwise.
Status verify_with_any_key(const std::vector<std::string>& keys, std::string_view bytes,
                           std::string_view signature);

}  // namespace halvorix::daemon
