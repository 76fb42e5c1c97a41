/*
 * Checks that one name gives one shared lock while a handle to it lives, that the lock keeps
 * threads apart, and that gzip text survives a round trip. The count of names covers the whole
 * process, not one test.
 */
#include "core/named_lock.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gzip.hpp"

namespace halvorix::core::named_lock_test {

TEST(NamedLock, OneLockPerNameWhileHeldThenDropped) {
  {
    NamedLock a = named_lock("named-lock-test/a");
    NamedLock a2 = named_lock("named-lock-test/a");
    NamedLock b = named_lock("named-lock-test/b");
    EXPECT_EQ(a.get(), a2.get());
    EXPECT_NE(a.get(), b.get());
    EXPECT_GE(named_lock_count(), 2u);
  }
  // The next look-up sweeps every unused entry away.
  NamedLock c = named_lock("named-lock-test/c");
  // The first three handles went with their block, so c is the one entry left; a name held
  // elsewhere in the process would break this count.
  EXPECT_EQ(named_lock_count(), 1u);
}

TEST(NamedLock, ExcludesAcrossThreads) {
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        NamedLock l = named_lock("named-lock-test/shared");
        // Declared after the handle, so it unlocks before the handle lets go of the mutex.
        std::lock_guard g(*l);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 8000);
}

TEST(Gzip, RoundTripsMembersAndRefusesBrokenStreams) {
  std::string text = "line one\nline two\n";
  std::string gz = gzip_bytes(text);
  EXPECT_EQ(gunzip_bytes(gz).value(), text);
  EXPECT_EQ(gunzip_bytes(gz + gzip_bytes("more\n")).value(), text + "more\n");
  EXPECT_EQ(gunzip_bytes(gzip_bytes("")).value(), "");
  // A gzip member ends with eight bytes of checksum and length; cutting six leaves it incomplete.
  EXPECT_FALSE(gunzip_bytes(gz.substr(0, gz.size() - 6)));
  EXPECT_FALSE(gunzip_bytes("not gzip at all"));
  EXPECT_FALSE(gunzip_bytes(""));
}

}  // namespace halvorix::core::named_lock_test
