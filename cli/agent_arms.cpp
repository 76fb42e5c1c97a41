#include "cli/arms.hpp"

namespace halvorix::cli {

void add_agent_arms(HandlerTable&) {}

}  // namespace halvorix::cli
