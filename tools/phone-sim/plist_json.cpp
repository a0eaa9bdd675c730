/*
 * Converts recursively between JSON values and libplist nodes, and wraps libplist's XML, binary
 * and parsing calls so that callers deal in std::string and an owning pointer. Types without a
 * JSON form pass through one-key "$" objects, whose data bytes go through the base64 pair at the
 * end. Functions taking a plist_t only borrow it, while those returning Plist hand ownership to
 * the caller.
 */
#include "plist_json.hpp"

#include <cstdint>
#include <stdexcept>

#include <openssl/evp.h>

namespace phone_sim {

namespace {

// A character's position is its 6-bit value: 'A' is 0, 'a' is 26, '0' is 52 and '/' is 63.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Expects an object with at least one member and looks only at the first. An unknown tag gives
// null, which the caller takes as an ordinary dictionary; a known tag with a value of the wrong
// JSON type throws.
Plist tagged_from_json(const Json& object) {
  const std::string& tag = object.begin().key();
  const Json& value = object.begin().value();
  if (tag == "$data") {
    auto bytes = base64_decode(value.get<std::string>());
    return Plist(plist_new_data(bytes.data(), bytes.size()));
  }
  // Needed for whole numbers: a plain 1 in a scenario is a JSON integer and would become a plist
  // integer, while {"$real": 1} becomes 1.0.
  if (tag == "$real") return Plist(plist_new_real(value.get<double>()));
  if (tag == "$uid") return Plist(plist_new_uid(value.get<std::uint64_t>()));
  if (tag == "$date") return Plist(plist_new_date(value.get<std::int32_t>(), 0));
  return nullptr;
}

}  // namespace

// Builds containers depth first. JSON null has no property-list counterpart and throws, at
// whatever depth it stands; the containers built so far are then freed by their Plist owners.
Plist plist_from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Only a single "$" key can be a tag. {"$data": "aGk="} becomes the two bytes "hi", while
      // {"$uid": 7, "a": 1} and {"$other": 1} stay dictionaries.
      if (value.size() == 1 && value.begin().key().starts_with("$")) {
        if (auto tagged = tagged_from_json(value)) return tagged;
      }
      Plist dict(plist_new_dict());
      for (const auto& [key, item] : value.items()) {
        // release() passes the child to the dictionary, which frees it with itself; keeping
        // ownership here too would free it twice.
        plist_dict_set_item(dict.get(), key.c_str(), plist_from_json(item).release());
      }
      return dict;
    }
    case Json::value_t::array: {
      Plist array(plist_new_array());
      for (const auto& item : value) plist_array_append_item(array.get(), plist_from_json(item).release());
      return array;
    }
    case Json::value_t::string:
      return Plist(plist_new_string(value.get_ref<const std::string&>().c_str()));
    case Json::value_t::boolean:
      return Plist(plist_new_bool(value.get<bool>() ? 1 : 0));
    // libplist keeps every integer in 64 bits and writes negative ones with their sign.
    case Json::value_t::number_integer:
      // The cast keeps the bit pattern: -1 is stored as 64 one bits, and json_from_plist casts it
      // back to -1.
      return Plist(plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>())));
    case Json::value_t::number_unsigned:
      return Plist(plist_new_uint(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return Plist(plist_new_real(value.get<double>()));
    default:
      throw std::runtime_error("no property-list form for JSON value " + value.dump());
  }
}

// Walks the tree without taking ownership of node. Strings and data that libplist copies out are
// freed here once they are in the JSON value.
Json json_from_plist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json object = Json::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        // The iterator reports its end through a null item, not a return code.
        if (!item) break;
        object[key] = json_from_plist(item);
        // The key is a copy made for the caller, so each round must free it; the item still
        // belongs to the dictionary.
        free(key);
      }
      free(iter);
      return object;
    }
    case PLIST_ARRAY: {
      Json array = Json::array();
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        array.push_back(json_from_plist(plist_array_get_item(node, i)));
      }
      return array;
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Reads the top bit as a sign, the reverse of the cast in plist_from_json.
      return static_cast<std::int64_t>(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    case PLIST_STRING: {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      Json text = value ? value : "";
      free(value);
      return text;
    }
    case PLIST_DATA: {
      char* value = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &value, &length);
      // The explicit length keeps zero bytes inside the data, which a C string would cut off.
      Json data{{"$data", base64_encode(std::string_view(value ? value : "", length))}};
      free(value);
      return data;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Json{{"$date", sec}};
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return Json{{"$uid", value}};
    }
    default:
      // Keeps the node type number visible instead of failing. This tag is not read back:
      // plist_from_json would make a plain dictionary of it.
      return Json{{"$unknown", static_cast<int>(plist_get_node_type(node))}};
  }
}

// Copies libplist's buffer and releases it with the matching free call. If no text was produced,
// the result is an empty string.
std::string to_xml(plist_t node) {
  char* text = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &text, &length);
  std::string out(text ? text : "", length);
  plist_to_xml_free(text);
  return out;
}

std::string to_binary(plist_t node) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  std::string out(bytes ? bytes : "", length);
  plist_to_bin_free(bytes);
  return out;
}

// Empty input returns null before libplist is called, and node stays null if parsing fails, so
// callers have one failure value to check.
Plist parse_plist(std::string_view bytes) {
  plist_t node = nullptr;
  if (bytes.empty()) return nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
  return Plist(node);
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 5 bytes give (5 + 2) / 3 * 4 = 8, plus 1
  // makes 9, and the resize below cuts it back to 8.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Collects 6 bits per character and emits 3 bytes for every 4 characters. Characters outside the
// alphabet are skipped wherever they stand, so malformed text gives fewer bytes, not an error.
std::string base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* at = c ? std::char_traits<char>::find(alphabet, 64, c) : nullptr;
    if (!at) continue;  // padding and line breaks
    bits = (bits << 6) | static_cast<std::uint32_t>(at - alphabet);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  // Three left-over characters hold 18 bits: two bytes and 2 spare low bits. "aGk" has values 26,
  // 6 and 36, so bits is 106916; shifted by 10 it gives 104 ('h'), and by 2 its low byte is 105
  // ('i'). Two characters hold one byte and 4 spare bits; a single one is too short for a byte and
  // is dropped.
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xff);
    out += static_cast<char>((bits >> 2) & 0xff);
  } else if (count == 2) {
    out += static_cast<char>((bits >> 4) & 0xff);
  }
  return out;
}

}  // namespace phone_sim
