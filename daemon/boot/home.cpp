#include "daemon/boot/home.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/core.h>

#include "bound/deadlines.hpp"
#include "base/build_version.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/home_format.hpp"
#include "daemon/boot/tenants.hpp"
#include "store/disk_store.hpp"
#include "exec/adapters/ec2_backend.hpp"
#include "store/install_secrets.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_home {

// The folder itself is made with mode 0700 (its parents as the umask says).
Status make_dir_0700(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("making {}", dir.parent_path().string())));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::from_errno(errno, fmt::format("making {}", dir.string())));
  return ok();
}

Status make_private_dir(const fs::path& dir) {
  HX_TRY(make_dir_0700(dir));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::from_errno(errno, fmt::format("closing {}", dir.string())));
  return ok();
}

// The upgrades over the tenants that must come before anything reads the
// store. A home that predates the compute switch gets it written for the
// tenants it has, so they keep the install's compute; a tenant added later
// starts without it. Failures are said and the open goes on.
void upgrade_tenants(const Home& home) {
  auto tenants = list_tenants(home);
  if (!tenants) {
    fmt::print(stderr,
               "halvorix: the tenants here could not be listed, so the Halvorix compute switch was not written: {}\n",
               tenants.error().to_string());
    return;
  }
  for (const auto& tenant : *tenants)
    for (const auto& line : records_moved_lines(tenant, move_records_to_own_keys(tenant, home.store)))
      fmt::print(stderr, "{}\n", line);
  auto written = write_compute_switch(home.path, *tenants);
  if (!written) {
    fmt::print(stderr, "halvorix: the Halvorix compute switch was not written: {}\n", written.error().to_string());
  } else if (*written && !tenants->empty()) {
    // A new home says nothing: its first tenant gets the compute when added.
    std::string names;
    for (const auto& t : *tenants) names += (names.empty() ? "" : ", ") + t;
    fmt::print(stderr,
               "halvorix: Halvorix compute is on for the tenants here ({}); a tenant added from now on starts "
               "without it (`halvorix call set_compute --tenant <tenant> --on`)\n",
               names);
  }
}

}  // namespace detail_home

std::vector<std::string> records_moved_lines(std::string_view tenant, const Result<RecordMoves>& moves) {
  std::vector<std::string> lines;
  if (!moves) {
    lines.push_back(fmt::format(
        "halvorix: {}: records not moved to their own keys yet (read where they are meanwhile): {}", tenant,
        moves.error().to_string()));
    return lines;
  }
  if (moves->moved == 0) return lines;
  lines.push_back(fmt::format("halvorix: {}: {} records moved to their own keys", tenant, moves->moved));
  for (const auto& note : moves->notes) lines.push_back(fmt::format("halvorix: {}: {}", tenant, note));
  return lines;
}

Status still_open_to_others(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno, fmt::format("reading the mode of {}", dir.string())));
  if ((st.st_mode & 077) == 0) return ok();
  return fail("{} still grants group or other users access (mode {:03o}) after closing it; the daemon does not start "
              "on a home others can read (as its owner: `chmod 0700 {}`)",
              dir.string(), unsigned(st.st_mode & 0777), dir.string());
}

void close_to_others(const fs::path& dir) {
  if (auto closed = detail_home::make_private_dir(dir); !closed)
    std::fprintf(stderr, "halvorix: %s stays open to other users: %s\n", dir.c_str(),
                 closed.error().to_string().c_str());
}

Result<Home> open_home_store(const fs::path& path) {
  HX_TRY(detail_home::make_dir_0700(path));
  // A home a newer build opened is left as it is: nothing here is made,
  // closed, upgraded or stamped.
  HX_TRY(check_home_format(path, base::build_version()));
  close_to_others(path);
  HX_TRY(still_open_to_others(path));

  (void)bound::load_deadlines_or_defaults(path);

  Home home;
  home.path = path;
  home.store = std::make_shared<store::DiskStore>(path / "store");
  HX_ASSIGN(home.secrets, store::load_or_create_key_file(path / "secrets", path / "master.key"));
  close_to_others(path / "secrets");
  close_to_others(path / "store");
  HX_TRY(still_open_to_others(path / "secrets"));
  HX_TRY(still_open_to_others(path / "store"));
  store::set_install_secrets(home.secrets);
  {
    // The EC2 machines' ssh key lives in the install's own secrets.
    auto handle = std::make_shared<exec::Ec2Fleet::Secrets>();
    std::shared_ptr<store::FileSecretStore> s = home.secrets;
    handle->read = [s](std::string_view name) -> Result<std::optional<std::string>> {
      HX_ASSIGN(auto found, s->get_secret(seam::install_tenant(), name));
      if (!found) return std::optional<std::string>();
      return std::optional<std::string>(std::move(found->first));
    };
    handle->write = [s](std::string_view name, std::string_view value) -> Status {
      return s->put_secret(seam::install_tenant(), name, value, {});
    };
    exec::install_secret_store(std::move(handle));
  }
  home.caches = std::make_shared<HomeCaches>();
  detail_home::upgrade_tenants(home);
  if (auto stamped = stamp_home_format(path, base::build_version()); !stamped)
    fmt::print(stderr, "halvorix: the home's format was not stamped (the next open tries again): {}\n",
               stamped.error().to_string());
  return home;
}

}  // namespace halvorix::daemon
