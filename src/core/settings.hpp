#pragma once
// What the program's caller read from its environment, once, for everything the core does with
// the phones and the web. The core and the device library read no environment themselves: a
// server holding many phones reads it at its start like a one-shot command does, and hands the
// same settings to every phone's session.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tethra/http/settings.hpp"
#include "tethra/tss/tss.hpp"

namespace trovia {

inline constexpr std::string_view default_developer_files_url =
    "https://github.com/doronz88/DeveloperDiskImage/raw/main/PersonalizedImages/Xcode_iOS_DDI_Personalized";

inline constexpr std::string_view default_classic_files_url =
    "https://github.com/doronz88/DeveloperDiskImage/raw/main/DeveloperDiskImages";

struct Settings {
  // Where the usbmuxd daemon listens, as USBMUXD_SOCKET_ADDRESS gives it: read when a phone is
  // looked for, so that a value of no known form fails there with its cause. Empty: the default.
  std::string usbmuxd_address;
  // The download location of the three personalized developer files (TROVIA_DDI_URL).
  std::string developer_files_url = std::string(default_developer_files_url);
  // The folder of the classic images, one folder per iOS version (TROVIA_CLASSIC_DDI_URL).
  std::string classic_files_url = std::string(default_classic_files_url);
  // The signing server (TROVIA_TSS_URL).
  std::string tss_url = std::string(tethra::tss::default_tss_url);
  // The proxies (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, lower case too) and TROVIA_EXTRA_ROOTS.
  tethra::http::HttpSettings web;

  tethra::tss::TssServer tss_server() const { return {tss_url, web}; }
};

// A variable's value, none when it is unset.
using VariableLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings from the variables that `variable` gives; one that is set but empty counts as unset.
Settings read_settings(const VariableLookup& variable);

}  // namespace trovia
