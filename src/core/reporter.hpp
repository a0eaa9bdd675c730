#pragma once
// What the core says to a person while it works, handed to whoever called it: the command line
// draws it on the terminal, a server that holds many phones keeps it per phone. The core itself
// never writes to the terminal.
#include <functional>
#include <string_view>

namespace trovia {

struct Reporter {
  // A line of its own, such as "Loaded the developer tools on the iPhone."; empty: nobody listens.
  std::function<void(std::string_view)> say;
  // The one line that shows what is under way, drawn again with each new text; an empty text
  // takes it away. Empty: nobody is shown progress (a script, or no terminal).
  std::function<void(std::string_view)> status;

  void announce(std::string_view line) const {
    if (status) status({});
    if (say) say(line);
  }
};

}  // namespace trovia
