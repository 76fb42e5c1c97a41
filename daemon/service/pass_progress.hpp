#pragma once
// A repo pass's shared progress record and the giving-up of stalled passes.

#include <string>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

struct PassProgress {
  std::string step;
};

}  // namespace halvorix::daemon
