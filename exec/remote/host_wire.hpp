#pragma once
// The host wire: one WebSocket connection inside TLS between a joined compute
// host and its install, shared by both ends. The frame coder with its limits
// (a frame of at most 1 MiB, a message of at most 4 MiB), the receive and
// send operations over one connection (`WireLink`), the facts a host gives
// of itself (`Report`) and the small texts both ends compute (the WebSocket
// accept value, the text a host signs to connect). Calls nothing beyond
// base/ and OpenSSL; the install's side (daemon/pull/host_connect) and the
// host's agent (daemon/pull/host_agent) are built on it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::exec {

inline constexpr size_t kWireFrameLimit = 1048576;    // 1 MiB
inline constexpr size_t kWireMessageLimit = 4194304;  // 4 MiB
inline constexpr size_t kWireReadChunk = 65536;
inline constexpr size_t kWireInputChunk = 262144;     // bytes of one "in"
inline constexpr std::string_view kHostExporterLabel = "EXPORTER-halvorix-host-connect-v1";

// The facts a host gives of itself (in "auth" and "load"; kept with the
// host's record). Every field has its default when absent.
struct Report {
  uint32_t cpus = 0;
  uint64_t memory = 0;       // bytes
  uint64_t memory_free = 0;  // bytes
  double pressure = 0.0;     // load per processor
  uint32_t running = 0;
  std::optional<uint32_t> uid;
  bool draining = false;
  std::optional<std::string> why;
  std::string os;
  std::string arch;
  std::string version;
  friend bool operator==(const Report&, const Report&) = default;
};

// A value that does not read as a Report (a field of the wrong type, not an
// object, absent) gives the all-default Report.
Report read_report(const nlohmann::json& value);
// The report as a JSON value (keys in byte order), `uid` null when unknown
// and `why` left out when absent.
nlohmann::json report_json(const Report& r);
// The same keys in the record's own order, for the host's stored record,
// which is written indented.
nlohmann::ordered_json report_ordered_json(const Report& r);

// One decoded frame, with what of its header a link judges it by.
struct WireFrame {
  bool fin = true;
  uint8_t opcode = 0;
  std::string payload;
  uint8_t reserved = 0;         // the three RSV bits, as they stand in the first byte
  bool masked = false;
  bool shortest_length = true;  // its length written in the shortest form
};

// One RFC 6455 frame with FIN set: masked with a fresh key when asked.
// Fails only when the random source does ("random: {}").
Result<std::string> encode_ws_frame(uint8_t opcode, std::string_view payload, bool mask);
// The frame at the front of `buffer` (removed from it), none when it does not
// hold a whole frame yet; a 64-bit length over 1 MiB fails with "a frame of
// {} bytes" before any payload is read. It judges nothing else of the frame:
// a link says which frames it takes (WireLink::recv).
Result<std::optional<WireFrame>> decode_ws_frame(std::string& buffer);

// The base64 of SHA-1 over the key and the RFC 6455 GUID.
std::string websocket_accept(std::string_view key);
// The value of the first `Sec-WebSocket-Accept` line of an answer's head
// (lines end at LF, a CR before it dropped; the name trimmed and matched
// without regard to ASCII case; the value trimmed); none when no line has it.
std::optional<std::string> websocket_accept_value(std::string_view head);
// "halvorix-host-connect-v2\n{id}\n{nonce}\n{hex of exporter}\n".
std::string host_connect_text(std::string_view host_id, std::string_view nonce, std::string_view exporter);
// Bytes from the operating system's random source ("random: {}").
Result<std::string> random_bytes(size_t n);

// The error of a link whose stream ended or that got a close frame: the
// install prints every failure but this one.
struct WireClosed {};
Error wire_closed_error();
bool is_wire_closed(const Error& e);

// What one read of the stream gave.
struct WireRead {
  size_t bytes = 0;        // 0 with !timed_out: the end of the stream
  bool timed_out = false;  // would-block, timed out or interrupted
};

// The TLS stream under a link: reads and writes bounded by a deadline the
// caller sets before each call.
class WireStream {
 public:
  virtual ~WireStream() = default;
  virtual void set_deadline(std::chrono::nanoseconds from_now) = 0;
  virtual Result<WireRead> read_some(char* buf, size_t n) = 0;
  // Writes every byte, then flushes.
  virtual Status write_all(std::string_view bytes) = 0;
  // The socket a wait polls, -1 when there is none (then a read waits for
  // its deadline); and whether bytes came off it already that a read gives
  // at once (decrypted TLS records not yet read).
  virtual int poll_fd() const { return -1; }
  virtual bool has_buffered() const { return false; }
};

// How a link's wait ended.
enum class WireWait : uint8_t { readable, woken, timed_out };

// One connection, owned by the one thread that serves it.
class WireLink {
 public:
  // `mask`: the host's side masks every frame it sends. `initial`: the bytes
  // that came behind the upgrade.
  WireLink(WireStream& stream, bool mask, std::string initial = {});

  struct Received {
    std::vector<nlohmann::json> messages;
    bool arrived = false;  // bytes came, or pending messages were handed out
  };
  Result<Received> recv();
  // Waits until the stream has bytes to read, `wake_fd` (-1: none) turns
  // readable, or `limit` passes. A stream it cannot poll, or messages
  // already waiting, count as readable at once: the read then waits.
  WireWait wait(int wake_fd, std::chrono::nanoseconds limit);
  Status send_json(const nlohmann::json& value);
  Status send_frame(uint8_t opcode, std::string_view payload);
  // Puts messages back in front of the pending ones, keeping their order.
  void unread(std::vector<nlohmann::json> messages);
  bool closed() const { return closed_; }
  WireStream& stream() { return stream_; }

 private:
  Result<std::vector<nlohmann::json>> drain_frames();
  // The frames RFC 6455 says the link fails on: reserved bits set, a length
  // not in its shortest form, a frame masked the wrong way for this side
  // (the host masks every frame, the install none), a control frame that is
  // fragmented or carries more than 125 bytes.
  Status judge_frame(const WireFrame& frame) const;

  WireStream& stream_;
  bool mask_ = false;
  bool closed_ = false;
  std::string read_buffer_;
  std::string message_buffer_;
  std::deque<nlohmann::json> pending_;
};

// The Ed25519 signature (base64 texts, trimmed, white space inside skipped)
// of `message` under the 32-byte public key; false for anything that does
// not decode or verify.
bool verify_ed25519_b64(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace halvorix::exec

namespace halvorix::base {

// A host's report as kept in its record: every key may be missing (its
// default), `why` is left out when there is none.
template <>
struct Shape<exec::Report> {
  using R = exec::Report;
  static constexpr std::string_view name = "HostReport";
  static constexpr auto keys = KeyList{
      key("cpus", &R::cpus),         key("memory", &R::memory), key("memory_free", &R::memory_free),
      key("pressure", &R::pressure), key("running", &R::running), key("uid", &R::uid),
      key("draining", &R::draining), key("why", &R::why, omit_empty), key("os", &R::os),
      key("arch", &R::arch),         key("version", &R::version)};
};

}  // namespace halvorix::base
