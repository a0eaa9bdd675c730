// serve in a build without an HTTP server library: the libc++ check builds every other part of the
// program, and cpp-httplib as Debian ships it is compiled for libstdc++ alone.
#include <cstdio>

#include "cli/serve.hpp"

namespace trovia::cli {

asio::awaitable<int> run_serve(Serve, std::chrono::steady_clock::duration, Settings) {
  std::fputs("This trovia-cli was built without an HTTP server library, so it cannot serve.\n", stderr);
  co_return 1;
}

}  // namespace trovia::cli
