/*
 * Reads the `ui` entry of the home's setup.json and finds out the address and name this machine
 * goes by. read_ui_setup and ui_setup_problem both go through ui_entry and split its outcome: the
 * first gives the value, the second the reader's message, and both give none when nothing is set.
 * The address comes from asking the kernel which source it would use towards a few probes, the
 * name from a kernel file or the `hostname` command; both fall back to a local default.
 */
#include "daemon/web/ui_setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/yaml_json.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "bound/child_process.hpp"
#include "daemon/boot/files.hpp"

namespace halvorix::daemon {

namespace detail_ui_setup {

// The `ui` entry read as a Ui, or the reader's message.
std::optional<Result<Ui>> ui_entry(const fs::path& home) {
  auto setup = read_setup_json(home);
  auto it = setup.find("ui");
  // A null entry counts as not set, while a malformed one keeps its error, so that callers can
  // tell the two apart.
  if (it == setup.end() || it->second.is_null()) return std::nullopt;
  return base::from_json_value<Ui>(it->second);
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The local address a UDP socket bound to 0.0.0.0:0 gets when connected to
// the probe; none on any failure.
std::optional<sockaddr_storage> probe_local(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  std::optional<sockaddr_storage> out;
  // Connecting a UDP socket sends no packet: it makes the kernel choose a route and with it a
  // source address, which getsockname then reads. A failing step leaves `out` empty and still
  // reaches the close.
  if (::inet_pton(AF_INET, ip, &to.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) out = local;
  }
  ::close(fd);
  return out;
}

}  // namespace detail_ui_setup

std::map<std::string, nlohmann::json> read_setup_json(const fs::path& home) {
  std::map<std::string, nlohmann::json> out;
  // A failed read, no text, bad JSON and a non-object all end as an empty map, so callers see them
  // as no `ui` entry.
  auto text = read_home_file(home / "setup.json");
  if (!text || !*text) return out;
  auto value = base::json_value_from_str(**text);
  if (!value || !value->is_object()) return out;
  for (auto& [k, v] : value->items()) out.emplace(k, v);
  return out;
}

std::optional<Ui> read_ui_setup(const fs::path& home) {
  auto entry = detail_ui_setup::ui_entry(home);
  if (!entry || !*entry) return std::nullopt;
  return std::move(**entry);
}

std::optional<std::string> ui_setup_problem(const fs::path& home) {
  auto entry = detail_ui_setup::ui_entry(home);
  if (!entry || *entry) return std::nullopt;
  return fmt::format("{}'s `ui` does not read ({}): serving on the daemon's --bind until ui_setup records it again",
                     (home / "setup.json").string(), entry->error().to_string());
}

nlohmann::json ui_json(const Ui& ui) { return nlohmann::json::parse(base::to_json(ui)); }

std::string local_lan_address() {
  namespace d = detail_ui_setup;
  std::string found = "127.0.0.1";
  // Tried in order until one gives a usable address. The first lies outside the private ranges and
  // so normally follows the default route; the others, one in each private range, help a machine
  // that only has routes to those.
  for (const char* probe : {"192.0.2.1", "10.255.255.254", "172.31.255.254", "192.168.255.254"}) {
    auto local = d::probe_local(probe);
    if (!local) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (local->ss_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<const sockaddr_in6&>(*local).sin6_addr;
      if (IN6_IS_ADDR_UNSPECIFIED(&a6) || IN6_IS_ADDR_LOOPBACK(&a6)) continue;
      ::inet_ntop(AF_INET6, &a6, text, sizeof text);
      return text;
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(*local).sin_addr;
    const uint32_t host = ntohl(a4.s_addr);
    if (host == 0 || (host >> 24) == 127) continue;
    ::inet_ntop(AF_INET, &a4, text, sizeof text);
    found = text;
    break;
  }
  // A virtual machine's, container's or bridge's address would be set aside
  // here for the first plain one of this machine's list; this build keeps
  // the address the route gave.
  return found;
}

std::string this_host_name_from(const fs::path& kernel_file) {
  std::ifstream in(kernel_file);
  std::string name;
  if (in) {
    std::stringstream all;
    all << in.rdbuf();
    name = detail_ui_setup::trimmed(all.str());
  } else {
    // Runs only when the file does not open, for at most 5 s; a file that opens but is blank goes
    // straight to "localhost".
    auto ran = bound::run_bounded_no_input(bound::Command("hostname"), std::chrono::seconds(5));
    if (ran && ran->success()) name = detail_ui_setup::trimmed(ran->out);
  }
  return name.empty() ? std::string("localhost") : name;
}

std::string this_host_name() { return this_host_name_from("/proc/sys/kernel/hostname"); }

}  // namespace halvorix::daemon
