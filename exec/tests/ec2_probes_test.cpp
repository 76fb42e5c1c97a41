// The EC2 backend's network probes against servers of ours on loopback: the
// public address answer and the round-trip connects (the region's endpoint
// name pointed at a local listener), and the credential error codes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bound/net.hpp"
#include "exec/adapters/ec2_probes.hpp"
#include "testing/plain_http_server.hpp"

namespace halvorix::exec::ec2_probes_test {
namespace {

// The answer counts only with status 200 and when the whole body, apart from surrounding
// whitespace, is an IPv4 or IPv6 address. An address followed by other words is refused, as is a
// valid one sent with a 503.
TEST(Ec2Probes, TheOwnAddressIsTakenOnlyWhenItIsAnAddress) {
  const struct {
    int status;
    std::string body;
    std::optional<std::string> address;
  } cases[] = {
      {200, " 203.0.113.7\n", "203.0.113.7"},
      {200, "2001:db8::1\r\n", "2001:db8::1"},
      {200, "unknown", std::nullopt},
      {200, "203.0.113.7 and more", std::nullopt},
      {200, "", std::nullopt},
      {503, "203.0.113.7", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::PlainHttpServer server([&](const testing::InstallRequest&) { return testing::InstallAnswer{c.status, c.body}; });
    EXPECT_EQ(own_public_address(server.url() + "/ip"), c.address) << c.body;
  }
  // Nobody listening.
  std::string gone;
  {
    // The server lives only in this inner scope while its URL outlives it. Its answer would be a
    // valid address, so an empty result can only come from the failed connection.
    testing::PlainHttpServer server([](const testing::InstallRequest&) { return testing::InstallAnswer{200, "1.2.3.4"}; });
    gone = server.url();
  }
  EXPECT_EQ(own_public_address(gone), std::nullopt);
}

// A listener on 127.0.0.1 that counts the connections it takes.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // Binds to port 0 so that the kernel picks a free port, then reads the choice back with
  // getsockname. This keeps parallel test runs from colliding on a fixed number.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // Connections completed by the kernel and waiting to be accepted.
  int taken() {
    int count = 0;
    timeval zero{};
    while (true) {
      // The set is rebuilt on each round because select overwrites it. The zero timeout makes
      // select a plain poll, and accept runs only when a connection is ready.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      if (::select(fd + 1, &set, nullptr, nullptr, &zero) != 1) break;
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++count;
    }
    return count;
  }
  ~Listener() { ::close(fd); }
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
  // The listener closes its socket on return, after the port has been copied out, so later
  // connects to that port are refused.
  Listener l;
  return l.port;
}

// Replaces the name resolver so that a probe of a real endpoint name lands on loopback. Each
// lookup is recorded and numbered, and its number decides whether the connect that follows
// succeeds.
class Ec2Rtt : public ::testing::Test {
 protected:
  Listener listener;
  // Initialised after the listener, which already holds its own port, so the two ports cannot be
  // the same.
  uint16_t nowhere = closed_port();
  std::atomic<int> asked{0};
  // Which lookups (counted from 1) point at the listener; the others at a
  // closed port.
  std::vector<int> good;
  bound::NameResolver old;
  std::vector<std::string> hosts;
  void SetUp() override {
    // The installed resolver captures this fixture, so TearDown must put the old one back before
    // the fixture is destroyed.
    old = bound::install_name_resolver([this](const std::string& host, uint16_t port) -> Result<std::vector<bound::SocketAddress>> {
      hosts.push_back(host + ":" + std::to_string(port));
      const int n = ++asked;
      const bool ok = std::find(good.begin(), good.end(), n) != good.end();
      return std::vector<bound::SocketAddress>{bound::SocketAddress::ipv4(0x7F000001, ok ? listener.port : nowhere)};
    });
  }
  void TearDown() override { bound::install_name_resolver(std::move(old)); }
};

// Four connects arrive for three measurements: the first is not timed, and the shortest of the
// other three is the result.
TEST_F(Ec2Rtt, TheShortestOfThreeConnectsToTheRegionsEndpoint) {
  good = {1, 2, 3, 4};
  const std::optional<double> rtt = probe_rtt("eu-west-1");
  ASSERT_TRUE(rtt);
  EXPECT_GE(*rtt, 0);
  EXPECT_EQ(listener.taken(), 4);
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts.front(), "ec2.eu-west-1.amazonaws.com:443");
}

TEST_F(Ec2Rtt, AFailedFirstConnectMakesNoTimedOne) {
  // Later lookups would succeed, so the single lookup shows that the probe gives up after the
  // first failure.
  good = {2, 3, 4};
  EXPECT_EQ(probe_rtt("eu-west-1"), std::nullopt);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(listener.taken(), 0);
}

TEST_F(Ec2Rtt, TwoFailedTimedConnectsLeaveTheOneMeasured) {
  // Lookup 1 is the untimed connect; of the timed ones only lookup 3 gets through. All four are
  // still tried, and one success is enough for a result.
  good = {1, 3};
  EXPECT_TRUE(probe_rtt("eu-west-1").has_value());
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(listener.taken(), 2);
  good = {1};
  // The lookup count must restart, or the first connect of the new probe would be number 5 and
  // fail. This way it succeeds and all three timed ones fail.
  asked = 0;
  EXPECT_EQ(probe_rtt("eu-west-1"), std::nullopt);
}

TEST(Ec2Probes, TheDefaultsAndTheCredentialErrors) {
  const Ec2Probes p = default_probes();
  EXPECT_TRUE(p.rtt);
  EXPECT_TRUE(p.own_address);
  for (const char* code : {"AuthFailure", "InvalidAccessKeyId", "IncompleteSignature", "InvalidClientTokenId",
                           "SignatureDoesNotMatch", "MissingAuthenticationToken", "UnrecognizedClientException"})
    EXPECT_TRUE(is_credential_error(code)) << code;
  // A refused permission is not a credential error, since the caller was recognised. The match is
  // exact, including case.
  for (const char* code : {"UnauthorizedOperation", "authfailure", "", "InsufficientInstanceCapacity"})
    EXPECT_FALSE(is_credential_error(code)) << code;
}

}  // namespace
}  // namespace halvorix::exec::ec2_probes_test
