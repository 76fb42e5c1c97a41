#pragma once
// Scrubbing the secrets handed to a job from what it printed, before the
// output is stored or shown: each secret in its plain form and in the forms
// a script is likely to print it in (base64 in both common alphabets, also
// of a longer text the secret sits in at any byte offset, percent-encoding
// in both cases, JSON string escaping). A secret's forms are made once
// (`redactor_for_secret`), joined with other secrets' as the caller likes,
// and applied to a text (`redact_text`), longest form first, each occurrence
// written "***".

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::core {

// The forms, longest first; none shorter than 4 bytes (a secret of 1 to 3
// bytes gives none).
using RedactionSet = std::vector<std::string>;

RedactionSet redactor_for_secret(std::string_view secret);

// Every non-overlapping occurrence of every form, in the set's order,
// replaced by "***".
std::string redact_text(const RedactionSet& set, std::string_view text);

// The forms of each value in turn, in the order `redactor_for_secret` gives
// them (a map's values in name order; its names do not count); a value of
// 3 bytes or fewer gives none. Neither sorted nor thinned.
std::vector<std::string> secret_forms(const std::vector<std::string>& values);
std::vector<std::string> secret_forms(const std::map<std::string, std::string>& values);

// A set made of gathered forms: longest first (a stable sort, so forms of
// one length keep their order), each form equal to the one just before it
// dropped.
RedactionSet redaction_set_of(std::vector<std::string> forms);

// The set of several secrets: `redaction_set_of` their `secret_forms`.
RedactionSet redactor_for_secrets(const std::vector<std::string>& secrets);

}  // namespace halvorix::core
