#pragma once
// The forge clients' HTTP layer. Clients never speak HTTP themselves: they
// build a TransportRequest and hand it to a Transport, which gives back an
// answer of any status (a 4xx or 5xx is an answer, not an error: the caller
// decides what a status means). Only a failure to reach the server, or to
// read a successful answer, is an error.
//
// `send` carries JSON API calls (answers up to 10 MiB); `transfer` carries
// files (up to 1 GiB, under the longer `git` deadline). Both give the body's
// bytes as they came, stop reading as soon as a body passes its cap, and run
// under the process-wide deadlines.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::bound {
struct HttpResponse;
}

namespace halvorix::forge {

using ForgeDuration = std::chrono::nanoseconds;

struct TransportRequest {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  std::string url;     // absolute
  std::optional<std::string> body;  // bytes; `transfer` takes its body apart
  std::map<std::string, std::string> headers;  // one value per name, byte order
};

struct TransportAnswer {
  uint16_t status = 0;
  // Lower-cased names; the first value of each name, trimmed; a value with
  // anything but tabs and printable ASCII is left out.
  std::map<std::string, std::string> headers;
  // The bytes as they came: whoever reads them as text checks them (the
  // JSON readers refuse invalid UTF-8 in a string).
  std::string body;
};

struct TransferAnswer {
  uint16_t status = 0;
  std::string body;  // bytes
};

inline constexpr size_t send_body_cap = 10'485'760;          // 10 MiB
inline constexpr size_t transfer_body_cap = 1'073'741'824;   // 1 GiB

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<TransportAnswer> send(const TransportRequest& request) = 0;
  virtual Result<TransferAnswer> transfer(const TransportRequest& request, std::optional<std::string_view> body) = 0;
  // How long calls to the forge at `address` must still wait; none: go.
  virtual std::optional<ForgeDuration> backoff_left(std::string_view address) = 0;
};

using TransportHandle = std::shared_ptr<Transport>;

// The stateless transport. It trusts the system's certificate store, or only
// the authority given as PEM (a forge on an own host with a private CA, and
// the tests' fake forge).
class DirectTransport final : public Transport {
 public:
  DirectTransport() = default;
  explicit DirectTransport(std::optional<std::string> ca_pem) : ca_pem_(std::move(ca_pem)) {}

  Result<TransportAnswer> send(const TransportRequest& request) override;
  Result<TransferAnswer> transfer(const TransportRequest& request, std::optional<std::string_view> body) override;
  std::optional<ForgeDuration> backoff_left(std::string_view) override { return std::nullopt; }

 private:
  std::optional<std::string> ca_pem_;
};

TransportHandle direct_transport(std::optional<std::string> ca_pem = std::nullopt);

// The transfer road, callable without a transport object.
Result<TransferAnswer> execute_http_request(const TransportRequest& request, std::optional<std::string_view> body,
                                            const std::optional<std::string>& ca_pem = std::nullopt);

// The capped byte read of the transfer road.
Result<TransferAnswer> read_transfer_body(const bound::HttpResponse& response);

// Adds one answer header to the lower-cased map: the first value of a name
// wins; a value with anything but tabs and printable ASCII is left out.
void answer_header_entry(std::map<std::string, std::string>& headers, std::string_view name, std::string_view value);
// A trimmed header value as a whole number: an optional "+", then decimal
// digits that fit 64 bits; none for anything else.
std::optional<uint64_t> header_whole_number(std::string_view trimmed);

// How long to wait after a refusal for rate limiting, in whole seconds (1 to
// 3600); none when the answer is no such refusal.
std::optional<uint64_t> read_rate_headers(const TransportAnswer& answer);
std::optional<uint64_t> read_rate_headers_at(const TransportAnswer& answer, uint64_t now);

// The host part of an address (with its port).
std::string url_host(std::string_view address);

}  // namespace halvorix::forge
