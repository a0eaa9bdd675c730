#include "tethra/services/cd_tunnel_error.hpp"

namespace tethra {

std::string_view error_message(CdTunnelError e) {
  switch (e) {
    case CdTunnelError::PacketTooShort: return "CDTunnel packet too short";
    case CdTunnelError::InvalidMagic: return "CDTunnel packet invalid magic";
    case CdTunnelError::SizeMismatch: return "proclaimed packet size does not match actual size";
  }
  return {};
}

std::string_view error_debug(CdTunnelError e) {
  switch (e) {
    case CdTunnelError::PacketTooShort: return "PacketTooShort";
    case CdTunnelError::InvalidMagic: return "InvalidMagic";
    case CdTunnelError::SizeMismatch: return "SizeMismatch";
  }
  return {};
}

TethraError to_error(CdTunnelError e) { return TethraError::with_detail(TethraError::Kind::CdTunnel, e); }

}  // namespace tethra
