#include "core/developer_mode.hpp"

#include "core/not_built.hpp"

namespace trovia {

asio::awaitable<Result<void>> reveal_developer_mode(const std::string&) { co_return std::unexpected(not_built()); }

}  // namespace trovia
