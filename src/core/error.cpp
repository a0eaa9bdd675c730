/*
 * Turns an Error into the sentence a user reads: a fixed text for an unreachable phone, a
 * ready-made message as it is, and for device errors a fixed instruction for four kinds, else the
 * library's message.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace trovia {

std::string Error::display() const {
  if (const auto* u = std::get_if<Unreachable>(&v_)) {
    return fmt::format("Can't reach the iPhone {}. Unlock it, or plug it in.", u->udid);
  }
  if (const auto* m = std::get_if<Message>(&v_)) return m->text;
  // The two checks above leave only the device error, so this `get` finds it.
  const auto& e = std::get<tethra::TethraError>(v_);
  using K = tethra::TethraError::Kind;
  switch (e.kind()) {
    case K::Timeout: return "The iPhone stopped answering. Unlock it, or plug it in.";
    case K::InvalidHostID: return "This iPhone doesn't trust this computer yet. Plug it in, unlock it, and tap Trust.";
    case K::DeviceLocked:
      return "Unlock the iPhone. After a restart, it has to be unlocked once to load its developer tools.";
    case K::DeveloperModeNotEnabled:
      return "Turn on Developer Mode on the iPhone: Settings \u203a Privacy & Security \u203a Developer Mode.";
    default: return e.message();
  }
}

}  // namespace trovia
