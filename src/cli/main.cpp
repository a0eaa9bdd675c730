#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "cli/app.hpp"

namespace {

// One worker per hardware thread; the main thread only waits for the command.
std::unique_ptr<asio::thread_pool> build_runtime() {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    return std::make_unique<asio::thread_pool>(workers);
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto runtime = build_runtime();
  if (!runtime) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  auto status = asio::co_spawn(*runtime, trovia::cli::run_command(std::move(args)), asio::use_future);
  const int code = status.get();
  // Background tasks are not waited for: stopping drops whatever they were doing.
  runtime->stop();
  runtime->join();
  return code;
}
