#pragma once
// The threads that run the phones' sessions for serve: one Asio event loop per thread, and each
// phone on one of them for the server's whole life.
//
// On the runtime's shared pool a held phone's work wanders over every worker: what one worker
// allocates, the next frees, and glibc keeps a freed block in the freeing thread's cache while
// the allocating thread's arena grows to replace it. Over 15 workers that crept past a mebibyte in
// 20,000 requests of one phone, and every hand-off between workers cost a wake-up. On a lane of
// its own a phone's blocks are freed where they were made.
//
// A lane takes several phones before the next lane starts: a moving phone costs a lane about a
// tenth of a percent of a processor, and the phones of one lane, whose sends fall due on the
// sessions' shared grid, go out back to back on one wake-up instead of each waking a thread of its
// own on cold caches. Phones past the first lanes still run side by side, on different lanes.
#include <cstddef>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace trovia::cli::serve {

class Lanes {
 public:
  // At most `limit` threads, each started when its first phone comes and taking `per_lane` phones
  // before the next starts; past the last, the phones go round the lanes again.
  Lanes(std::size_t limit, std::size_t per_lane);
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // The lane for the next phone. Not safe for two callers at once.
  asio::any_io_executor next();

  // One lane per processor this process may run on.
  static std::size_t processors();

  struct Lane;

 private:
  std::size_t limit_;
  std::size_t per_lane_;
  std::size_t turn_ = 0;
  std::vector<std::shared_ptr<Lane>> lanes_;
};

}  // namespace trovia::cli::serve
