#include "core/developer_tools.hpp"

#include <algorithm>

#include "tethra/services/mobile_image_mounter.hpp"
#include "tethra/services/rsd.hpp"

namespace trovia {
namespace {

// Until this build can download, personalize and mount the image itself.
Error tools_missing() {
  return Error::message("The iPhone doesn't have its developer tools loaded, and this build can't load them yet.");
}

}  // namespace

bool has_developer_tools(const tethra::plist::Array& entries) {
  return std::ranges::any_of(entries, [](const tethra::plist::Value& entry) {
    const auto* dictionary = entry.as<tethra::plist::Dictionary>();
    if (!dictionary) return false;
    const std::string* type = dictionary->get_string("DiskImageType");
    return type && *type == "Personalized";
  });
}

asio::awaitable<Result<bool>> load_developer_tools_via_lockdown(tethra::TethraProvider& provider) {
  auto mounter = co_await tethra::ImageMounter::connect(provider);
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  auto entries = co_await mounter->copy_devices();
  if (!entries) co_return std::unexpected(Error(std::move(entries.error())));
  if (!has_developer_tools(*entries)) co_return std::unexpected(tools_missing());
  co_return true;
}

asio::awaitable<Result<void>> load_developer_tools_via_rsd(tethra::TethraProvider&, const tethra::RsdHandshake& rsd,
                                                           tethra::TunnelHandle tunnel) {
  auto mounter = co_await tethra::ImageMounter::connect_rsd(rsd, std::move(tunnel));
  if (!mounter) co_return std::unexpected(Error(std::move(mounter.error())));
  auto entries = co_await mounter->copy_devices();
  if (!entries) co_return std::unexpected(Error(std::move(entries.error())));
  if (!has_developer_tools(*entries)) co_return std::unexpected(tools_missing());
  co_return Result<void>{};
}

}  // namespace trovia
