/*
 * Holds one optional directory for the whole process behind a mutex; readers get a copy taken
 * under the lock.
 */
#include "exec/backends_state.hpp"

#include <mutex>

namespace halvorix::exec {

namespace {
struct StateDir {
  std::mutex mu;
  std::optional<std::filesystem::path> dir;
};
StateDir& state_dir() {
  // Never freed, so calls made during static destruction still find a live mutex.
  static auto* s = new StateDir;
  return *s;
}
}  // namespace

void set_backends_state_dir(std::optional<std::filesystem::path> dir) {
  auto& s = state_dir();
  std::lock_guard lock(s.mu);
  if (dir && dir->empty()) dir.reset();
  s.dir = std::move(dir);
}

std::optional<std::filesystem::path> backends_state_dir() {
  auto& s = state_dir();
  std::lock_guard lock(s.mu);
  return s.dir;
}

}  // namespace halvorix::exec
