/*
 * Codes WebSocket frames and carries JSON messages over them for both ends of a link.
 * WireLink::recv reads the stream into read_buffer_, and drain_frames cuts whole frames from it,
 * judges each, answers pings and closes, and joins fragments in message_buffer_ until the final
 * one completes a JSON value. Unfinished frames and messages stay in those buffers between calls,
 * and messages put back with unread go out before the stream is read again. The free functions
 * turn host reports to and from JSON and compute or check the handshake texts and signatures.
 */
#include "exec/remote/host_wire.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cerrno>
#include <poll.h>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::exec {

namespace detail_host_wire {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

template <class T>
bool read_unsigned(const nlohmann::json& v, T& out) {
  // A JSON value built from a signed int is taken too when it is not negative; a float such as 4.0
  // is refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return false;
  const uint64_t n = v.get<uint64_t>();
  // Checked before the cast: 4294967296 for a uint32_t field fails the read instead of turning
  // into 0.
  if (n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

// The Report of an object, none when a field has the wrong type.
std::optional<Report> report_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  Report r;
  // Unknown keys match no branch and are passed over, so a peer may send fields this side does not
  // read.
  for (const auto& [k, x] : v.items()) {
    if (k == "cpus") {
      if (!read_unsigned(x, r.cpus)) return std::nullopt;
    } else if (k == "memory") {
      if (!read_unsigned(x, r.memory)) return std::nullopt;
    } else if (k == "memory_free") {
      if (!read_unsigned(x, r.memory_free)) return std::nullopt;
    } else if (k == "pressure") {
      if (!x.is_number()) return std::nullopt;
      r.pressure = x.get<double>();
    } else if (k == "running") {
      if (!read_unsigned(x, r.running)) return std::nullopt;
    } else if (k == "uid") {
      if (x.is_null()) continue;
      uint32_t uid = 0;
      if (!read_unsigned(x, uid)) return std::nullopt;
      r.uid = uid;
    } else if (k == "draining") {
      if (!x.is_boolean()) return std::nullopt;
      r.draining = x.get<bool>();
    } else if (k == "why") {
      if (x.is_null()) continue;
      if (!x.is_string()) return std::nullopt;
      r.why = x.get<std::string>();
    } else if (k == "os" || k == "arch" || k == "version") {
      if (!x.is_string()) return std::nullopt;
      (k == "os" ? r.os : k == "arch" ? r.arch : r.version) = x.get<std::string>();
    }
  }
  return r;
}

}  // namespace detail_host_wire

Report read_report(const nlohmann::json& value) { return detail_host_wire::report_of(value).value_or(Report{}); }

namespace detail_host_wire {

// The report's keys in its own order; a JSON value puts them in byte order.
template <class J>
J report_as(const Report& r) {
  J o = J::object();
  o["cpus"] = r.cpus;
  o["memory"] = r.memory;
  o["memory_free"] = r.memory_free;
  // JSON cannot write infinity or NaN, so a pressure that is not finite goes out as null.
  o["pressure"] = std::isfinite(r.pressure) ? J(r.pressure) : J(nullptr);
  o["running"] = r.running;
  o["uid"] = r.uid ? J(*r.uid) : J(nullptr);
  o["draining"] = r.draining;
  if (r.why) o["why"] = *r.why;
  o["os"] = r.os;
  o["arch"] = r.arch;
  o["version"] = r.version;
  return o;
}

}  // namespace detail_host_wire

nlohmann::json report_json(const Report& r) { return detail_host_wire::report_as<nlohmann::json>(r); }

nlohmann::ordered_json report_ordered_json(const Report& r) {
  return detail_host_wire::report_as<nlohmann::ordered_json>(r);
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    return fail("random: the system's random source failed");
  return out;
}

Result<std::string> encode_ws_frame(uint8_t opcode, std::string_view payload, bool mask) {
  std::string out;
  // The longest header is 14 bytes: 2 fixed, 8 of length and 4 of mask key.
  out.reserve(payload.size() + 14);
  out += static_cast<char>(0x80 | (opcode & 0x0f));
  const uint8_t m = mask ? 0x80 : 0;
  const uint64_t n = payload.size();
  // Takes the shortest length form that fits, since judge_frame at the other end refuses a longer
  // one. Up to 125 the length sits in the second byte itself; 300 is written as 126, 0x01, 0x2c;
  // from 65536 on it is 127 and eight bytes, high byte first.
  if (n < 126) {
    out += static_cast<char>(m | n);
  } else if (n <= 65535) {
    out += static_cast<char>(m | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  if (!mask) {
    out.append(payload);
    return out;
  }
  HX_ASSIGN(std::string key, random_bytes(4));
  out += key;
  const size_t at = out.size();
  out.append(payload);
  // XOR with the key repeated every four bytes; decode_ws_frame undoes it with the same operation.
  for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(out[at + i] ^ key[i % 4]);
  return out;
}

Result<std::optional<WireFrame>> decode_ws_frame(std::string& buffer) {
  // Points into buffer, so every header field has to be read before the erase at the end.
  const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
  // None means more bytes are needed; the buffer is left untouched, so the next call starts again
  // at the same first byte.
  if (buffer.size() < 2) return std::optional<WireFrame>();
  size_t header = 2;
  uint64_t n = b[1] & 0x7f;
  if (n == 126) {
    header = 4;
    if (buffer.size() < header) return std::optional<WireFrame>();
    n = (uint64_t(b[2]) << 8) | b[3];
  } else if (n == 127) {
    header = 10;
    if (buffer.size() < header) return std::optional<WireFrame>();
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | b[2 + i];
    // Only the 64-bit form can pass the limit, as the 16-bit one ends at 65535. Refusing here also
    // keeps header + n from wrapping below.
    if (n > kWireFrameLimit) return fail("a frame of {} bytes", n);
  }
  const bool masked = (b[1] & 0x80) != 0;
  if (masked) header += 4;
  // The header's presence is tested first, because the unsigned subtraction would wrap on a
  // shorter buffer.
  if (buffer.size() < header || buffer.size() - header < n) return std::optional<WireFrame>();
  WireFrame f;
  f.fin = (b[0] & 0x80) != 0;
  f.opcode = b[0] & 0x0f;
  f.reserved = b[0] & 0x70;
  f.masked = masked;
  const uint64_t code = b[1] & 0x7f;
  // A 5-byte payload sent with code 126 gives false, and so does code 127 with a length of 65535
  // or less.
  f.shortest_length = code < 126 || (code == 126 && n >= 126) || (code == 127 && n > 65535);
  f.payload = buffer.substr(header, n);
  if (masked) {
    // The mask key is the last four bytes of the header, right before the payload.
    const char* key = buffer.data() + header - 4;
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  buffer.erase(0, header + n);
  return std::optional<WireFrame>(std::move(f));
}

std::string websocket_accept(std::string_view key) {
  std::string text(key);
  text += detail_host_wire::kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return forge::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> websocket_accept_value(std::string_view head) {
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Moves on before any continue, so a line without a colon, such as the status line, is skipped
    // and the loop still ends.
    at = end == std::string_view::npos ? head.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::ascii_iequals(base::trim_unicode_space(line.substr(0, colon)), "sec-websocket-accept"))
      return std::string(base::trim_unicode_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::string host_connect_text(std::string_view host_id, std::string_view nonce, std::string_view exporter) {
  // The exporter goes in as hex because its raw bytes could hold a newline, which is what ends
  // each field here.
  return fmt::format("halvorix-host-connect-v2\n{}\n{}\n{}\n", host_id, nonce, base::lower_hex(exporter));
}

Error wire_closed_error() {
  Error e("the connection closed");
  // is_wire_closed looks for this payload, not at the message text.
  e.set_payload(WireClosed{});
  return e;
}

bool is_wire_closed(const Error& e) { return e.payload_as<WireClosed>() != nullptr; }

WireLink::WireLink(WireStream& stream, bool mask, std::string initial)
    : stream_(stream), mask_(mask), read_buffer_(std::move(initial)) {}

// Makes at most one read of the stream. With arrived set and no messages, the bytes held only
// control frames or part of a message. With arrived unset the read timed out, though bytes
// buffered earlier may still give messages.
Result<WireLink::Received> WireLink::recv() {
  Received out;
  // Comes before the closed_ test, so messages put back after the peer closed are still delivered.
  if (!pending_.empty()) {
    out.messages.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    out.arrived = true;
    return out;
  }
  if (closed_) return fail(wire_closed_error());
  char buf[kWireReadChunk];
  HX_ASSIGN(WireRead got, stream_.read_some(buf, sizeof buf));
  if (got.timed_out) {
    // Whole frames can be waiting without a read, such as those that came behind the upgrade and
    // were passed to the constructor.
    HX_ASSIGN(out.messages, drain_frames());
    return out;
  }
  if (got.bytes == 0) {
    HX_ASSIGN(out.messages, drain_frames());
    if (out.messages.empty()) return fail(wire_closed_error());
    // What was received before the end of the stream is handed over first; the next recv then
    // fails with the closed error.
    closed_ = true;
    out.arrived = true;
    return out;
  }
  read_buffer_.append(buf, got.bytes);
  HX_ASSIGN(out.messages, drain_frames());
  out.arrived = true;
  return out;
}

WireWait WireLink::wait(int wake_fd, std::chrono::nanoseconds limit) {
  // Bytes the stream has already decrypted no longer show on the socket, so a poll could sleep
  // although a read would return at once.
  if (!pending_.empty() || closed_ || stream_.has_buffered()) return WireWait::readable;
  const int fd = stream_.poll_fd();
  if (fd < 0) return WireWait::readable;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // Rounded up so that a limit of 0.3 ms polls for 1 ms; rounded down to 0 it would make a waiting
  // loop spin. A negative limit counts as 0, and the cap keeps the cast to int in range.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(limit, std::chrono::nanoseconds(0))).count();
  int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(ms, 3600000)));
  // A signal counts as a timeout, so the caller comes round again; any other poll error is left
  // for the next read to meet.
  if (n < 0) return errno == EINTR ? WireWait::timed_out : WireWait::readable;
  // Any event counts, hang-up and error included, so that the read finds out what happened. When
  // both descriptors are ready the stream wins.
  if (fds[0].revents) return WireWait::readable;
  if (wake_fd >= 0 && fds[1].revents) return WireWait::woken;
  return WireWait::timed_out;
}

// Runs until no whole frame is left or a close frame comes. A failure part way gives up the
// messages gathered in this call.
Result<std::vector<nlohmann::json>> WireLink::drain_frames() {
  std::vector<nlohmann::json> got;
  for (;;) {
    HX_ASSIGN(std::optional<WireFrame> frame, decode_ws_frame(read_buffer_));
    if (!frame) return got;
    HX_TRY(judge_frame(*frame));
    switch (frame->opcode) {
      case 0:
      case 1:
      case 2: {
        // Text, binary and continuation frames are joined alike: {"a" without FIN and then :1}
        // with FIN give one value.
        message_buffer_ += frame->payload;
        // Tested before FIN, so a message that never finishes is stopped too, instead of growing
        // with each fragment.
        if (message_buffer_.size() > kWireMessageLimit) return fail("a message over 4 MiB");
        if (!frame->fin) break;
        auto value = base::json_value_from_bytes(message_buffer_);
        if (!value) return fail(std::move(value.error()).context("a message that is not JSON"));
        message_buffer_.clear();
        got.push_back(std::move(*value));
        break;
      }
      case 8:
        (void)send_frame(8, "");
        // The reply to the close is best effort, as the peer may be gone already. Messages before
        // the close are still returned, and later recv calls fail once nothing is pending.
        closed_ = true;
        return got;
      // A ping may come between two fragments of a message, so message_buffer_ is left alone; the
      // pong repeats the ping's payload, as RFC 6455 requires.
      case 9:
        HX_TRY(send_frame(10, frame->payload));
        break;
      case 10: break;
      default: return fail("frame op {}", frame->opcode);
    }
  }
}

Status WireLink::judge_frame(const WireFrame& frame) const {
  if (frame.reserved != 0) return fail("a frame with reserved bits set ({:#04x})", frame.reserved);
  if (!frame.shortest_length) return fail("a frame whose length is not in its shortest form");
  // This side masks what it sends when it is the host's: the install's
  // frames then come unmasked, and the host's come masked.
  if (mask_ && frame.masked) return fail("a masked frame from the install");
  if (!mask_ && !frame.masked) return fail("an unmasked frame from the host");
  if (frame.opcode >= 8) {
    if (!frame.fin) return fail("a fragmented control frame (op {})", frame.opcode);
    if (frame.payload.size() > 125)
      return fail("a control frame (op {}) of {} bytes, over 125", frame.opcode, frame.payload.size());
  }
  return ok();
}

Status WireLink::send_json(const nlohmann::json& value) { return send_frame(1, value.dump()); }

Status WireLink::send_frame(uint8_t opcode, std::string_view payload) {
  HX_ASSIGN(std::string frame, encode_ws_frame(opcode, payload, mask_));
  return stream_.write_all(frame);
}

void WireLink::unread(std::vector<nlohmann::json> messages) {
  // Walked from the back, as each push_front lands ahead of the last: putting a, b back before c
  // pushes b, then a, and leaves a, b, c.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) pending_.push_front(std::move(*it));
}

bool verify_ed25519_b64(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto key = forge::base64_decode(base::trim_unicode_space(public_key));
  auto sig = forge::base64_decode(base::trim_unicode_space(signature));
  if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pk) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A null ctx stops the chain at its first operand, and both frees below still run, as
  // EVP_MD_CTX_free accepts null.
  bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return good;
}

}  // namespace halvorix::exec
