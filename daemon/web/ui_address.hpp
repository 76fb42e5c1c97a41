#pragma once
// Everything that names the web UI, made from the operator's choice (the
// `ui` entry of setup.json) or, without one, from the daemon's --bind: the
// UI's names and URL, the names its certificate covers, the address the
// listener binds and the socket itself, and the local addresses by which
// programs on this machine reach the daemon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "daemon/web/ui_setup.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

// Host and port of a bind text: "[::1]:8443", "0.0.0.0:7171", a host alone.
// The host loses its brackets; a missing or unreadable port is 443.
std::pair<std::string, uint16_t> parse_bind_addr(std::string_view text);

// The Ui used while setup.json holds none: the bind text's port, reached
// from this machine alone when its host is localhost or a loopback address
// (named ::1 when that is IPv6's), else from the LAN; a certificate for
// addresses.
Ui default_ui_for_bind(std::string_view bind);

// The names the UI goes by (never empty): the `host` pieces, else one
// default name by certificate and reach.
std::vector<std::string> ui_names(const Ui& ui);
// "https://{first name}" with ":{port}" unless the port is 443.
std::string ui_url(const Ui& ui);
// The UI's names, then (for the LAN) this machine's LAN address, then
// "localhost", "127.0.0.1" and "::1", each once.
std::vector<std::string> ui_cert_names(const Ui& ui);

// The same with the machine probes given (tests).
struct MachineNames {
  std::string lan_address;
  std::string host_name;
};
MachineNames this_machine_names();
std::vector<std::string> ui_names_on(const Ui& ui, const MachineNames& machine);
std::string ui_url_on(const Ui& ui, const MachineNames& machine);
std::vector<std::string> ui_cert_names_on(const Ui& ui, const MachineNames& machine);

// The address the UI listener binds: the recorded Ui's port on every
// interface (lan) or on 127.0.0.1, else the bind text; then 127.0.0.1 alone
// while the install is unclaimed and setup is not open to the network.
std::string ui_bind_address(const fs::path& home, std::string_view bind);

// A listening TCP socket; closes it when it ends.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(int fd) : fd_(fd) {}
  ListenSocket(ListenSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The socket's own address, "127.0.0.1:7171" or "[::1]:7171".
  Result<std::string> local_address() const;

 private:
  int fd_ = -1;
};

// Binds and listens on the address (resolved; each address tried in turn).
// A privileged port refused says how to choose another; any other failure
// carries "listening on {address}".
Result<ListenSocket> bind_ui_listener(std::string_view address);

// "http://127.0.0.1:{port}" of the recorded Ui; none without one.
std::optional<std::string> local_http_url(const fs::path& home);

}  // namespace halvorix::daemon
