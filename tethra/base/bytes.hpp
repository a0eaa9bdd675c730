#pragma once
// The owned byte buffer every protocol reads into and writes from.
#include <cstdint>
#include <vector>

namespace tethra {

using Bytes = std::vector<std::uint8_t>;

}  // namespace tethra
