// The image mounter's commands: CopyDevices lists the mounted images; the personalization
// queries, the upload and the mount are answered as a phone that accepts them.
#include "image_mounter.hpp"

#include <map>
#include <mutex>

namespace phone_sim {

namespace {

// The entry that a mounted personalized developer image shows.
Json personalized_entry() {
  return {{"DiskImageType", "Personalized"},
          {"IsMounted", true},
          {"MountPath", "/System/Developer"},
          {"PersonalizedImageType", "DeveloperDiskImage"}};
}

struct Mounted {
  std::mutex mutex;
  std::map<std::string, Json> by_udid;
};

Mounted& mounted() {
  static Mounted m;
  return m;
}

Json mounted_images(const PhoneConfig& phone) {
  std::lock_guard lock(mounted().mutex);
  auto [it, fresh] = mounted().by_udid.try_emplace(phone.udid);
  if (fresh) {
    if (phone.raw.contains("mounted_images")) it->second = phone.raw["mounted_images"];
    else if (!phone.raw.value("developer_tools", true)) it->second = Json::array();
    else it->second = Json::array({personalized_entry()});
  }
  return it->second;
}

void add_mounted(const PhoneConfig& phone, const std::string& type) {
  mounted_images(phone);
  Json entry = type == "Personalized" ? personalized_entry() : Json{{"DiskImageType", type}, {"IsMounted", true}};
  std::lock_guard lock(mounted().mutex);
  mounted().by_udid[phone.udid].push_back(std::move(entry));
}

Json personalization_identifiers(const PhoneConfig& phone) {
  if (phone.raw.contains("personalization_identifiers")) return phone.raw["personalization_identifiers"];
  return {{"BoardId", 8},
          {"ChipID", 33040},
          {"CertificateSecurityMode", true},
          {"EffectiveProductionMode", true},
          {"EffectiveSecurityMode", true},
          {"SecurityDomain", 1}};
}

std::string text(const Json& request, const char* key) {
  return request.contains(key) && request[key].is_string() ? request[key].get<std::string>() : "";
}

// The raw image after ReceiveBytes, read in pieces so a large image never sits in memory twice.
bool receive_image(ServiceContext& context, std::uint64_t size) {
  char buffer[64 * 1024];
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left));
    if (!context.stream().read_exact(buffer, want)) {
      context.record({{"event", "upload"}, {"size", size}, {"received", size - left}});
      return false;
    }
    left -= want;
  }
  context.record({{"event", "upload"}, {"size", size}, {"received", size}});
  return true;
}

}  // namespace

void serve_image_mounter(ServiceContext& context) {
  const PhoneConfig& phone = context.phone();
  for (;;) {
    auto request = context.read_request();
    if (!request || !request->is_object()) return;
    const Fault* fault = context.fault_for(*request);
    const std::string command = text(*request, "Command");
    Json base = {{"Command", command}};
    Json reply;
    if (command == "CopyDevices") {
      reply = {{"EntryList", mounted_images(phone)}, {"Status", "Complete"}};
    } else if (command == "QueryPersonalizationManifest") {
      // Without a manifest of its own the phone answers no signature: the host asks TSS.
      reply = {{"Status", "Complete"}};
      if (phone.raw.contains("personalization_manifest")) {
        reply["ImageSignature"] = {{"$data", phone.raw["personalization_manifest"]}};
      }
    } else if (command == "QueryNonce") {
      reply = {{"PersonalizationNonce", {{"$data", phone.raw.value("personalization_nonce", "q83vASNFZ4mrze8BI0VniavN7wE=")}}},
               {"Status", "Complete"}};
    } else if (command == "QueryPersonalizationIdentifiers") {
      reply = {{"PersonalizationIdentifiers", personalization_identifiers(phone)}, {"Status", "Complete"}};
    } else if (command == "ReceiveBytes") {
      if (!context.reply({{"Status", "ReceiveBytesAck"}}, fault, base)) return;
      // A fault answered instead of the acknowledgement: the host sends no image then.
      if (fault) continue;
      const Json& size = (*request)["ImageSize"];
      if (!size.is_number_integer() || size.get<std::int64_t>() < 0) return;
      if (!receive_image(context, size.get<std::uint64_t>())) return;
      if (!context.reply({{"Status", "Complete"}}, nullptr)) return;
      continue;
    } else if (command == "MountImage") {
      reply = {{"Status", "Complete"}};
      if (!fault) add_mounted(phone, text(*request, "ImageType"));
    } else {
      reply = {{"Error", "UnknownCommand"}};
    }
    if (!context.reply(std::move(reply), fault, base)) return;
  }
}

namespace {

void serve_lockdown_mounter(ServiceContext& context) { serve_image_mounter(context); }

const ServiceRegistration lockdown_mounter("com.apple.mobile.mobile_image_mounter", serve_lockdown_mounter);

}  // namespace

}  // namespace phone_sim
