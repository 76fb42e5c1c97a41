#pragma once
// A process-wide registry of locks by name. The registry keeps only locks
// somebody holds a handle to (plus the one just handed out), so it stays as
// small as the set of names in use.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace halvorix::core {

using NamedLock = std::shared_ptr<std::mutex>;

// The lock registered under `name`, made unlocked when there is none. The
// caller locks it and drops the handle when done.
NamedLock named_lock(std::string_view name);

// How many names the registry holds now (for tests and reports).
size_t named_lock_count();

}  // namespace halvorix::core
