#pragma once
#include <expected>

#include "tethra/base/errors.hpp"

namespace tethra {

template <typename T>
using Result = std::expected<T, TethraError>;

inline std::unexpected<TethraError> fail(TethraError e) { return std::unexpected(std::move(e)); }

}  // namespace tethra
