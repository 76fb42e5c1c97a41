/*
 * Turns the operator's choice or a bind text into names, a URL and a listening socket.
 * parse_bind_addr splits the text, and default_ui_for_bind makes a Ui of it. The functions ending
 * in _on work purely from a Ui and the machine names handed to them; their shorter namesakes probe
 * the machine first when the UI is reached from the LAN. The URL and the certificate's names both
 * start from ui_names_on, so they agree on the first name.
 */
#include "daemon/web/ui_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "daemon/boot/install_record.hpp"

namespace halvorix::daemon {

namespace detail_ui_address {

// Takes address literals only: "localhost" gives false, which is why default_ui_for_bind tests
// that word itself.
bool is_loopback_text(std::string_view host) {
  in_addr a4{};
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool is_ipv6_text(std::string_view host) {
  in6_addr a6{};
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string sockaddr_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    // The brackets keep the address's own colons apart from the one before the port.
    return fmt::format("[{}]:{}", text, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(a.sin_port));
}

}  // namespace detail_ui_address

std::pair<std::string, uint16_t> parse_bind_addr(std::string_view text) {
  // The last colon splits host from port, so "[::1]:8443" gives "::1" and 8443, and ":8443" gives
  // an empty host.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), 443};
  std::string_view host = text.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return {std::string(host), port_of_address(text)};
}

Ui default_ui_for_bind(std::string_view bind) {
  auto [host, port] = parse_bind_addr(bind);
  Ui ui;
  ui.port = port;
  ui.reach = host == "localhost" || detail_ui_address::is_loopback_text(host) ? Reach::localhost : Reach::lan;
  ui.cert = Cert::ip;
  // Bound to IPv6's loopback alone, the UI is reached there.
  if (detail_ui_address::is_ipv6_text(host) && detail_ui_address::is_loopback_text(host)) ui.host = "::1";
  return ui;
}

MachineNames this_machine_names() { return MachineNames{local_lan_address(), this_host_name()}; }

std::vector<std::string> ui_names_on(const Ui& ui, const MachineNames& machine) {
  std::vector<std::string> names;
  if (ui.host) {
    std::string_view rest = *ui.host;
    while (true) {
      const size_t comma = rest.find(',');
      // On the last piece comma is npos, and substr then takes all that remains. " a, ,b" gives
      // "a" and "b".
      std::string piece = detail_ui_address::trim(rest.substr(0, comma));
      if (!piece.empty()) names.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A host made of commas and blanks alone falls through to the default name, which keeps the
    // list from being empty.
    if (!names.empty()) return names;
  }
  const bool lan = ui.reach == Reach::lan;
  if (ui.cert == Cert::ip) names.push_back(lan ? machine.lan_address : std::string("127.0.0.1"));
  else names.push_back(lan ? machine.host_name : std::string("localhost"));
  return names;
}

std::string ui_url_on(const Ui& ui, const MachineNames& machine) {
  std::string host = ui_names_on(ui, machine).front();
  if (detail_ui_address::is_ipv6_text(host)) host = fmt::format("[{}]", host);
  if (ui.port == 443) return fmt::format("https://{}", host);
  return fmt::format("https://{}:{}", host, ui.port);
}

// The UI's own names stay in front and in order: the issuing code takes the first as the
// certificate's common name, and a changed order counts as changed names.
std::vector<std::string> ui_cert_names_on(const Ui& ui, const MachineNames& machine) {
  std::vector<std::string> names = ui_names_on(ui, machine);
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  // A loopback LAN address is left out here; the fixed local names follow in any case.
  if (ui.reach == Reach::lan && !detail_ui_address::is_loopback_text(machine.lan_address)) add(machine.lan_address);
  for (const char* name : {"localhost", "127.0.0.1", "::1"}) add(name);
  return names;
}

// The machine is probed only when a default name needs it.
std::vector<std::string> ui_names(const Ui& ui) {
  // For localhost reach the names stay empty, and ui_names_on does not read them then.
  MachineNames machine;
  const bool needs = ui.reach == Reach::lan;
  if (needs) machine = this_machine_names();
  return ui_names_on(ui, machine);
}

std::string ui_url(const Ui& ui) {
  MachineNames machine;
  if (ui.reach == Reach::lan) machine = this_machine_names();
  return ui_url_on(ui, machine);
}

std::vector<std::string> ui_cert_names(const Ui& ui) {
  MachineNames machine;
  if (ui.reach == Reach::lan) machine = this_machine_names();
  return ui_cert_names_on(ui, machine);
}

std::string ui_bind_address(const fs::path& home, std::string_view bind) {
  std::string address(bind);
  // A recorded setup replaces the bind text entirely, its port included.
  if (auto ui = read_ui_setup(home))
    address = fmt::format("{}:{}", ui->reach == Reach::lan ? "0.0.0.0" : "127.0.0.1", ui->port);
  return bind_address_for_claim(home, address);
}

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
  // Without this test a self-assignment would close the very descriptor it is to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ListenSocket::local_address() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Asks the kernel rather than repeating the bind text, so a socket bound to port 0 reports the
  // port it was really given.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail_errno(errno, "reading the listening socket's address");
  return detail_ui_address::sockaddr_text(addr);
}

Result<ListenSocket> bind_ui_listener(std::string_view address) {
  auto [host, port] = parse_bind_addr(address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  // An empty host is passed as null, which together with AI_PASSIVE means every interface.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return fail("listening on {}: {}", address, ::gai_strerror(rc));
  int last_errno = EADDRNOTAVAIL;
  ListenSocket bound;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // Lets a restarted daemon bind while connections of the previous run are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      // The descriptor now belongs to bound. The loop stops at the first address that works, and
      // leaving by break still frees the address list.
      bound = ListenSocket(fd);
      break;
    }
    // Saved before the close, which may change errno. Only the last address's failure is reported.
    last_errno = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (bound.fd() >= 0) return bound;
  if (port < 1024 && (last_errno == EACCES || last_errno == EPERM))
    return fail(
        "listening on {}: port {} needs privileges on this host; set another port at setup (halvorix call ui_setup "
        "'{{\"port\":8443}}'), or let this user bind it (Linux: sysctl net.ipv4.ip_unprivileged_port_start={})",
        address, port, port);
  return fail(Error(std::strerror(last_errno)).context(fmt::format("listening on {}", address)));
}

std::optional<std::string> local_http_url(const fs::path& home) {
  auto ui = read_ui_setup(home);
  if (!ui) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}", ui->port);
}

}  // namespace halvorix::daemon
