#pragma once
// How the web UI is reached, as the operator chose it at setup: the `ui`
// entry of the home's `setup.json` (who reaches it, its port, its
// certificate), and the two probes of this machine that the UI's default
// names are made of. Read by the UI's address code, its certificate and its
// TLS server.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/record.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

// Who reaches the UI: every interface, this machine alone, or this machine
// and the cloud link.
enum class Reach : uint8_t { lan, localhost, link };
// The UI's certificate: the install's CA for addresses or host names, or the
// operator's own files.
enum class Cert : uint8_t { ip, hostname, files };

struct Ui {
  Reach reach = Reach::localhost;
  uint16_t port = 0;
  Cert cert = Cert::ip;
  // The names the certificate carries, comma-separated; the first is the URL's.
  std::optional<std::string> host;
  std::optional<std::string> cert_file;  // with `files`: the PEM chain
  std::optional<std::string> key_file;   // with `files`: its PEM key
  friend bool operator==(const Ui&, const Ui&) = default;
};

// `setup.json` of the home as a map; a missing or unreadable file, or one
// that is not a JSON object, gives an empty map.
std::map<std::string, nlohmann::json> read_setup_json(const fs::path& home);

// The `ui` entry read as a Ui; none when absent or when it does not read.
std::optional<Ui> read_ui_setup(const fs::path& home);

// The warning when `setup.json` holds a `ui` entry that does not read.
std::optional<std::string> ui_setup_problem(const fs::path& home);

// A Ui as `setup.json` holds it (optional keys only when set).
nlohmann::json ui_json(const Ui& ui);

// This machine's address on its LAN: the local address of a UDP socket
// connected (nothing sent) towards a few unrouted probes; 127.0.0.1 when
// none gives one.
std::string local_lan_address();

// This machine's host name: the kernel's, else the `hostname` command's,
// else "localhost".
std::string this_host_name();
// The same from a given kernel file (tests).
std::string this_host_name_from(const fs::path& kernel_file);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Words<halvorix::daemon::Reach> {
  static constexpr std::string_view name = "Reach";
  static constexpr std::array<std::pair<halvorix::daemon::Reach, std::string_view>, 3> words{
      {{halvorix::daemon::Reach::lan, "lan"},
       {halvorix::daemon::Reach::localhost, "localhost"},
       {halvorix::daemon::Reach::link, "link"}}};
};

template <>
struct halvorix::base::Words<halvorix::daemon::Cert> {
  static constexpr std::string_view name = "Cert";
  static constexpr std::array<std::pair<halvorix::daemon::Cert, std::string_view>, 3> words{
      {{halvorix::daemon::Cert::ip, "ip"},
       {halvorix::daemon::Cert::hostname, "hostname"},
       {halvorix::daemon::Cert::files, "files"}}};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::Ui> {
  using Ui = halvorix::daemon::Ui;
  static constexpr std::string_view name = "Ui";
  static constexpr bool strict = false;
  static constexpr auto keys =
      KeyList{key("reach", &Ui::reach, must),        key("port", &Ui::port, must),
                 key("cert", &Ui::cert, must),          key("host", &Ui::host, omit_empty),
                 key("cert_file", &Ui::cert_file, omit_empty), key("key_file", &Ui::key_file, omit_empty)};
};
