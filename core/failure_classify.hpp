#pragma once
// Failure signatures: a failure named by what kind of failure it is rather
// than by the run that met it (`missing-tool:cargo-deny`,
// `test-failure:unit`), whose problem it is (the system's, in between, or
// the tenant's) and whether a fixer covers it or a configuration line would
// avoid it. Every red, infrastructure failure, conflict, stall and wrong red
// the daemon meets becomes one "signature" fact. The classifier's only state
// is its built-in rules document, parsed once.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fact.hpp"
#include "core/failure_class.hpp"

namespace halvorix::core {

// The failure handed to the classifier; any field may be empty.
struct FailureInput {
  std::string kind;   // "stall", "wrong_red", "conflict", "infra"; "red", "config" or another for the general rules
  std::string check;  // the check, or the stall alarm's name
  std::string text;   // the message or the output's excerpt
  std::vector<std::string> paths;  // the paths in conflict
  std::string push;                // a settled conflict's push: "pushed", why it was refused, or empty
  std::string subject;             // what the failure is about beyond the check
};

struct FixFixable {
  friend bool operator==(const FixFixable&, const FixFixable&) = default;
};
struct FixSuggest {
  std::string line;  // the configuration line that would avoid the failure
  friend bool operator==(const FixSuggest&, const FixSuggest&) = default;
};
struct FixNone {
  friend bool operator==(const FixNone&, const FixNone&) = default;
};
using SignatureFix = std::variant<FixFixable, FixSuggest, FixNone>;

// "fixable", "suggest" or "none".
std::string_view fix_word(const SignatureFix& fix);

struct Signature {
  std::string fingerprint;
  SignatureFix fix = FixNone{};
  FailureClass klass = FailureClass::yours;
  friend bool operator==(const Signature&, const Signature&) = default;
};

// Whether `word` occurs in `text` where the characters around it (when
// there are any) are neither letters, digits nor "_"; every occurrence is
// tried.
bool contains_word(std::string_view text, std::string_view word);

// The first rule that applies, from the kind of failure to the catch-all
// "red:{check}". The daemon's own lines of a run's output ("halvorix: ...",
// the host's state during the run and the like) are not the check's and
// take no part, unless the failure is an infrastructure one, whose text is
// the daemon's own account of it.
Signature classify_failure(const FailureInput& in);

// The "signature" fact of one occurrence, id "sig:{key}", actor "engine";
// its data holds the check, class, failure, fingerprint, fix, suggested
// line, minutes lost, a redacted sample of at most 400 characters and the
// subject. The caller appends it.
Fact failure_signature_fact(std::string_view key, uint64_t at, std::string_view repo, std::string_view change,
                            const FailureInput& in, uint64_t minutes_lost);

}  // namespace halvorix::core
