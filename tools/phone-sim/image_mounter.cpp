// The image mounter's commands: CopyDevices lists the mounted images; the personalization
// queries answer what the scenario gives; the upload is hashed as it arrives, and the mount checks
// the signature against the manifests and tickets this phone could know.
#include "image_mounter.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <sstream>

#include <openssl/evp.h>

namespace phone_sim {

namespace {

constexpr const char* classic_staging_path = "/private/var/mobile/Media/PublicStaging/staging.dimage";

// The signature of the developer image that an older phone has mounted from the start.
const std::string preloaded_signature = "phone-sim preloaded developer image signature";

// The entry that a mounted classic developer image shows; LookupImage answers its signature.
Json classic_entry(const std::string& signature) {
  return {{"DiskImageType", "Developer"}, {"IsMounted", true}, {"ImageSignature", {{"$data", base64_encode(signature)}}}};
}

// The entry that a mounted personalized developer image shows.
Json personalized_entry() {
  return {{"DiskImageType", "Personalized"},
          {"IsMounted", true},
          {"MountPath", "/System/Developer"},
          {"PersonalizedImageType", "DeveloperDiskImage"}};
}

struct Upload {
  std::uint64_t size = 0;
  std::string sha384;  // raw digest
  std::string signature;
};

struct PhoneState {
  bool fresh = true;
  Json mounted = Json::array();
  std::optional<Upload> upload;
  std::map<std::string, std::string> manifests;  // image digest -> manifest, learnt by mounting
};

struct State {
  std::mutex mutex;
  std::map<std::string, PhoneState> by_udid;
  std::set<std::string> tickets;
};

State& state() {
  static State s;
  return s;
}

// The caller holds the state's mutex.
PhoneState& phone_state(const PhoneConfig& phone) {
  PhoneState& p = state().by_udid[phone.udid];
  if (p.fresh) {
    p.fresh = false;
    if (phone.raw.contains("mounted_images")) p.mounted = phone.raw["mounted_images"];
    else if (!phone.raw.value("developer_tools", true)) p.mounted = Json::array();
    else if (is_classic(phone)) p.mounted = Json::array({classic_entry(preloaded_signature)});
    else p.mounted = Json::array({personalized_entry()});
  }
  return p;
}

std::string text(const Json& request, const char* key) {
  return request.contains(key) && request[key].is_string() ? request[key].get<std::string>() : "";
}

// The bytes of a property-list data value as the JSON mapping carries it.
std::optional<std::string> data(const Json& request, const char* key) {
  if (!request.contains(key) || !request[key].is_object() || !request[key].contains("$data")) return std::nullopt;
  return base64_decode(request[key]["$data"].get<std::string>());
}

Json data_value(const std::string& bytes) { return {{"$data", base64_encode(bytes)}}; }

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

Digest digest(const EVP_MD* md) {
  Digest d(EVP_MD_CTX_new());
  EVP_DigestInit_ex(d.get(), md, nullptr);
  return d;
}

std::string finish(Digest& d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(d.get(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

// Commands that a locked phone refuses: "locked": true stands for MountImage alone.
bool locked_for(const PhoneConfig& phone, const std::string& command) {
  const Json& locked = phone.raw.contains("locked") ? phone.raw["locked"] : Json(false);
  if (locked.is_boolean()) return locked.get<bool>() && command == "MountImage";
  return locked.is_array() && std::find(locked.begin(), locked.end(), Json(command)) != locked.end();
}

std::optional<std::string> served_trust_cache(const Sim& sim) {
  if (sim.developer_files.empty()) return std::nullopt;
  std::ifstream in(std::filesystem::path(sim.developer_files) / "Image.dmg.trustcache", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The raw image after ReceiveBytes, read in pieces so a large image never sits in memory, and
// hashed as it arrives so that a test can tell the image the phone got.
// The phone's "upload" knobs: "rate" (bytes per second read), "close_after" and "stall_after"
// (hang up, or stop reading, once that many image bytes came).
bool receive_image(ServiceContext& context, const Json& request, std::uint64_t size) {
  const Json knobs = context.phone().raw.value("upload", Json::object());
  const std::uint64_t rate = knobs.value("rate", std::uint64_t{0});
  const std::optional<std::uint64_t> close_after =
      knobs.contains("close_after") ? std::optional(knobs["close_after"].get<std::uint64_t>()) : std::nullopt;
  const std::optional<std::uint64_t> stall_after =
      knobs.contains("stall_after") ? std::optional(knobs["stall_after"].get<std::uint64_t>()) : std::nullopt;
  Digest sha384 = digest(EVP_sha384()), sha256 = digest(EVP_sha256());
  char buffer[64 * 1024];
  // A slow reader takes small bites, so that the host's writes block early and stay blocked.
  const std::size_t bite = rate > 0 ? std::min<std::size_t>(sizeof buffer, std::max<std::uint64_t>(rate / 10, 1))
                                    : sizeof buffer;
  std::uint64_t left = size;
  while (left > 0) {
    const std::uint64_t received = size - left;
    if (close_after && received >= *close_after) {
      context.record({{"event", "upload"}, {"size", size}, {"received", received}, {"fault", "close"}});
      ::shutdown(context.stream().fd(), SHUT_RDWR);
      return false;
    }
    if (stall_after && received >= *stall_after) {
      context.record({{"event", "upload"}, {"size", size}, {"received", received}, {"fault", "stall"}});
      stall_forever();
    }
    std::uint64_t limit = std::min<std::uint64_t>(bite, left);
    for (auto at : {close_after, stall_after}) {
      if (at) limit = std::min(limit, *at - received);
    }
    std::size_t want = static_cast<std::size_t>(limit);
    if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(want * 1000000 / rate));
    if (!context.stream().read_exact(buffer, want)) {
      context.record({{"event", "upload"}, {"size", size}, {"received", size - left}});
      return false;
    }
    EVP_DigestUpdate(sha384.get(), buffer, want);
    EVP_DigestUpdate(sha256.get(), buffer, want);
    left -= want;
  }
  Upload upload{size, finish(sha384), data(request, "ImageSignature").value_or("")};
  context.record({{"event", "upload"},
                  {"size", size},
                  {"received", size},
                  {"sha384", hex(upload.sha384)},
                  {"sha256", hex(finish(sha256))}});
  std::lock_guard lock(state().mutex);
  phone_state(context.phone()).upload = std::move(upload);
  return true;
}

// Mounts when the image came and its signature is one this phone can trust: the manifest it holds
// or a ticket that the signing server issued. The checks are recorded either way.
Json mount(ServiceContext& context, const Json& request) {
  const PhoneConfig& phone = context.phone();
  const std::string type = text(request, "ImageType");
  const std::string signature = data(request, "ImageSignature").value_or("");
  const std::optional<std::string> trust_cache = data(request, "ImageTrustCache");
  const std::optional<std::string> served = served_trust_cache(context.sim());
  std::lock_guard lock(state().mutex);
  PhoneState& p = phone_state(phone);
  bool known = state().tickets.contains(signature);
  if (phone.raw.contains("personalization_manifest")) {
    known = known || base64_decode(phone.raw["personalization_manifest"].get<std::string>()) == signature;
  }
  Json checks = {{"uploaded", p.upload.has_value()},
                 {"signature_matches_upload", p.upload && p.upload->signature == signature},
                 {"signature_known", known},
                 {"trust_cache_matches", served ? Json(trust_cache == served) : Json(nullptr)}};
  bool ok = !phone.raw.value("check_mount", true) || type != "Personalized" ||
            (checks["uploaded"] == true && checks["signature_matches_upload"] == true && known);
  context.record({{"event", "mount"}, {"image_type", type}, {"checks", checks}, {"mounted", ok}});
  if (!ok) return {{"Error", "InternalError"}, {"DetailedError", "the image signature was not accepted"}};
  p.mounted.push_back(type == "Personalized" ? personalized_entry()
                                              : Json{{"DiskImageType", type}, {"IsMounted", true}});
  if (type == "Personalized" && p.upload) p.manifests[p.upload->sha384] = signature;
  return {{"Status", "Complete"}};
}

// The signatures of the mounted classic developer images.
Json classic_signatures(const PhoneState& p) {
  Json signatures = Json::array();
  for (const auto& entry : p.mounted) {
    if (entry.is_object() && entry.value("DiskImageType", "") == "Developer" && entry.contains("ImageSignature")) {
      signatures.push_back(entry["ImageSignature"]);
    }
  }
  return signatures;
}

// iOS 14 and later list the mounted image's signatures; earlier versions only say whether one is
// there. The phone's "lookup_form": "signature" | "present" overrides the version.
Json lookup_image(const PhoneConfig& phone, const Json& request) {
  Json signatures = Json::array();
  if (text(request, "ImageType") == "Developer") {
    std::lock_guard lock(state().mutex);
    signatures = classic_signatures(phone_state(phone));
  }
  const std::string form = phone.raw.value("lookup_form", major_version(phone) >= 14 ? "signature" : "present");
  if (form == "present") return {{"ImagePresent", !signatures.empty()}, {"Status", "Complete"}};
  return {{"ImageSignature", signatures}, {"Status", "Complete"}};
}

// An older phone mounts the image uploaded with the same signature from the staging path; from
// iOS 16 on, only with Developer Mode on.
Json mount_classic(ServiceContext& context, const Json& request) {
  const PhoneConfig& phone = context.phone();
  const std::string signature = data(request, "ImageSignature").value_or("");
  if (major_version(phone) >= 16 && !phone.raw.value("developer_mode", true)) {
    context.record({{"event", "mount"}, {"image_type", "Developer"}, {"mounted", false}, {"developer_mode", false}});
    return {{"Error", "DeveloperModeIsNotEnabled"}};
  }
  std::lock_guard lock(state().mutex);
  PhoneState& p = phone_state(phone);
  Json checks = {{"uploaded", p.upload.has_value()},
                 {"signature_matches_upload", p.upload && p.upload->signature == signature},
                 {"image_path", text(request, "ImagePath") == classic_staging_path}};
  bool ok = !phone.raw.value("check_mount", true) ||
            (checks["uploaded"] == true && checks["signature_matches_upload"] == true && checks["image_path"] == true);
  context.record({{"event", "mount"}, {"image_type", "Developer"}, {"checks", checks}, {"mounted", ok}});
  if (!ok) return {{"Error", "ImageMountFailed"}};
  p.mounted.push_back(classic_entry(signature));
  return {{"Status", "Complete"}};
}

Json query_manifest(const ServiceContext& context, const Json& request) {
  const PhoneConfig& phone = context.phone();
  if (phone.raw.contains("personalization_manifest")) {
    return {{"ImageSignature", {{"$data", phone.raw["personalization_manifest"]}}}, {"Status", "Complete"}};
  }
  {
    std::lock_guard lock(state().mutex);
    PhoneState& p = phone_state(phone);
    auto it = p.manifests.find(data(request, "ImageSignature").value_or(""));
    if (it != p.manifests.end()) return {{"ImageSignature", data_value(it->second)}, {"Status", "Complete"}};
  }
  // Without a manifest the phone answers no signature (or the scenario's error): the host asks TSS.
  if (phone.raw.contains("manifest_error")) return {{"Error", phone.raw["manifest_error"]}};
  return {{"Status", "Complete"}};
}

}  // namespace

Json personalization_identifiers(const PhoneConfig& phone) {
  if (phone.raw.contains("personalization_identifiers")) return phone.raw["personalization_identifiers"];
  return {{"BoardId", 8},
          {"ChipID", 33040},
          {"CertificateSecurityMode", true},
          {"EffectiveProductionMode", true},
          {"EffectiveSecurityMode", true},
          {"SecurityDomain", 1},
          {"Ap,SikaFuse", 0}};
}

std::string personalization_nonce(const PhoneConfig& phone) {
  return base64_decode(phone.raw.value("personalization_nonce", "q83vASNFZ4mrze8BI0VniavN7wE="));
}

std::optional<std::uint64_t> unique_chip_id(const PhoneConfig& phone) {
  for (const auto& v : phone.values) {
    if (v.domain.empty() && v.key == "UniqueChipID" && v.value.is_number_integer() &&
        (v.value.is_number_unsigned() || v.value.get<std::int64_t>() >= 0)) {
      return v.value.get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

bool is_classic(const PhoneConfig& phone) { return phone.raw.value("kind", "") == "classic"; }

int major_version(const PhoneConfig& phone) {
  for (const auto& v : phone.values) {
    if (v.domain.empty() && v.key == "ProductVersion" && v.value.is_string()) {
      try {
        return std::stoi(v.value.get<std::string>());
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

bool has_classic_developer_image(const PhoneConfig& phone) {
  std::lock_guard lock(state().mutex);
  return !classic_signatures(phone_state(phone)).empty();
}

void remember_ticket(const std::string& ticket) {
  std::lock_guard lock(state().mutex);
  state().tickets.insert(ticket);
}

void serve_image_mounter(ServiceContext& context) {
  const PhoneConfig& phone = context.phone();
  for (;;) {
    auto request = context.read_request();
    if (!request || !request->is_object()) return;
    const Fault* fault = context.fault_for(*request);
    const std::string command = text(*request, "Command");
    Json base = {{"Command", command}};
    Json reply;
    if (locked_for(phone, command)) {
      reply = {{"Error", "DeviceLocked"}};
    } else if (command == "CopyDevices") {
      std::lock_guard lock(state().mutex);
      reply = {{"EntryList", phone_state(phone).mounted}, {"Status", "Complete"}};
    } else if (command == "QueryPersonalizationManifest") {
      reply = query_manifest(context, *request);
    } else if (command == "QueryNonce") {
      reply = {{"PersonalizationNonce", data_value(personalization_nonce(phone))}, {"Status", "Complete"}};
    } else if (command == "QueryPersonalizationIdentifiers") {
      reply = {{"PersonalizationIdentifiers", personalization_identifiers(phone)}, {"Status", "Complete"}};
    } else if (command == "ReceiveBytes") {
      if (!context.reply({{"Status", "ReceiveBytesAck"}}, fault, base)) return;
      // A fault answered instead of the acknowledgement: the host sends no image then.
      if (fault) continue;
      const Json& size = (*request)["ImageSize"];
      if (!size.is_number_integer() || size.get<std::int64_t>() < 0) return;
      if (!receive_image(context, *request, size.get<std::uint64_t>())) return;
      if (!context.reply({{"Status", "Complete"}}, nullptr)) return;
      continue;
    } else if (command == "LookupImage" && is_classic(phone)) {
      reply = lookup_image(phone, *request);
    } else if (command == "MountImage" && is_classic(phone)) {
      reply = fault ? Json{{"Status", "Complete"}} : mount_classic(context, *request);
    } else if (command == "MountImage") {
      reply = fault ? Json{{"Status", "Complete"}} : mount(context, *request);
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
