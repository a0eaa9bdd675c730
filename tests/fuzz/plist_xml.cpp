// Any bytes through the XML reader; a value it accepts must survive writing and reading again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tethra/plist/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = tethra::plist::parse_xml(std::span(data, size));
  if (!value) return 0;
  const std::string xml = tethra::plist::to_xml(*value);
  if (!tethra::plist::parse_xml(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()))) std::abort();
  return 0;
}
