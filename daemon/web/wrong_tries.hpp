#pragma once
// Wrong password tries per account name, for the sign-in's rate limit: ten
// wrong tries within five minutes hold the name back until the oldest of
// them is five minutes old. The names kept are bounded: tries older than the
// window are swept, and past the bound the name tried least lately goes (a
// name held back only when every name kept is), so names made up by the
// thousand can neither grow it without end nor free a held name.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

class WrongTries {
 public:
  static constexpr size_t kMaxWrongTries = 10;
  static constexpr uint64_t kWindowSecs = 300;
  static constexpr size_t kMaxNames = 10000;

  explicit WrongTries(size_t max_names = kMaxNames) : max_names_(max_names) {}

  // Whether the name may try now (fewer than ten wrong tries in the window).
  bool allowed(const std::string& name, uint64_t now);
  void failed(const std::string& name, uint64_t now);
  void succeeded(const std::string& name);
  // The names kept now.
  size_t names() const;

 private:
  size_t max_names_;
  mutable bound::Guarded<std::map<std::string, std::vector<uint64_t>>> tries_{bound::leaf_lock_level};
};

}  // namespace halvorix::daemon
