#pragma once
// Named threads of the daemon: the name is what the system shows for the
// thread (cut to the 15 bytes the kernel keeps) and what a caught panic
// names when the thread carries no label.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::daemon {

// Starts a detached thread under the name; fails only when no thread can be
// started ("failed to spawn thread {}: {}").
Status spawn_named_thread(std::string_view name, std::function<void()> body);

// Starts a detached thread for one piece of work done on behalf of an answer
// or a pass (a webhook sweep, a run of hook deliveries). The process counts
// these errands, so a command that ran operations in its own process waits
// for them before it exits rather than tearing the libraries down under them.
Status spawn_errand_thread(std::string_view name, std::function<void()> body);

// Waits until no errand runs, at most `limit`; true when none is left.
bool wait_for_errands(std::chrono::milliseconds limit);

// Names the calling thread.
void name_this_thread(std::string_view name);

// The calling thread's system name, empty when it has none.
std::string this_thread_name();

}  // namespace halvorix::daemon
