#include "daemon/boot/home.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/core.h>

#include "bound/deadlines.hpp"
#include "store/disk_store.hpp"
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

}  // namespace detail_home

void close_to_others(const fs::path& dir) {
  if (auto closed = detail_home::make_private_dir(dir); !closed)
    std::fprintf(stderr, "halvorix: %s stays open to other users: %s\n", dir.c_str(),
                 closed.error().to_string().c_str());
}

Result<Home> open_home_store(const fs::path& path) {
  HX_TRY(detail_home::make_dir_0700(path));
  close_to_others(path);

  (void)bound::load_deadlines_or_defaults(path);

  Home home;
  home.path = path;
  home.store = std::make_shared<store::DiskStore>(path / "store");
  HX_ASSIGN(home.secrets, store::load_or_create_key_file(path / "secrets", path / "master.key"));
  close_to_others(path / "secrets");
  close_to_others(path / "store");
  home.caches = std::make_shared<HomeCaches>();
  return home;
}

}  // namespace halvorix::daemon
