/*
 * Builds one-line phrases saying which outside step was under way, for callers to attach to a
 * failure. The functions share no state and check nothing: arguments go into the text as given,
 * apart from a source being trimmed and a pushed commit being cut short. Lists are joined in the
 * order they arrive.
 */
#include "core/context_texts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace halvorix::core {

namespace detail_context_texts {
// Returns a view into `s`, not a copy, so the text behind it must outlive the result.
std::string_view trimmed_source(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  // At least one non-blank byte exists here, so the search from the end finds one too. For "  ab "
  // the first is at 2 and the last at 3, giving a length of 2.
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}
}  // namespace detail_context_texts

std::string pushing_context(std::string_view commit, std::string_view branch, std::string_view repo) {
  // A commit shorter than 12 characters is shown whole, as substr stops at the end.
  return fmt::format("pushing {} to {}@{}", commit.substr(0, 12), branch, repo);
}

std::string fetching_context(std::string_view source, std::string_view ref) {
  return fmt::format("fetching {} at {}", detail_context_texts::trimmed_source(source), ref);
}

std::string lacks_commit_context(std::string_view source, std::string_view commit) {
  return fmt::format("{} has no commit {}", detail_context_texts::trimmed_source(source), commit);
}

std::string reading_changes_context(std::string_view change, std::span<const std::string> paths) {
  return fmt::format("reading what {} changes in {}", change, fmt::join(paths, ", "));
}

std::string unsigned_context(std::string_view release_path) {
  return fmt::format("{} is unsigned (no {}.sig)", release_path, release_path);
}

// Arguments are joined by single spaces without quoting, so one argument holding a space looks
// like two. The text is for reading, not for running again.
std::string git_context(std::span<const std::string> args) { return fmt::format("git {}", fmt::join(args, " ")); }

std::string flake_entry_context(std::string_view test, std::string_view record_path) {
  return fmt::format("the flake ledger's entry for {} ({}) does not parse", test, record_path);
}

std::string reaching_context(std::string_view address, bool ca_pinned) {
  if (ca_pinned) return fmt::format("reaching {}", address);
  return fmt::format(
      "reaching {} (an install on its own CA needs --ca sha256:<its pin>, shown where the token was minted)", address);
}

std::string running_context(std::string_view command) { return fmt::format("running {}", command); }

std::string unprobed_context(std::string_view probed, std::span<const std::string> names) {
  return fmt::format("{} could not be probed for {}", probed, fmt::join(names, ", "));
}

std::string untrusted_install_context(std::string_view address) {
  return fmt::format("{} has a certificate this machine does not trust, and serves no CA of its own at /ca.crt",
                     address);
}

std::string opening_context(std::string_view from, std::string_view to) {
  return fmt::format("opening {} → {}", from, to);
}

std::string rewriting_context(std::string_view file_key) { return fmt::format("rewriting zazo/{}.jsonl", file_key); }

std::string secrets_context(std::string_view tenant) { return fmt::format("{}: its secrets", tenant); }

std::string moving_context(std::string_view moved) { return fmt::format("moving {}", moved); }

}  // namespace halvorix::core
