#pragma once
#include "core/error.hpp"

namespace trovia {

// What an operation answers until the layers below it exist.
inline Error not_built() { return Error::message("This command is not available in this build yet."); }

}  // namespace trovia
