#pragma once
// An orderly end on SIGTERM (the service manager's stop) or SIGINT (Ctrl-C
// in a terminal): the handler only wakes a thread of its own, which runs the
// process's stop (the daemon ends its checks, the supervisor its daemon) and
// then ends the process by the same signal, as it would have ended without
// a handler. Called by the daemon's boot and the supervisor.

#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::daemon {

// Installs the handler once per process image and starts the thread `name`;
// `stop` is given the signal and runs once.
Status on_stop_signal(std::string_view name, std::function<void(int signal)> stop);

}  // namespace halvorix::daemon
