#include "core/blocking.hpp"

namespace trovia {

asio::thread_pool& blocking_pool() {
  // The cache handles its files one after the other, so one thread is all it needs.
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace trovia
