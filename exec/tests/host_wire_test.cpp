// The host wire over a stream of our own in memory: frames and their
// limits, messages joined from continuation frames, pings, closes, reads
// that time out, messages put back, and the host's facts.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bound/wake_fd.hpp"
#include "exec/remote/ed25519_key.hpp"
#include "exec/remote/host_wire.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::exec::host_wire_test {

// Bytes to be read, handed out in the pieces given (an empty piece is a
// read that timed out), and what was written.
class MemoryStream : public WireStream {
 public:
  // Front piece first. Once the list is empty, each further read is the end of the stream.
  std::vector<std::string> pieces;
  std::string written;
  // Deadlines are ignored here: a timeout happens only where a test puts an empty piece, so no
  // test depends on the clock.
  void set_deadline(std::chrono::nanoseconds) override {}
  Result<WireRead> read_some(char* buf, size_t n) override {
    // Zero bytes without the timed-out flag mean the other end is gone. The cases that break off
    // inside a frame or a message reach "the connection closed" this way.
    if (pieces.empty()) return WireRead{0, false};
    std::string& p = pieces.front();
    if (p.empty()) {
      pieces.erase(pieces.begin());
      return WireRead{0, true};
    }
    // A piece larger than the reader's buffer is handed out over several reads, its rest staying
    // at the front.
    const size_t k = std::min(n, p.size());
    std::memcpy(buf, p.data(), k);
    p.erase(0, k);
    // A used-up piece has to go at once: left at the front as an empty string, it would be read as
    // a timeout.
    if (p.empty()) pieces.erase(pieces.begin());
    return WireRead{k, false};
  }
  Status write_all(std::string_view bytes) override {
    written.append(bytes);
    return ok();
  }
};

// Builds one frame with the real encoder. For a message that goes on, the top bit of the first
// byte is cleared, so a text frame's 0x81 becomes 0x01. Frames are masked by default because most
// links here are the install's end, which refuses unmasked ones.
std::string frame(uint8_t op, std::string_view payload, bool fin = true, bool mask = true) {
  std::string f = *encode_ws_frame(op, payload, mask);
  if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
  return f;
}

// A frame header announcing `n` bytes in the 64-bit form.
std::string long_header(uint64_t n) {
  // 0x81 is a final text frame; 127 with the mask bit clear says that eight bytes of length
  // follow.
  std::string h{char(0x81), char(127)};
  // Most significant byte first: 1048577 is 0x100001 and comes out as 00 00 00 00 00 10 00 01.
  for (int i = 7; i >= 0; --i) h += static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}

// The sizes sit at the edges of the three length forms: up to 125 in the second byte itself, 126
// to 65535 in 16 bits, from 65536 in 64 bits. The limit itself still passes.
TEST(HostWire, FramesRoundTripAndTheFrameLimitIsCheckedBeforeThePayload) {
  for (size_t n : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536), kWireFrameLimit}) {
    for (bool mask : {false, true}) {
      std::string buf = frame(2, std::string(n, 'x'), true, mask);
      auto got = decode_ws_frame(buf);
      ASSERT_TRUE(got && *got) << n;
      EXPECT_EQ((*got)->payload.size(), n);
      // Decoding takes the frame out of the buffer, so whatever is left there belongs to the next
      // frame.
      EXPECT_TRUE(buf.empty());
    }
  }
  // Only a header is given and no payload follows, so the refusal can come from the announced
  // length alone. Without that check the result would be "no frame yet".
  std::string over = long_header(kWireFrameLimit + 1);
  auto refused = decode_ws_frame(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "a frame of 1048577 bytes");
  // The whole frame is 2 bytes of header, 4 of mask key and 3 of payload. Four bytes end inside
  // the key, which is a success holding no frame, not an error.
  std::string partial = frame(1, "abc").substr(0, 4);
  auto waiting = decode_ws_frame(partial);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
}

TEST(HostWire, ContinuationFramesJoinAndPingsCloseAndTimeoutsAreAnswered) {
  MemoryStream s;
  // A text frame, a second text frame before the first message ended (it
  // appends), a ping with a payload, then the final continuation, then a
  // read that times out, then a close with bytes behind it.
  s.pieces = {frame(1, "{\"t\":", false) + frame(1, "\"lo", false) + frame(9, "hi") + frame(0, "ad\"}"), "",
              frame(1, "[1]") + frame(8, "") + frame(1, "[2]")};
  // With false the link is the install's end: it takes masked frames only.
  WireLink link(s, false);
  auto first = link.recv();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->messages.size(), 1u);
  // The parts {"t": and "lo and ad"} join to {"t":"load"}; the ping between them leaves nothing in
  // the message.
  EXPECT_EQ(first->messages[0], (nlohmann::json{{"t", "load"}}));
  EXPECT_TRUE(first->arrived);
  // Decoding eats its buffer, so it works on a copy. The pong is opcode 10 and carries the ping's
  // own payload back.
  std::string pong = s.written;
  auto decoded = decode_ws_frame(pong);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->opcode, 10);
  EXPECT_EQ((*decoded)->payload, "hi");

  // Messages put back are returned by the next recv without a read of the stream: the empty piece
  // is still there afterwards and gives the recv after it its timeout.
  link.unread({nlohmann::json(1), nlohmann::json(2)});
  auto put_back = link.recv();
  ASSERT_TRUE(put_back);
  EXPECT_EQ(put_back->messages, (std::vector<nlohmann::json>{1, 2}));

  // A read that timed out is a success with arrived false and no messages, and the link can go on
  // being used.
  auto quiet = link.recv();
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->arrived);
  EXPECT_TRUE(quiet->messages.empty());

  // Drops the earlier pong, so that what is decoded below is the answer to the close.
  s.written.clear();
  // The message ahead of the close is still delivered, although closed() is already true by then.
  // The [2] behind the close is dropped, and the next recv is the one that fails.
  auto closing = link.recv();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->messages, (std::vector<nlohmann::json>{nlohmann::json::array({1})}));
  EXPECT_TRUE(link.closed());
  std::string close = s.written;
  auto answered = decode_ws_frame(close);
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->opcode, 8);
  auto after = link.recv();
  ASSERT_FALSE(after);
  EXPECT_TRUE(is_wire_closed(after.error()));
}

TEST(HostWire, RefusedMessagesAndFrames) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string quarter(kWireFrameLimit, 'a');
  // The opening quote and four payloads of 1 MiB make 4194305 bytes, one more than 4 MiB. No frame
  // here is final, so the link has to refuse while the message is still growing.
  std::string four_mib = frame(1, "\"", false);
  for (int i = 0; i < 4; ++i) four_mib += frame(0, quarter, false);
  const std::vector<Case> cases = {
      {frame(1, "{nope"), "a message that is not JSON"},
      {frame(3, "x"), "frame op 3"},
      {frame(11, "x"), "frame op 11"},
      {four_mib, "a message over 4 MiB"},
      {frame(1, "[1,", false), "the connection closed"},
      {frame(1, "[1]").substr(0, 3), "the connection closed"},
  };
  for (const Case& c : cases) {
    MemoryStream s;
    s.pieces = {c.bytes};
    WireLink link(s, false);
    Result<WireLink::Received> got = link.recv();
    // One recv may return before a whole message is in, so it is repeated until it fails. The
    // bound ends the loop for a link that neither fails nor finishes.
    for (int i = 0; got && i < 200; ++i) got = link.recv();
    ASSERT_FALSE(got) << c.error;
    EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << got.error().to_string();
  }
  // Exactly 4 MiB is a message.
  MemoryStream s;
  std::string exact = frame(1, "\"", false);
  for (int i = 0; i < 3; ++i) exact += frame(0, quarter, false);
  // 1 + 3 * 1048576 + 1048574 + 1 is 4194304 bytes, quotes included: exactly the limit.
  exact += frame(0, std::string(kWireFrameLimit - 2, 'a'), false) + frame(0, "\"");
  s.pieces = {exact};
  WireLink link(s, false);
  size_t seen = 0;
  for (int i = 0; i < 200 && seen == 0; ++i) {
    auto got = link.recv();
    ASSERT_TRUE(got) << got.error().to_string();
    seen = got->messages.size();
  }
  EXPECT_EQ(seen, 1u);
}

// A masked text frame "[1]" whose length is written in the 16- or 64-bit
// form although it fits the shorter one.
std::string long_form_frame(int bytes_of_length) {
  std::string f{char(0x81)};
  // The mask bit with 126 announces a 16-bit length, here the bytes 0 and 3. Any argument other
  // than 2 takes the 64-bit form below.
  if (bytes_of_length == 2) f += {char(0x80 | 126), char(0), char(3)};
  else {
    f += char(0x80 | 127);
    f += std::string(7, '\0') + char(3);
  }
  f += std::string(4, '\0') + "[1]";  // a zero key masks nothing
  return f;
}

// A row that is not about masking is masked the way its reading end expects, so it fails for the
// rule it names and not for its mask.
TEST(HostWire, EachSideFailsTheLinkOnTheFramesTheRfcSaysToFailOn) {
  struct Case {
    std::string name;
    std::string bytes;
    bool host_side;  // read by the host's end, which masks what it sends
    std::string error;
  };
  std::string rsv = frame(1, "[1]");
  // 0x40 is the highest of the three reserved bits, just below the final bit; 0x10, set further
  // down, is the lowest.
  rsv[0] = static_cast<char>(rsv[0] | 0x40);
  std::string rsv3 = frame(9, "");
  rsv3[0] = static_cast<char>(rsv3[0] | 0x10);
  const std::vector<Case> cases = {
      {"a ping of 200 bytes", frame(9, std::string(200, 'p')), false, "a control frame (op 9) of 200 bytes, over 125"},
      {"a pong of 126 bytes", frame(10, std::string(126, 'p'), true, false), true,
       "a control frame (op 10) of 126 bytes, over 125"},
      {"a close of 126 bytes", frame(8, std::string(126, 'c')), false, "a control frame (op 8) of 126 bytes, over 125"},
      {"a fragmented ping", frame(9, "a", false) + frame(0, "b"), false, "a fragmented control frame (op 9)"},
      {"RSV1 set", rsv, false, "a frame with reserved bits set (0x40)"},
      {"RSV3 set on a ping", rsv3, false, "a frame with reserved bits set (0x10)"},
      {"a 16-bit length of 3", long_form_frame(2), false, "a frame whose length is not in its shortest form"},
      {"a 64-bit length of 3", long_form_frame(8), false, "a frame whose length is not in its shortest form"},
      {"an unmasked frame at the install", frame(1, "[1]", true, false), false, "an unmasked frame from the host"},
      {"an unmasked ping at the install", frame(9, "", true, false), false, "an unmasked frame from the host"},
      {"a masked frame at the host", frame(1, "[1]", true, true), true, "a masked frame from the install"},
  };
  for (const Case& c : cases) {
    MemoryStream s;
    s.pieces = {c.bytes};
    WireLink link(s, c.host_side);
    // A single recv must already fail, unlike the loop for refused messages.
    Result<WireLink::Received> got = link.recv();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    // Nothing is answered to a frame that fails the link: no pong, no close.
    EXPECT_EQ(s.written, "") << c.name;
  }
  // The largest control frame still passes: a ping of 125 bytes gets its pong.
  MemoryStream s;
  // The text frame behind the ping gives recv a message to return.
  s.pieces = {frame(9, std::string(125, 'p')) + frame(1, "[1]")};
  WireLink link(s, false);
  auto got = link.recv();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->messages.size(), 1u);
  auto pong = decode_ws_frame(s.written);
  ASSERT_TRUE(pong && *pong);
  EXPECT_EQ((*pong)->payload.size(), 125u);
  // What the host sends, masked, reads at the install, and back.
  MemoryStream back;
  back.pieces = {frame(1, "[2]", true, false)};
  // This link is the host's end, so the frame it reads has to be unmasked.
  WireLink host(back, true);
  auto read = host.recv();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->messages, (std::vector<nlohmann::json>{nlohmann::json::array({2})}));
}

TEST(HostWire, FactsReadWithTheirDefaults) {
  // Of a key given twice the last value counts, so cpus is 8. A whole number serves as pressure,
  // and the null uid and the unknown key do no harm.
  const Report full = read_report(nlohmann::json::parse(
      R"({"cpus":4,"cpus":8,"memory":1024,"pressure":1,"uid":null,"draining":true,"why":"x","os":"linux","extra":1})"));
  EXPECT_EQ(full.cpus, 8u);
  EXPECT_EQ(full.memory, 1024u);
  EXPECT_DOUBLE_EQ(full.pressure, 1.0);
  EXPECT_TRUE(full.draining);
  EXPECT_EQ(full.why, "x");
  // One value of the wrong type throws away the whole report: cpus is 4 in the text, yet the
  // result equals a default Report.
  EXPECT_EQ(read_report(nlohmann::json::parse(R"({"cpus":4,"memory":"lots"})")), Report{});
  EXPECT_EQ(read_report(nlohmann::json("text")), Report{});
  EXPECT_EQ(read_report(report_json(full)), full);
}

TEST(HostWire, TheConnectProofVerifiesOnlyForItsKeyAndText) {
  auto doc = generate_ed25519_pk8();
  ASSERT_TRUE(doc);
  auto key = read_ed25519_pk8(*doc);
  ASSERT_TRUE(key);
  const std::string text = host_connect_text("h_0123456789ab", "bm9uY2U=", std::string(32, '\x01'));
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  // Four lines, each ended by a newline, the last one the 32 raw bytes as 64 hex digits.
  EXPECT_EQ(text, "halvorix-host-connect-v2\nh_0123456789ab\nbm9uY2U=\n" + hex + "\n");
  auto sig = ed25519_sign(*key, text);
  ASSERT_TRUE(sig);
  const std::string pub = forge::base64_encode(key->public_key);
  EXPECT_TRUE(verify_ed25519_b64(pub, text, forge::base64_encode(*sig)));
  EXPECT_FALSE(verify_ed25519_b64(pub, text + "x", forge::base64_encode(*sig)));
  auto other = read_ed25519_pk8(*generate_ed25519_pk8());
  EXPECT_FALSE(verify_ed25519_b64(forge::base64_encode(other->public_key), text, forge::base64_encode(*sig)));
  EXPECT_FALSE(verify_ed25519_b64(pub, text, ""));
  const std::string b64 = forge::base64_encode(*sig);
  // White space around the key and the signature is dropped, but a character outside the base64
  // alphabet, as in the next check, makes verifying fail.
  EXPECT_TRUE(verify_ed25519_b64(" " + pub + "\n", text, "\t" + b64 + " \r\n"));
  EXPECT_FALSE(verify_ed25519_b64(pub, text, "*" + b64.substr(1)));
  // Each of these three changes just one argument of the signed text, so a signature holds for
  // that exact combination.
  EXPECT_FALSE(verify_ed25519_b64(pub, host_connect_text("h_0123456789ab", "other", std::string(32, '\x01')), b64));
  EXPECT_FALSE(verify_ed25519_b64(pub, host_connect_text("h_other", "bm9uY2U=", std::string(32, '\x01')), b64));
  EXPECT_FALSE(verify_ed25519_b64(pub, host_connect_text("h_0123456789ab", "bm9uY2U=", std::string(32, '\0')), b64));
  EXPECT_TRUE(host_connect_text("h", "n", std::string(32, '\0')).ends_with("\n" + std::string(64, '0') + "\n"));
  // The key and accept value of the handshake example in RFC 6455.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A plain socket the link's wait can poll.
class SocketStream : public WireStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  void set_deadline(std::chrono::nanoseconds) override {}
  Result<WireRead> read_some(char* buf, size_t n) override {
    // The read does not block: with nothing to take, recv fails and that is reported as a timeout.
    const ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got < 0) return WireRead{0, true};
    return WireRead{size_t(got), false};
  }
  Status write_all(std::string_view bytes) override {
    return ::send(fd_, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) ? ok() : fail("short write");
  }
  // A real descriptor here is what lets the link's wait poll. MemoryStream does not override this,
  // which the end of the test below relies on.
  int poll_fd() const override { return fd_; }

 private:
  int fd_;
};

TEST(HostWire, AWaitEndsWhenTheOtherEndSendsOrTheLinksBellRingsAndOtherwiseAtItsLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketStream near(fds[0]), far(fds[1]);
  // The links are opposite ends of one socket pair, so what one sends is masked as the other
  // requires.
  WireLink link(near, false), other(far, true);
  bound::WakeFd bell;

  EXPECT_EQ(link.wait(bell.fd(), std::chrono::milliseconds(1)), WireWait::timed_out);
  bell.ring();
  bell.ring();
  // A ring ends a wait of an hour at once, and is taken whole by one drain.
  EXPECT_EQ(link.wait(bell.fd(), std::chrono::hours(1)), WireWait::woken);
  // The bell stays readable until it is drained; without this the next wait would end as woken
  // again.
  bell.drain();
  EXPECT_EQ(link.wait(bell.fd(), std::chrono::milliseconds(1)), WireWait::timed_out);

  ASSERT_TRUE(other.send_json(nlohmann::json{{"t", "load"}}));
  // The bell is drained by now, so only the sent message can end this wait.
  EXPECT_EQ(link.wait(bell.fd(), std::chrono::hours(1)), WireWait::readable);
  auto got = link.recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0]["t"], "load");

  // A stream the wait cannot poll is read at once: its read does the waiting.
  MemoryStream memory;
  WireLink unpolled(memory, false);
  EXPECT_EQ(unpolled.wait(bell.fd(), std::chrono::hours(1)), WireWait::readable);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The accept value is the first matching line's, trimmed; the name is
// matched whole, with ASCII case ignored and white space around it dropped.
TEST(HostWire, TheAcceptValueIsTheFirstMatchingLinesTrimmed) {
  const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
  // The rows cover each line ending (CRLF, a lone CR, a lone LF), a value that has colons of its
  // own, names that merely contain the wanted one, and a head with no header lines.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {status + "Upgrade: websocket\r\nSec-WebSocket-Accept: s3pP=\r\n\r\n", "s3pP="},
      {status + "sec-websocket-accept:abc\r", "abc"},
      {status + "Sec-WebSocket-Accept : abc\n", "abc"},
      {status + "SEC-WEBSOCKET-ACCEPT: a:b: c \r\n", "a:b: c"},
      {status + "Sec-WebSocket-Accept: first\r\nSec-WebSocket-Accept: second\r\n", "first"},
      {status + "Sec-WebSocket-Accepted: x\r\nX-Sec-WebSocket-Accept: y\r\n", std::nullopt},
      {status + "Upgrade: websocket\r\n\r\n", std::nullopt},
      {"HTTP/1.1 101 Switching Protocols", std::nullopt},
  };
  for (const auto& [head, value] : cases) EXPECT_EQ(websocket_accept_value(head), value) << head;
}

}  // namespace halvorix::exec::host_wire_test
