// Lockdown, the phone's gatekeeper on port 62078: values, the TLS session, service starts.
#include <optional>
#include <string>

#include "image_mounter.hpp"
#include "sim.hpp"

namespace phone_sim {

namespace {

constexpr const char* lockdown_type = "com.apple.mobile.lockdown";

// One client connection, served on the caller's thread. run() reads one request at a time and
// passes it to a handler, whose bool result says whether to keep the connection. The struct owns
// the stream, and start_session replaces it with the encrypted one halfway through, so no code may
// hold on to the old stream across that call. sim and phone are only referenced and must outlive
// the loop.
struct Lockdown {
  Sim& sim;
  const PhoneConfig& phone;
  std::uint32_t device_id;
  std::unique_ptr<Stream> stream;

  // The stream itself is the session state; there is no flag to keep in step with it. It
  // dereferences stream, so it must not be called while start_session has given the stream away.
  bool session() const { return stream->is_tls(); }

  void record(Json entry) {
    Json line = {{"channel", "lockdown"}, {"udid", phone.udid}, {"device_id", device_id}, {"tls", session()}};
    // update() overwrites, so a key in the entry wins over the common field of the same name.
    line.update(entry);
    sim.recorder->write(std::move(line));
  }

  Sent answer(Json normal, const Fault* fault, const Json& error_base) {
    Stream& s = *stream;
    return send_reply(s, [&](const std::string& body) { return write_frame(s, body); }, std::move(normal), fault,
                      error_base, phone.lockdown_binary);
  }

  // Copies only the fields that the request carries, so a request that is no dictionary gives an
  // empty object.
  static Json error_base(const Json& request) {
    Json base = Json::object();
    for (const char* key : {"Key", "Domain", "Service"}) {
      if (request.contains(key)) base[key] = request[key];
    }
    if (request.contains("Request")) base["Request"] = request["Request"];
    return base;
  }

  // What a GetValue asks for, as the phone answers it: the value, or the error text.
  std::pair<Json, std::string> lookup(const Json& request) const {
    // A missing Domain and one that is not a string both count as the empty domain.
    std::string domain = request.contains("Domain") && request["Domain"].is_string() ? request["Domain"].get<std::string>() : "";
    bool has_key = request.contains("Key") && request["Key"].is_string();
    if (!has_key) {
      Json all = Json::object();
      for (const auto& v : phone.values) {
        // A listing leaves out values that need a session without any error, and an unknown domain
        // gives an empty object, not MissingValue.
        if (v.domain == domain && (v.clear || session())) all[v.key] = v.value;
      }
      return {all, ""};
    }
    std::string key = request["Key"].get<std::string>();
    for (const auto& v : phone.values) {
      if (v.domain != domain || v.key != key) continue;
      // A value named by its key is refused openly before the session, with that value's own error
      // text. get_value takes an empty text as success.
      if (!v.clear && !session()) return {nullptr, v.clear_error};
      return {v.value, ""};
    }
    return {nullptr, "MissingValue"};
  }

  bool get_value(const Json& request, const Fault* fault) {
    auto [value, error] = lookup(request);
    Json reply = Json::object();
    if (request.contains("Domain")) reply["Domain"] = request["Domain"];
    if (request.contains("Key")) reply["Key"] = request["Key"];
    reply["Request"] = "GetValue";
    if (error.empty()) reply["Value"] = value;
    else reply["Error"] = error;
    return answer(reply, fault, error_base(request)).keep_open;
  }

  bool start_session(const Json& request, const Fault* fault) {
    Json reply = {{"Request", "StartSession"}};
    const Identity& paired = sim.identity;
    if (session()) {
      reply["Error"] = "SessionActive";
    } else if (request.value("HostID", "") != paired.host_id) {
      // The phone keeps the host identifier of every computer it trusts; this one is unknown.
      reply["Error"] = "InvalidHostID";
    } else {
      reply["EnableSessionSSL"] = true;
      // The identifier is not kept; the session lasts as long as the TLS stream does.
      reply["SessionID"] = random_uuid();
    }
    // This reply must leave before the handshake, as the client learns from it, still in plain
    // text, that TLS comes next.
    Sent sent = answer(reply, fault, error_base(request));
    if (!sent.keep_open) return false;
    // Decided by the reply as sent, since a fault may have altered it. After a refusal such as
    // InvalidHostID the connection stays open without TLS, and the client may try again.
    if (!sent.reply.is_object() || sent.reply.value("EnableSessionSSL", false) != true) return true;

    if (tls_fault(*stream, phone.raw.value("lockdown", Json::object()))) return false;
    // accept_tls takes the stream, leaving the member null until the new one is stored below. A
    // failed handshake must therefore end the connection.
    TlsAccept tls = accept_tls(std::move(stream), sim.tls_for(phone));
    Json event = {{"event", "tls"}, {"ok", tls.stream != nullptr}};
    if (tls.stream) {
      event["version"] = tls.version;
      event["client_certificate"] = tls.client_certificate;
    } else {
      event["failure"] = tls.failure;
    }
    // Built by hand because record() calls session(), which would dereference the null stream
    // here.
    Json line = {{"channel", "lockdown"}, {"udid", phone.udid}, {"device_id", device_id}};
    line.update(event);
    sim.recorder->write(line);
    sim.log("lockdown TLS " + std::string(tls.stream ? "up: " + tls.version : "failed: " + tls.failure));
    if (!tls.stream) return false;
    stream = std::move(tls.stream);
    return true;
  }

  // An older phone has no CoreDeviceProxy, and its location service comes with the developer
  // image; newer phones reach that service only through the tunnel.
  bool offered(const std::string& name) const {
    if (name == "com.apple.internal.devicecompute.CoreDeviceProxy") return !is_classic(phone);
    // Asked afresh at each request, so an image mounted over another connection counts from the
    // next StartService on.
    if (name == "com.apple.dt.simulatelocation") return is_classic(phone) && has_classic_developer_image(phone);
    return true;
  }

  bool start_service(const Json& request, const Fault* fault) {
    std::string name = request.value("Service", "");
    Json reply = {{"Request", "StartService"}, {"Service", name}};
    auto config = phone.services.find(name);
    if (!session()) {
      reply["Error"] = "SessionInactive";
    } else if (config == phone.services.end() || !find_service(name) || !offered(name)) {
      reply["Error"] = "InvalidService";
    } else {
      // The port is opened before the reply goes out, even when a fault then changes that reply.
      reply["Port"] = sim.open_service_port(phone.udid, name);
      if (config->second.ssl) reply["EnableServiceSSL"] = true;
    }
    return answer(reply, fault, error_base(request)).keep_open;
  }

  void run() {
    for (;;) {
      auto body = read_frame(*stream);
      if (!body) return;
      Plist value = parse_plist(*body);
      if (!value) {
        // Bytes that are no property list are recorded as base64, and the connection ends without
        // an answer.
        record({{"unparsable", base64_encode(*body)}});
        return;
      }
      Json request = json_from_plist(value.get());
      record({{"request", request}});
      sim.log("lockdown " + phone.udid + (session() ? " (TLS)" : "") + " <- " + request.dump());

      // Looked up with the session state before the request, so a rule can tell the two phases
      // apart. The handler still runs when a fault matches; the fault acts on its reply.
      const Fault* fault = find_fault(phone.lockdown_rules, request, {{"session", session()}});
      std::string name = request.is_object() ? request.value("Request", "") : "";
      bool keep_open = true;
      if (name == "GetValue") keep_open = get_value(request, fault);
      else if (name == "StartSession") keep_open = start_session(request, fault);
      else if (name == "StartService") keep_open = start_service(request, fault);
      else if (name == "QueryType") keep_open = answer({{"Request", "QueryType"}, {"Type", lockdown_type}}, fault, {}).keep_open;
      else keep_open = answer({{"Request", name}, {"Error", "InvalidRequest"}}, fault, error_base(request)).keep_open;
      if (!keep_open) return;
    }
  }
};

}  // namespace

void serve_lockdown(Sim& sim, const PhoneConfig& phone, std::uint32_t device_id, std::unique_ptr<Stream> stream) {
  Lockdown{sim, phone, device_id, std::move(stream)}.run();
}

}  // namespace phone_sim
