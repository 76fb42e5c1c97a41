/*
 * Gives the word of whichever enumeration the variant holds now.
 */
#include "daemon/words.hpp"

namespace halvorix::daemon::backend {

std::string_view kind_word(const AnyKind& k) {
  return std::visit([](auto w) { return base::to_word(w); }, k);
}

}  // namespace halvorix::daemon::backend
