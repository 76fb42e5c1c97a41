#pragma once
// Marks on failures that are this machine's, not the caller's: another
// program that failed (git, a tool) and an HTTP request that got no answer
// (refused, timed out, TLS). They travel as the error's payload, so the op
// layer can answer them as internal failures whatever text they carry.

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "bound/child_process.hpp"

namespace halvorix::bound {

// Another program ran and failed (a non-zero exit, a signal).
struct ChildFailed {
  std::string program;
};

// What a TLS failure said of the server's certificate: not about the
// certificate, not valid for the host name asked for, or any other fault
// (an issuer this machine does not trust, as a rule); or, before any
// certificate, that the TLS library refused the caller's own authority as a
// trust anchor.
enum class TlsFault : uint8_t { none, name_mismatch, untrusted, ca_refused };

// An HTTP request that got no answer at all.
struct HttpUnanswered {
  std::string target;
  TlsFault tls = TlsFault::none;
};

inline Error child_failed(std::string program, Error error) {
  error.set_payload(ChildFailed{std::move(program)});
  return error;
}
inline Error http_unanswered(std::string target, Error error) {
  error.set_payload(HttpUnanswered{std::move(target)});
  return error;
}

// Whether the error is one of these, or a child stopped at its deadline.
inline bool is_process_or_http_fault(const Error& error) {
  return error.payload_as<ChildFailed>() || error.payload_as<HttpUnanswered>() ||
         error.payload_as<StoppedAtDeadline>();
}

}  // namespace halvorix::bound
