#pragma once
// The context messages the daemon's modules put on a failure where an outside
// step fails (a push, a fetch, a command, a peer reached). Each is formed only
// once the step has failed; callers pass it to `result_context` or
// `io_result_context` (base/error.hpp), or to Error::context.

#include <span>
#include <string>
#include <string_view>

namespace halvorix::core {

// The text of the marker error of a failed forge call.
inline constexpr std::string_view kForgeCallFailed = "a forge call failed";

// A tested commit's push after a landing: the commit cut to 12 characters.
std::string pushing_context(std::string_view commit, std::string_view branch, std::string_view repo);
// A task's source: the source trimmed of surrounding white space.
std::string fetching_context(std::string_view source, std::string_view ref);
std::string lacks_commit_context(std::string_view source, std::string_view commit);
// The setup wizard's diff of a change over some paths.
std::string reading_changes_context(std::string_view change, std::span<const std::string> paths);
// A release file whose signature file ("<path>.sig") cannot be read.
std::string unsigned_context(std::string_view release_path);
std::string git_context(std::span<const std::string> args);
std::string flake_entry_context(std::string_view test, std::string_view record_path);
// A host joining an install; without a pinned CA the text says how to give one.
std::string reaching_context(std::string_view address, bool ca_pinned);
std::string running_context(std::string_view command);
std::string unprobed_context(std::string_view probed, std::span<const std::string> names);
std::string untrusted_install_context(std::string_view address);
std::string opening_context(std::string_view from, std::string_view to);
// A check plan's journal: the store key "zazo/<file key>.jsonl".
std::string rewriting_context(std::string_view file_key);
std::string secrets_context(std::string_view tenant);
std::string moving_context(std::string_view moved);

}  // namespace halvorix::core
