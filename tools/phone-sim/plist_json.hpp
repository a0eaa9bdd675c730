#pragma once
// Property lists on the phone's side are libplist values. Scenarios and the request record speak
// JSON, so the two are mapped onto each other here. Types JSON lacks are tagged objects:
// {"$data": "<base64>"}, {"$real": 1.0}, {"$uid": 7}, {"$date": <seconds since 2001>}.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

namespace phone_sim {

// Key order matters on the wire and in assertions on recorded requests.
using Json = nlohmann::ordered_json;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Plist plist_from_json(const Json& value);
Json json_from_plist(plist_t node);

std::string to_xml(plist_t node);
std::string to_binary(plist_t node);
// XML or binary, whichever the bytes are; null when libplist cannot read them.
Plist parse_plist(std::string_view bytes);

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace phone_sim
