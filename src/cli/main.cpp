#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include "cli/app.hpp"
#include "tethra/base/continuation.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TROVIA_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TROVIA_LEAK_CHECK 1
#endif
#if defined(TROVIA_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The processors this process may run on: under taskset, or a device lab's CPU set, more workers
// than that would only take turns.
unsigned available_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

// One worker per processor; the main thread only waits for the command.
std::unique_ptr<asio::thread_pool> build_runtime() {
  const unsigned workers = std::max(1u, available_processors());
  try {
    return std::make_unique<asio::thread_pool>(workers);
  } catch (const std::system_error&) {
    return nullptr;
  }
}

// Ends the process once the command has answered, without waiting for or destroying anything.
// An operation abandoned at the time limit may still be running on a worker thread, and a
// background task may still own the tunnel: destroying the runtime, its coroutine frames or the
// loggers under them would race with those threads. Nothing is left to save but the output.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
#if defined(TROVIA_LEAK_CHECK)
  // _Exit skips the exit-time leak check of a sanitized build; everything still in use is
  // reachable from the runtime, so what this reports is a real leak.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto runtime = build_runtime();
  if (!runtime) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  // A plain handler, not use_future: Asio hands a future's completion to its system executor,
  // whose first use starts a pool of two threads per core that nothing else here needs. Every
  // command paid for them at start, eight runs at once eight times over.
  std::promise<int> status;
  auto answered = status.get_future();
  // The command's hand-offs (to the tunnel's strand and back, a wake-up of a waiting reader) stay
  // on the worker that makes them: with one worker per core, each of them woke another worker.
  auto executor = tethra::continuing(runtime->get_executor());
  asio::co_spawn(executor, trovia::cli::run_command(std::move(args)), [&status](std::exception_ptr error, int code) {
    if (error) {
      status.set_exception(error);
    } else {
      status.set_value(code);
    }
  });
  end_process(answered.get());
}
