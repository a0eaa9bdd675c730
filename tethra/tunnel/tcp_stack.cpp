#include <asio/error.hpp>

#include "tethra/tunnel/stack.hpp"

namespace tethra::tunnel {

namespace {

// Placeholder until the packet loop lands: every connect fails as if the loop had ended.
class PendingStack final : public Stack {
 public:
  void set_max_segment_payload(std::uint16_t) override {}
  void start(asio::any_io_executor) override {}
  asio::awaitable<IoResult<std::unique_ptr<TunnelStream>>> connect(std::uint16_t) override {
    co_return std::unexpected(make_error_code(asio::error::connection_aborted));
  }
};

}  // namespace

std::shared_ptr<Stack> create_stack(BoxedStream, asio::ip::address, asio::ip::address, StackOptions) {
  return std::make_shared<PendingStack>();
}

}  // namespace tethra::tunnel
