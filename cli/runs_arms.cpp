#include "cli/arms.hpp"

namespace halvorix::cli {

void add_runs_arms(HandlerTable&) {}

}  // namespace halvorix::cli
