#pragma once
// What a step reads ahead of its judging is kept per mirror, by what was
// asked; a read ahead takes the last one's place whole.

#include <string>
#include <utility>

namespace halvorix::daemon {

// Puts `ahead` in the mirror's place, or empties the place when it holds
// nothing, so that a mirror with nothing read ahead keeps no entry.
template <class ByMirror>
void keep_read_ahead(ByMirror& by_mirror, const std::string& mirror, typename ByMirror::mapped_type ahead) {
  if (ahead.empty()) by_mirror.erase(mirror);
  else by_mirror[mirror] = std::move(ahead);
}

}  // namespace halvorix::daemon
