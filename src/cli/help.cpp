#include "cli/help.hpp"

#include <algorithm>

#include "cli/command.hpp"

namespace trovia::cli {
namespace {

constexpr Setting known_settings[] = {
    {"SPDLOG_LEVEL", "log filter: level, or target=level,..."},
    {"NO_COLOR", "not empty: log lines without colours"},
    {"USBMUXD_SOCKET_ADDRESS", "the daemon: UNIX:/path or host:port"},
    {"TROVIA_DDI_URL", "web folder of the developer disk image"},
    {"TROVIA_CLASSIC_DDI_URL", "web folder of the images before iOS 17"},
    {"TROVIA_TSS_URL", "the signing server for the image"},
    {"TROVIA_EXTRA_ROOTS", "PEM file of extra roots for HTTPS"},
    {"TROVIA_SERVE_TOKEN", "the token serve asks for, not a new one"},
    {"TROVIA_TILE_URL", "serve's map tiles; empty: a graticule"},
    {"https_proxy, http_proxy", "the web proxy (upper case too)"},
    {"no_proxy", "hosts reached without it (NO_PROXY too)"},
#if defined(__APPLE__)
    {"HOME", "cache in ~/Library/Application Support"},
#else
    {"XDG_CONFIG_HOME, HOME", "cache in $XDG_CONFIG_HOME or ~/.config"},
#endif
};

// The column of the summaries: a form longer than this has its summary on the line below, so that
// a summary of 43 characters still fits a line of 80 columns.
constexpr std::size_t widest_column = 33;

void append_row(std::string& out, std::string_view left, std::size_t width, std::string_view right) {
  out += "  ";
  out += left;
  if (left.size() > width) {
    out += '\n';
    out.append(width + 4, ' ');
  } else {
    out.append(width - left.size() + 2, ' ');
  }
  out += right;
  out += '\n';
}

}  // namespace

std::span<const Setting> settings() { return known_settings; }

std::string help_text() {
  std::size_t width = 0;
  for (const CommandForm& form : command_forms()) width = std::max(width, form_text(form).size());
  for (const Setting& setting : known_settings) width = std::max(width, setting.names.size());
  width = std::min(width, widest_column);

  std::string out = "trovia-cli changes the location that an attached iPhone reports.\n\nCommands:\n";
  for (const CommandForm& form : command_forms()) append_row(out, form_text(form), width, form.summary);
  out += "<speed> is in m/s; play and preview also take walk, run, cycle or drive.\n";
  out += "\nSettings (environment variables):\n";
  for (const Setting& setting : known_settings) append_row(out, setting.names, width, setting.meaning);
  // Where this build installs the page, so that a reader without man can still find it.
  out += "\nThe manual page: man trovia-cli (" TROVIA_MAN_PAGE ").\n";
  return out;
}

}  // namespace trovia::cli
