#include "core/settings.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace trovia {
namespace {

using Variables = std::map<std::string, std::string>;

Settings read_from(const Variables& variables) {
  return read_settings([&variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

// Each variable lands in its one place; unset and empty both leave the default.
TEST(Settings, ReadsEachVariableIntoItsPlace) {
  const Settings defaults = read_from({});
  EXPECT_EQ(defaults.usbmuxd_address, "");
  EXPECT_EQ(defaults.developer_files_url,
            "https://github.com/doronz88/DeveloperDiskImage/raw/main/PersonalizedImages/Xcode_iOS_DDI_Personalized");
  EXPECT_EQ(defaults.classic_files_url, "https://github.com/doronz88/DeveloperDiskImage/raw/main/DeveloperDiskImages");
  EXPECT_EQ(defaults.tss_url, "http://gs.apple.com/TSS/controller?action=2");
  EXPECT_EQ(defaults.web, tethra::http::HttpSettings{});

  struct Case {
    const char* name;
    Variables variables;
    std::string Settings::* field;
    std::string expected;
  };
  const Case cases[] = {
      {"daemon", {{"USBMUXD_SOCKET_ADDRESS", "UNIX:/run/m"}}, &Settings::usbmuxd_address, "UNIX:/run/m"},
      {"developer files", {{"TROVIA_DDI_URL", "http://d/ddi"}}, &Settings::developer_files_url, "http://d/ddi"},
      {"empty developer files", {{"TROVIA_DDI_URL", ""}}, &Settings::developer_files_url,
       defaults.developer_files_url},
      {"classic images", {{"TROVIA_CLASSIC_DDI_URL", "http://c"}}, &Settings::classic_files_url, "http://c"},
      {"empty classic images", {{"TROVIA_CLASSIC_DDI_URL", ""}}, &Settings::classic_files_url,
       defaults.classic_files_url},
      {"signing server", {{"TROVIA_TSS_URL", "http://127.0.0.1:8080/TSS"}}, &Settings::tss_url,
       "http://127.0.0.1:8080/TSS"},
      {"empty signing server", {{"TROVIA_TSS_URL", ""}}, &Settings::tss_url, defaults.tss_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_from(c.variables).*c.field, c.expected);
  }
}

// The web's settings: the extra roots' file, and every proxy variable that is set, empty ones too,
// so that the proxy choice applies its own rule of which one counts.
TEST(Settings, HandsTheWebItsRootsAndEveryProxyVariable) {
  const Settings settings = read_from({{"TROVIA_EXTRA_ROOTS", "/etc/corp.pem"},
                                       {"https_proxy", ""},
                                       {"HTTPS_PROXY", "http://p:1"},
                                       {"NO_PROXY", "localhost"},
                                       {"ALL_PROXY", "http://ignored:2"}});
  EXPECT_EQ(settings.web.extra_roots, "/etc/corp.pem");
  EXPECT_EQ(settings.web.proxy_variables,
            (std::map<std::string, std::string, std::less<>>{
                {"https_proxy", ""}, {"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "localhost"}}));
  EXPECT_EQ(settings.tss_server().web, settings.web);
  EXPECT_EQ(settings.tss_server().url, settings.tss_url);
  EXPECT_EQ(read_from({{"TROVIA_EXTRA_ROOTS", ""}}).web.extra_roots, "");
}

}  // namespace
}  // namespace trovia
