/*
 * Tests bounded name lookup and TCP connection with loopback sockets and deadlines of one and two
 * seconds. Listener supplies ports that answer, refuse or stay silent, and FakeResolver lets a
 * test choose the addresses that connect_tcp_bounded will try. Both undo their work in their
 * destructors, so their effects last only for the scope that holds them. The slow-lookup test also
 * reads the outbound registry from a second thread while the connect is still waiting.
 */
#include "bound/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bound/outbound.hpp"

namespace halvorix::bound::net_test {

using namespace std::chrono_literals;

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    // The zeroed address asked for port 0, so the kernel chose a free port, and getsockname is how
    // the test learns which one.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The port number is copied out before `l` is destroyed, so the caller gets a port nothing listens
// on and a connect there is refused.
uint16_t closed_port() {
  Listener l;
  return l.port;  // closed again when `l` ends
}

SocketAddress loopback(uint16_t port) { return SocketAddress::ipv4(INADDR_LOOPBACK, port); }

// Connecting here fails with ENOENT where a closed port gives ECONNREFUSED, so the errno shows
// which address failed last.
SocketAddress missing_unix_socket() {
  SocketAddress s;
  auto* un = reinterpret_cast<sockaddr_un*>(&s.storage);
  un->sun_family = AF_UNIX;
  std::strcpy(un->sun_path, "/nonexistent/halvorix-test.sock");
  s.length = sizeof(sockaddr_un);
  return s;
}

// Installs a resolver for the life of the fixture.
struct FakeResolver {
  // Keeps the resolver it displaced and puts it back at the end, so nested fixtures must end in
  // reverse order.
  explicit FakeResolver(NameResolver r) { old = install_name_resolver(std::move(r)); }
  ~FakeResolver() { install_name_resolver(std::move(old)); }
  NameResolver old;
};

// The two limits differ, so a measured timeout shows which deadline was applied.
Deadlines short_deadlines() {
  Deadlines d;
  d.connect = 1;
  d.read = 2;
  return d;
}

TEST(ConnectTcp, ReachesAListenerAndSetsTheReadDeadline) {
  Listener l;
  auto s = connect_tcp_bounded("127.0.0.1", l.port, short_deadlines());
  ASSERT_TRUE(s) << s.error().to_string();
  // Both directions carry the read deadline of 2 s, not the connect deadline of 1 s.
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(s->fd(), SOL_SOCKET, opt, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
  }
  // Nothing ever arrives: the read gives up at the read deadline.
  char buf[8];
  auto got = s->read_some(buf, sizeof buf);
  ASSERT_FALSE(got);
  // ETIMEDOUT is expected here, not the EAGAIN that a plain recv gives when SO_RCVTIMEO runs out.
  EXPECT_EQ(got.error().os_errno(), ETIMEDOUT);
}

TEST(ConnectTcp, AClosedPortIsRefused) {
  auto s = connect_tcp_bounded("127.0.0.1", closed_port(), short_deadlines());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connecting to 127.0.0.1");
  EXPECT_EQ(s.error().os_errno(), ECONNREFUSED);
}

TEST(ConnectTcp, AListenerThatNeverAcceptsTimesOut) {
  Listener l(0);
  // Fill the accept queue so further handshakes are not answered.
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so connect returns at once and the wait is left to the poll below.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage a = loopback(l.port).storage;
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    fillers.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    // A poll that returns 0 after 200 ms means the handshake got no answer, so the queue is full.
    if (::poll(&p, 1, 200) == 0) break;
  }
  const auto start = std::chrono::steady_clock::now();
  auto s = connect_tcp_bounded("127.0.0.1", l.port, short_deadlines());
  const auto took = std::chrono::steady_clock::now() - start;
  // The fillers must stay open until the connect has ended, and are closed before the assertions
  // because a failed ASSERT leaves the test at once.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connecting to 127.0.0.1");
  EXPECT_EQ(s.error().os_errno(), ETIMEDOUT);
  // The lower bound shows that the call waited out its 1 s deadline instead of failing early.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(ConnectTcp, TriesEachAddressAndReportsTheLastFailure) {
  Listener l;
  const uint16_t closed = closed_port();
  std::vector<SocketAddress> answer;
  // `answer` is captured by reference, so each assignment below changes what the next connect
  // resolves to.
  FakeResolver fake([&](const std::string&, uint16_t) { return Result<std::vector<SocketAddress>>(answer); });

  // The resolver ignores the port 80 it is given; each address carries its own port.
  answer = {loopback(closed), loopback(l.port)};
  auto s = connect_tcp_bounded("two.example", 80, short_deadlines());
  ASSERT_TRUE(s) << s.error().to_string();

  answer = {missing_unix_socket(), loopback(closed)};
  s = connect_tcp_bounded("two.example", 80, short_deadlines());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connecting to two.example");
  EXPECT_EQ(s.error().os_errno(), ECONNREFUSED);

  // The same two failures in the other order give the other errno, so the result follows position
  // and not the kind of failure.
  answer = {loopback(closed), missing_unix_socket()};
  s = connect_tcp_bounded("two.example", 80, short_deadlines());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().os_errno(), ENOENT);

  answer = {};
  s = connect_tcp_bounded("none.example", 80, short_deadlines());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "none.example has no address");
}

TEST(ResolveBounded, ResolverErrorsAndSilence) {
  {
    FakeResolver fake([](const std::string&, uint16_t) -> Result<std::vector<SocketAddress>> {
      return fail("failed to look up address information: Name or service not known");
    });
    auto r = resolve_bounded("bad.example", 443, short_deadlines());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "resolving bad.example: failed to look up address information: Name or service not known");
  }
  {
    std::promise<void> release;
    // The resolver lambda holds its own copy of the shared future, so a lookup that outlasts the
    // connect still has something valid to wait on.
    std::shared_future<void> released = release.get_future().share();
    FakeResolver fake([released](const std::string&, uint16_t) -> Result<std::vector<SocketAddress>> {
      released.wait();
      return std::vector<SocketAddress>{};
    });
    std::future<Result<TcpStream>> pending = std::async(std::launch::async, [] {
      // Labels belong to a thread, so this one is set inside the task that makes the call.
      ThreadLabelScope label("slow work");
      return connect_tcp_bounded("slow.example", 80, short_deadlines());
    });
    // While it waits, the connect is listed under its target and label.
    std::vector<OutboundCall> listed;
    // The other thread may not have registered its call yet, so this retries up to 200 times, 1 ms
    // apart, well within the 1 s the lookup may take.
    for (int i = 0; i < 200 && listed.empty(); ++i) {
      listed = outbound_calls_report("slow work");
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].kind, "tcp");
    EXPECT_EQ(listed[0].target, "slow.example:80");
    // The result is taken before the resolver is released, so only the deadline can have ended the
    // wait. Released first, the resolver would return an empty list and the error would be a
    // different one.
    auto r = pending.get();
    release.set_value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "resolving slow.example: no answer within 1 s");
    EXPECT_TRUE(outbound_calls_report("slow work").empty());
  }
}

TEST(ResolveBounded, TheSystemResolverAnswersForNumericHosts) {
  auto r = resolve_bounded("127.0.0.1", 8080, short_deadlines());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ((*r)[0].to_string(), "127.0.0.1:8080");
}

}  // namespace halvorix::bound::net_test
