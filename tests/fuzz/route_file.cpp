// Any bytes as a route file, whole and split in two where the first byte says: neither read may
// crash, every point read must lie on the map, and where a file is cut must not change the answer.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/route_file/route_file.hpp"

namespace {

std::string answer(const std::expected<trovia::route_file::RouteFile, trovia::route_file::Fault>& read) {
  if (!read) return "refused";
  std::string out;
  for (const auto& p : read->points) {
    if (!(std::abs(p.latitude) <= 90 && std::abs(p.longitude) <= 180)) std::abort();
    out.append(reinterpret_cast<const char*>(&p), sizeof p);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  trovia::route_file::PiecesSource whole({text});
  const std::string once = answer(trovia::route_file::read_route(whole));
  const std::size_t at = std::min(cut, text.size());
  trovia::route_file::PiecesSource split({text.substr(0, at), text.substr(at)});
  if (answer(trovia::route_file::read_route(split)) != once) std::abort();
  return 0;
}
