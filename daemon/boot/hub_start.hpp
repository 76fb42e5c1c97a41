#pragma once
// The hub of a process that serves the `hub` role: its state over the
// install's store, with the web sign-in providers the environment configures
// registered by name. Made by the boot (boot.cpp) when the process serves
// the hub role.

#include <memory>

#include "hub/hub.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

std::shared_ptr<hub::Hub> hub_with_sign_in(std::shared_ptr<seam::Store> store);

}  // namespace halvorix::daemon
