#pragma once
// What a command gives back, and how that becomes the process's exit code.

#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/error.hpp"

namespace halvorix::cli {

// True: the command did what it was asked. False: it ran, and its answer is a
// plain no (exit code 1). A failure carries its chain of context messages.
using Outcome = Result<bool>;

// The HTTP status of the failures that carry one: an install's error answer
// (core::ApiFailure), the API's error record (core::ApiError) or a refusal of
// permission (core::Denied, 403), found beneath any context callers added.
// Every other failure has none.
std::optional<std::uint16_t> status_of_failure(const Error& error);

// The exit code of a failure that carries a status: 400 -> 2, 401/403 -> 4,
// 404 -> 3 (2 when `code` is "unknown_op"), 409/422 -> 5, 429/503 -> 6,
// any other status 1.
int exit_code_for_status(std::uint16_t status, bool unknown_op);

// Writes the failure ("halvorix: " and the whole chain, then "hint: " and
// the error answer's hint when it is a text) to `err` and gives the exit code
// (2 for a failure without a status).
int report_failure(const Error& error, std::FILE* err);

// 0 for true, 1 for false, else the failure's code (printed to `err`).
int exit_code_of(const Outcome& outcome, std::FILE* err);

}  // namespace halvorix::cli
