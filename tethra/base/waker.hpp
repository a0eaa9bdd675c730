#pragma once
// Lets coroutines that share one strand (or one thread) wait until another one says that something
// changed. Waiters re-check their condition after waking; a wake-up carries no information of its
// own. Not thread-safe: waiting, waking and cancelling happen on that one strand.
//
// A wake-up resumes each waiter as a continuation of the code that woke it: on the same thread,
// right after the waking handler returns. A timer cancelled for the same purpose would hand every
// waiter to the shared queue and wake another worker for it, which is what a packet loop that
// wakes its reader for every batch of segments cannot afford.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tethra {
namespace waker_detail {

// The waiting handler, whatever its type (they are move-only).
struct Resume {
  virtual ~Resume() = default;
  virtual void operator()(std::error_code ec) = 0;
};

template <typename Handler>
struct ResumeHandler final : Resume {
  explicit ResumeHandler(Handler h) : handler(std::move(h)) {}
  void operator()(std::error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

struct Waiter {
  std::uint64_t id;
  asio::any_io_executor work;  // keeps the waiter's executor from running out of work while it waits
  std::unique_ptr<Resume> resume;
  asio::cancellation_slot slot;
};

struct State;

// The wakers of one execution context. A waiting handler often owns, through its coroutine, the
// very object that holds the waker (a packet loop waiting for something to send): when the context
// shuts down, its waiters are destroyed unrun, as the context destroys the operations it queues
// itself, or those objects would keep one another alive.
struct Registry {
  std::mutex mutex;
  std::vector<State*> states;
  std::atomic<bool> shut_down = false;  // read on every wake-up, so without the lock

  void add(State* s) {
    std::lock_guard lock(mutex);
    states.push_back(s);
  }
  void remove(State* s) {
    std::lock_guard lock(mutex);
    std::erase(states, s);
  }
  bool is_shut_down() const { return shut_down.load(std::memory_order_acquire); }
  void shutdown();
};

class Service final : public asio::execution_context::service {
 public:
  using key_type = Service;
  static inline asio::execution_context::id id;
  explicit Service(asio::execution_context& context)
      : asio::execution_context::service(context), registry(std::make_shared<Registry>()) {}
  void shutdown() override { registry->shutdown(); }
  std::shared_ptr<Registry> registry;
};

struct State {
  explicit State(asio::any_io_executor e)
      : executor(std::move(e)),
        registry(asio::use_service<Service>(asio::query(executor, asio::execution::context)).registry) {
    registry->add(this);
  }
  ~State() { registry->remove(this); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  asio::any_io_executor executor;
  std::shared_ptr<Registry> registry;
  std::vector<Waiter> waiters;
  std::uint64_t next_id = 0;

  // A waiter cancelled through its slot keeps the slot's handler: that handler is the caller.
  void finish(Waiter waiter, std::error_code ec, bool from_slot = false, bool here = false) {
    if (!from_slot && waiter.slot.is_connected()) waiter.slot.clear();
    if (registry->is_shut_down()) return;  // nothing runs any more: the waiter goes unrun
    auto target = waiter.work;
    auto resume = [resume = std::move(waiter.resume), work = std::move(waiter.work), ec]() mutable { (*resume)(ec); };
    if (here) {
      asio::dispatch(target, std::move(resume));
    } else {
      asio::defer(target, std::move(resume));
    }
  }
  void complete_all(std::error_code ec, bool here = false) {
    auto woken = std::move(waiters);
    waiters.clear();
    for (auto& w : woken) finish(std::move(w), ec, false, here);
  }
  void cancel(std::uint64_t id) {
    auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters.end()) return;
    Waiter waiter = std::move(*it);
    waiters.erase(it);
    finish(std::move(waiter), asio::error::operation_aborted, true);
  }
};

inline void Registry::shutdown() {
  std::vector<State*> now;
  {
    std::lock_guard lock(mutex);
    shut_down.store(true, std::memory_order_release);
    now = states;
  }
  // Dropping a waiter can destroy other wakers (and remove them from the list): work from a copy,
  // and drop the handlers of each only while it is still registered.
  for (State* s : now) {
    std::vector<Waiter> dropped;
    {
      std::lock_guard lock(mutex);
      if (std::find(states.begin(), states.end(), s) == states.end()) continue;
      dropped = std::move(s->waiters);
      s->waiters.clear();
    }
    for (auto& w : dropped) {
      if (w.slot.is_connected()) w.slot.clear();
    }
  }
}

}  // namespace waker_detail

class Waker {
 public:
  explicit Waker(asio::any_io_executor executor)
      : state_(std::make_shared<waker_detail::State>(std::move(executor))) {}
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;
  // Waiters still waiting resume (and find their condition changed), as those of a destroyed timer do.
  ~Waker() {
    if (state_) state_->complete_all(asio::error::operation_aborted);
  }

  // Completes with no error when woken, with operation_aborted when cancelled.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(Initiate{state_}, token);
  }

  // True when the waiting coroutine was cancelled rather than woken.
  asio::awaitable<bool> wait() {
    std::error_code ignored;
    co_await async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  void wake() { state_->complete_all({}); }
  // The same, but a waiter whose executor is the one running this call resumes inside it, before
  // wake_here returns: for a caller with nothing left to do after waking, it saves the waiter a
  // trip through the queue, which in an event loop of one thread costs a poll of the reactor.
  void wake_here() { state_->complete_all({}, true); }
  bool has_waiters() const { return !state_->waiters.empty(); }

 private:
  struct Initiate {
    std::shared_ptr<waker_detail::State> state;
    template <typename Handler>
    void operator()(Handler&& handler) const {
      auto slot = asio::get_associated_cancellation_slot(handler);
      asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler, state->executor),
                                                asio::execution::outstanding_work.tracked);
      const std::uint64_t id = state->next_id++;
      auto resume = std::make_unique<waker_detail::ResumeHandler<std::decay_t<Handler>>>(std::forward<Handler>(handler));
      state->waiters.push_back(waker_detail::Waiter{id, std::move(work), std::move(resume), slot});
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<waker_detail::State>(state), id](asio::cancellation_type) {
          if (auto s = weak.lock()) s->cancel(id);
        });
      }
    }
  };

  std::shared_ptr<waker_detail::State> state_;
};

}  // namespace tethra
