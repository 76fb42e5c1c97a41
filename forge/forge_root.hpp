#pragma once
// Where the daemon may send a tenant's forge token. A forge root that a repo
// names (an own GitHub host, a Gitea or Forgejo server) receives the token
// with every call, so it must be an https:// URL without credentials whose
// host resolves only to public addresses, unless the operator lists it under
// `forge_roots` in the home's seams.yaml; once that list is set it is the
// only rule.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bound/net.hpp"

namespace halvorix::forge {

// Host and port in, the addresses (or the resolver's error) out.
using RootResolver = std::function<Result<std::vector<bound::SocketAddress>>(const std::string& host, uint16_t port)>;

// The operator's list from seams.yaml (none: not set).
using ForgeRoots = std::optional<std::set<std::string>>;

// Resolves under the `connect` deadline; a failure reads "the forge root's
// host `{}` does not resolve: {cause}".
RootResolver bounded_root_resolver();

Status check_forge_root(const ForgeRoots& forge_roots, std::string_view root, const RootResolver& resolve);

// False for loopback, private, link-local, shared, documentation, multicast
// and reserved addresses (IPv4-mapped and NAT64 IPv6 judged as their IPv4).
bool is_public_address(const bound::SocketAddress& address);
// An IPv4 or IPv6 literal as an address with the port; none for a name.
std::optional<bound::SocketAddress> ip_literal(const std::string& host, uint16_t port);
// An address in its standard form, without the port ("10.0.0.5", "::1").
std::string ip_text(const bound::SocketAddress& address);

// The `forge_roots` of the home's seams.yaml: none when the file is missing
// or blank or the key is absent or null. The file is read whole as the
// operator's seams record (an unknown key or a bad value is an error under
// "seams.yaml").
Result<ForgeRoots> read_forge_roots(const std::filesystem::path& home);

// The adapters seams.yaml allows for one seam (`notify`, `forge`, `auth` or
// `agent`): none when the file, the key or its value is absent.
Result<std::optional<std::set<std::string>>> read_seam_adapters(const std::filesystem::path& home,
                                                                std::string_view seam);

}  // namespace halvorix::forge
