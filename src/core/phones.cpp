#include "core/phones.hpp"

#include "core/not_built.hpp"

namespace trovia {

asio::awaitable<Result<std::vector<Phone>>> phones() { co_return std::unexpected(not_built()); }

asio::awaitable<Result<std::unique_ptr<tethra::TethraProvider>>> provider(const std::string&) {
  co_return std::unexpected(not_built());
}

}  // namespace trovia
