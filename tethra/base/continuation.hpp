#pragma once
// A completion token that marks its handler as the continuation of the work that started the
// operation. Asio then queues an operation that completes at once (a socket that already has the
// bytes, a wake-up given on the waiter's own strand) on the thread that is running, which takes it
// as soon as its current handler returns. Without the mark, every such completion goes to the
// shared queue and wakes another worker of a multi-threaded runtime, which takes it while this one
// goes to sleep: two context switches and a cold cache for a hand-off that needed neither.
#include <type_traits>
#include <utility>

#include <asio/associator.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/prefer.hpp>

namespace tethra {

template <typename Token>
struct AsContinuation {
  Token token;
};

// `co_await socket.async_read_some(buffer, as_continuation(asio::use_awaitable))`.
template <typename Token>
AsContinuation<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

// The same for everything handed to an executor: a strand that schedules itself again, a
// coroutine that hops to another strand and back. Work still spreads over the other workers when
// there is more of it than this thread can take, since whatever waits in the shared queue wakes them.
template <typename Executor>
auto continuing(Executor executor) {
  return asio::prefer(std::move(executor), asio::execution::relationship.continuation);
}

namespace continuation_detail {

template <typename Handler>
class ContinuationHandler {
 public:
  template <typename H>
  explicit ContinuationHandler(H&& handler) : handler_(std::forward<H>(handler)) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  // Found by Asio through argument-dependent lookup.
  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

  Handler handler_;
};

template <typename Initiation>
struct InitWrapper {
  template <typename Handler, typename... Args>
  void operator()(Handler&& handler, Args&&... args) && {
    std::move(initiation)(ContinuationHandler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                          std::forward<Args>(args)...);
  }
  Initiation initiation;
};

}  // namespace continuation_detail
}  // namespace tethra

namespace asio {

template <typename Token, typename... Signatures>
struct async_result<tethra::AsContinuation<Token>, Signatures...> {
  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return asio::async_initiate<Token, Signatures...>(
        tethra::continuation_detail::InitWrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        token.token, std::forward<Args>(args)...);
  }
};

// The wrapped handler keeps the executor, allocator and cancellation slot of the one inside.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, tethra::continuation_detail::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tethra::continuation_detail::ContinuationHandler<Handler>& h,
      const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace asio
