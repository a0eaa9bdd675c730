#pragma once
// The core library's error. Its display text is the only thing a user sees of a failure.
#include <expected>
#include <memory>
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

  // What a person can act on that the display text does not name: the one given here, else the
  // device error's own. It travels with the error, whichever phone or task it belongs to.
  const std::string* cause() const {
    if (cause_) return cause_.get();
    const auto* inner = device();
    return inner ? inner->cause() : nullptr;
  }
  Error with_cause(std::string text) && {
    cause_ = std::make_shared<const std::string>(std::move(text));
    return std::move(*this);
  }

 private:
  using Storage = std::variant<Unreachable, tethra::TethraError, Message>;
  explicit Error(Storage v) : v_(std::move(v)) {}
  Storage v_;
  std::shared_ptr<const std::string> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace trovia
