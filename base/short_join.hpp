#pragma once
// Texts joined into one, in a buffer of its own when the whole is short and
// on the heap when not, for a name made, used and dropped in one call (a
// store key, a file name) without an allocation each time. The text ends
// with a NUL, so it can go to the system as it is.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace halvorix::base {

class ShortJoin {
 public:
  ShortJoin(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    char* p = small_;
    if (size >= sizeof small_) {
      big_.resize(size);
      p = big_.data();
    }
    char* const start = p;
    for (std::string_view part : parts) p = std::copy(part.begin(), part.end(), p);
    *p = '\0';  // within small_, or the heap string's own terminator
    text_ = std::string_view(start, size);
  }
  ShortJoin(const ShortJoin&) = delete;
  ShortJoin& operator=(const ShortJoin&) = delete;

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.data(); }

 private:
  char small_[512];
  std::string big_;
  std::string_view text_;
};

}  // namespace halvorix::base
