#include "core/settings.hpp"

#include "tethra/usbmuxd/connection.hpp"

namespace trovia {
namespace {

// A value that is set but empty is how shells unset a variable for one command.
std::optional<std::string> given(const VariableLookup& variable, const char* name) {
  auto value = variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Settings read_settings(const VariableLookup& variable) {
  Settings settings;
  settings.usbmuxd_address =
      given(variable, std::string(tethra::usbmuxd::UsbmuxdAddr::env_variable).c_str()).value_or(std::string());
  if (auto url = given(variable, "TROVIA_DDI_URL")) settings.developer_files_url = std::move(*url);
  if (auto url = given(variable, "TROVIA_CLASSIC_DDI_URL")) settings.classic_files_url = std::move(*url);
  if (auto url = given(variable, "TROVIA_TSS_URL")) settings.tss_url = std::move(*url);
  if (auto roots = given(variable, tethra::http::extra_roots_variable)) settings.web.extra_roots = std::move(*roots);
  // The proxy variables keep their empty values: which one counts is the proxy choice's own rule.
  for (const char* name : tethra::http::proxy_variable_names) {
    if (auto value = variable(name)) settings.web.proxy_variables.emplace(name, std::move(*value));
  }
  return settings;
}

}  // namespace trovia
