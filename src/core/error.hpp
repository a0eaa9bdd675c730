#pragma once
// The core library's error. Its display text is the only thing a user sees of a failure.
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include "tethra/base/errors.hpp"

namespace trovia {

class Error {
 public:
  struct Unreachable {
    std::string udid;
  };
  struct Message {
    std::string text;
  };

  Error(tethra::TethraError e) : v_(std::move(e)) {}  // NOLINT: device errors propagate unchanged
  static Error unreachable(std::string udid) { return Error(Unreachable{std::move(udid)}); }
  static Error message(std::string text) { return Error(Message{std::move(text)}); }
  // A platform I/O error, described once here.
  static Error io(std::error_code ec) { return message(ec.message()); }

  const tethra::TethraError* device() const { return std::get_if<tethra::TethraError>(&v_); }
  std::string display() const;

 private:
  using Storage = std::variant<Unreachable, tethra::TethraError, Message>;
  explicit Error(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace trovia
