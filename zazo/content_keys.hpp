#pragma once
// Content keys: short texts equal exactly when the inputs that went into
// them are equal, under which move judging reuses a check's earlier result.
// Each is the SHA-256 of a joined byte string, as 64 lower-case hex digits;
// the byte strings are fixed so that keys a new build computes match the
// keys already stored. Texts go in unchanged, separated by NUL and line
// feed bytes (a text holding one is not escaped).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::zazo {

// first NUL second NUL, the names in byte order each and a NUL, one more NUL,
// then the pairs in order of key and value, each key NUL value LF. The
// callers' order of names and pairs does not count.
std::string content_key(std::string_view first, std::string_view second, const std::vector<std::string>& names,
                        const std::vector<std::pair<std::string, std::string>>& pairs);

// "env" NUL first NUL second.
std::string env_content_key(std::string_view first, std::string_view second);

}  // namespace halvorix::zazo
