#pragma once
// The completion token that hands a test's coroutine the error code instead of throwing it. Asio
// 1.24 moved it out of experimental, ASIO_NO_DEPRECATED hides the experimental name from then on,
// and 1.33 removed it; Debian's 1.22 has only that one, Homebrew's only the other.
#include <asio/version.hpp>

#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

namespace tethra::test {

#if ASIO_VERSION >= 102400
using asio::as_tuple;
#else
using asio::experimental::as_tuple;
#endif

}  // namespace tethra::test
