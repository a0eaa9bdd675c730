#pragma once
// Frames for the device-connection tests.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tethra/base/endian.hpp"

namespace tethra::test {

// An Apple XML property list around the given body, written by hand so that the tests do not
// read back what our own writer produced.
inline std::string xml_plist(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

inline std::vector<std::uint8_t> length_prefixed(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  tethra::bytes::append_be(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<std::uint8_t> length_prefixed(std::string_view body) {
  return length_prefixed(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace tethra::test
