#pragma once
// The faults of a CDTunnel handshake answer, carried by TethraError::Kind::CdTunnel.
#include <string_view>

#include "tethra/base/errors.hpp"

namespace tethra {

enum class CdTunnelError { PacketTooShort, InvalidMagic, SizeMismatch };

std::string_view error_message(CdTunnelError e);
std::string_view error_debug(CdTunnelError e);  // the kind's name

TethraError to_error(CdTunnelError e);

}  // namespace tethra
