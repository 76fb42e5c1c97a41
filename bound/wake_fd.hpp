#pragma once
// A descriptor other threads ring to end a wait in poll(2) at once: a loop
// that sleeps on a socket wakes for work queued for it, instead of finding it
// at its next round.

namespace halvorix::bound {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Makes the descriptor readable until drained; any thread, any number of times.
  void ring() const;
  // Takes the rings so far.
  void drain() const;
  // -1 when the system gave none: waits then last their whole limit.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace halvorix::bound
