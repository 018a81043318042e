/*
 * Runs the product server: one Listener per configured address, all on one port, feeding a shared
 * ServerCore and ServerStore. A worker's request goes through Dispatch: it becomes a Call and a
 * RequestRecord, takes any injected fault for its endpoint and address, is logged on arrival, is
 * answered by an admin switch, a fault or the core, is logged again with its status, and its body
 * is streamed by a BodySource producer. Requests refused by size or syntax skip the handler and
 * are logged through NoteRefusal. `lifecycle` serialises Start, Stop and the core setters; `mu`
 * guards the fault table, the in-memory log and the run state.
 */
#include "product_server/product_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <cjson/cJSON.h>
#include <httplib.h>

#include "product_server/endpoints.h"
#include "product_server/json_value.h"
#include "product_server/listener.h"
#include "product_server/request_limits.h"

namespace oru::product_server {
namespace {

// Only a free-port start retries: every later address must get the first address's port, which may
// already be taken there.
constexpr int kBindTries = 20;
constexpr std::chrono::milliseconds kIoTimeout{5000};
// Largest piece one Provide call appends, whatever the listener wants.
constexpr int64_t kChunk = 64 * 1024;
// FaultFromJson clamps delays to one past this value, so SetFault refuses them with its range
// message.
constexpr int kMaxDelayMs = 600000;
// Requests per page of GET /__admin/requests.
constexpr int64_t kRequestPage = 100;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later failure does
// not report a stale one.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// Builds a TLS 1.2+ server context from the certificate chain and PEM key, then checks that they
// match; nullptr with *error at the first failing step, and the context is freed on every failure
// path.
SslContext LoadTls(const TlsFiles& files, std::string* error) {
  SslContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *error = "cannot make a TLS context: " + OpenSslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert_path.c_str()) != 1) {
    *error = "cannot load the TLS certificate " + files.cert_path + ": " + OpenSslError();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot load the TLS key " + files.key_path + ": " + OpenSslError();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "the TLS key " + files.key_path + " does not belong to " + files.cert_path;
    return nullptr;
  }
  return ctx;
}

std::string HostForUrl(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

bool KnownEndpoint(const std::string& name) {
  const auto& names = EndpointNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What the provider streams: a memory text or a file region, with the body
// faults applied on the way.
class BodySource {
 public:
  // Memory answers share one copy of the body; file answers read from `file_offset`. A negative
  // `length` means the body's size. `available` is how many bytes can really be served, clamped to
  // 0..length: with length 100 and available 40 the client gets 40 bytes, then the connection
  // ends.
  BodySource(const Answer& answer, const Fault& fault)
      : memory_(answer.file_path.empty() ? std::make_shared<const std::string>(answer.body) : nullptr),
        path_(answer.file_path),
        offset_(answer.file_offset),
        fault_(fault) {
    int64_t length = answer.length >= 0 ? answer.length : static_cast<int64_t>(answer.body.size());
    available_ = std::clamp<int64_t>(answer.available >= 0 ? answer.available : length, 0, length);
  }

  // With drop_after_bytes 100, sent 96 and wanted 4096, n becomes min(4096, 65536, available - 96)
  // and then at most 4; the next call has sent 100 and returns false, so the connection closes
  // after exactly 100 body bytes.
  bool Provide(int64_t sent, int64_t wanted, std::string& out) {
    if (fault_.drop_after_bytes >= 0 && sent >= fault_.drop_after_bytes) return false;
    if (sent >= available_) return false;  // announced more than there is
    int64_t n = std::min({wanted, kChunk, available_ - sent});
    if (fault_.drop_after_bytes >= 0) n = std::min(n, fault_.drop_after_bytes - sent);
    buffer_.resize(static_cast<size_t>(n));
    if (!Read(offset_ + sent, n)) return false;
    // Inverting each byte keeps the length while making the content wrong.
    if (fault_.garbage_body) {
      for (char& c : buffer_) c = static_cast<char>(~c);
    }
    out.append(buffer_.data(), buffer_.size());
    return true;
  }

 private:
  // Fills buffer_ with n bytes starting at `at`. The file opens on first use and stays open across
  // calls; clear() resets an earlier EOF so that seekg can work. A short read returns false, which
  // ends the connection.
  bool Read(int64_t at, int64_t n) {
    if (memory_) {
      std::copy_n(memory_->data() + at, n, buffer_.data());
      return true;
    }
    if (!in_.is_open()) in_.open(path_, std::ios::binary);
    in_.clear();
    in_.seekg(at);
    in_.read(buffer_.data(), n);
    return in_.gcount() == n;
  }

  std::shared_ptr<const std::string> memory_;
  std::string path_;
  int64_t offset_;
  int64_t available_ = 0;
  Fault fault_;
  std::ifstream in_;
  std::vector<char> buffer_;
};

// Copies status, headers and type and announces the length, never below 0. The body always goes
// through the producer, which holds the BodySource alive for as long as the listener keeps the
// function; an answer of length 0 or less gets no producer.
void SendAnswer(const Answer& answer, const Fault& fault, HttpAnswer& res) {
  res.status = answer.status;
  res.headers = answer.headers;
  res.content_type = answer.content_type;
  int64_t length = answer.length >= 0 ? answer.length : static_cast<int64_t>(answer.body.size());
  res.length = std::max<int64_t>(length, 0);
  if (length <= 0) return;
  auto source = std::make_shared<BodySource>(answer, fault);
  res.producer = [source](int64_t sent, int64_t wanted, std::string& out) {
    return source->Provide(sent, wanted, out);
  };
}

Answer StatusFaultAnswer(int status) {
  Answer a;
  a.status = status;
  a.content_type = "text/html";
  a.body = "<html><body><h1>" + std::to_string(status) + "</h1>injected fault</body></html>\n";
  return a;
}

// Query parameters are parsed first and form-body parameters are added to the same `params` after
// them.
Call MakeCall(const HttpRequest& req, const std::string& address) {
  Call call;
  call.method = req.head.method;
  call.path = req.path;
  call.query = req.query;
  if (!req.query.empty()) httplib::detail::parse_query_text(req.query, call.params);
  call.body = req.body;
  if (req.head.form_body) httplib::detail::parse_query_text(req.body, call.params);
  call.local_address = address;
  call.remote_address = req.remote_address;
  call.headers = req.head.headers;
  call.range = req.head.range;
  return call;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the +1; 5
// bytes need 8 characters and a 9-byte buffer, and the resize drops the NUL.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A stored JSON body as a member: parsed when it parses, else the text.
Json BodyMember(const std::string& body) {
  std::optional<Json> parsed = Json::Parse(body, nullptr);
  return parsed ? std::move(*parsed) : Json::String(body);
}

// Header lines as [name, value] pairs.
template <typename Headers>
Json HeadersToJson(const Headers& lines) {
  Json headers = Json::Array();
  // Each header becomes a two-element [name, value] array, so order and repeated names survive.
  for (const auto& [name, value] : lines) headers.Push(std::move(Json::Array().Push(Json::String(name)).Push(Json::String(value))));
  return headers;
}

Json EventToJson(const AnalyticsEvent& e) {
  Json out = Json::Object();
  out.Add("id", Json::Integer(e.id))
      .Add("time_ms", Json::Integer(e.time_ms))
      .Add("distinct_id", Json::String(e.distinct_id))
      .Add("event", Json::String(e.event))
      .Add("type", Json::String(e.type))
      .Add("remote_address", Json::String(e.remote_address));
  out.Add("record", BodyMember(e.record));
  return out;
}

Json RecordToJson(const RequestRecord& r) {
  Json out = Json::Object();
  out.Add("id", Json::Integer(r.id))
      .Add("time_ms", Json::Integer(std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count()))
      .Add("endpoint", Json::String(r.endpoint))
      .Add("method", Json::String(r.method))
      .Add("path", Json::String(r.path))
      .Add("query", Json::String(r.query))
      .Add("headers", HeadersToJson(r.headers))
      .Add("body", Json::String(r.body));
  // `body` always holds the raw text; `body_json` is added only when that text parses as JSON.
  if (std::optional<Json> body = Json::Parse(r.body, nullptr)) out.Add("body_json", std::move(*body));
  out.Add("remote_address", Json::String(r.remote_address))
      .Add("remote_port", Json::Integer(r.remote_port))
      .Add("local_address", Json::String(r.local_address))
      .Add("status", Json::Integer(r.status))
      .Add("fault", Json::String(r.fault))
      .Add("body_size", Json::Integer(r.body_size));
  return out;
}

Json UploadToJson(const StoredUpload& u) {
  Json out = Json::Object();
  out.Add("id", Json::Integer(u.id))
      .Add("time_ms", Json::Integer(u.time_ms))
      .Add("kind", Json::String(u.kind))
      .Add("file_name", Json::String(u.file_name))
      .Add("size", Json::Integer(static_cast<int64_t>(u.content.size())))
      .Add("headers", HeadersToJson(u.headers))
      .Add("content_base64", Json::String(Base64(u.content)));
  return out;
}

Json StoredBodyToJson(const StoredBody& b) {
  Json out = Json::Object();
  out.Add("id", Json::Integer(b.id)).Add("time_ms", Json::Integer(b.time_ms)).Add("body", BodyMember(b.body));
  return out;
}

Json WhitelistToJson(const WhitelistEntry& w) {
  Json out = Json::Object();
  out.Add("id", Json::Integer(w.id))
      .Add("time_ms", Json::Integer(w.time_ms))
      .Add("client_sign", Json::String(w.client_sign))
      .Add("pid", Json::Integer(w.pid))
      .Add("version", Json::String(w.version))
      .Add("body", BodyMember(w.body));
  return out;
}

Json OfferApplyToJson(const OfferApply& a) {
  Json out = Json::Object();
  out.Add("id", Json::Integer(a.id))
      .Add("time_ms", Json::Integer(a.time_ms))
      .Add("offer_id", Json::String(a.offer_id))
      .Add("email", Json::String(a.email));
  return out;
}

// The support tables' admin reads; false for another path.
bool ListSupportTable(const ServerStore& store, const Call& call, Json& data) {
  if (call.path == "/__admin/uploads") {
    for (const StoredUpload& u : store.Uploads(call.Param("kind"))) data.Push(UploadToJson(u));
  } else if (call.path == "/__admin/log-reports") {
    for (const StoredBody& b : store.LogReports()) data.Push(StoredBodyToJson(b));
  } else if (call.path == "/__admin/tickets") {
    for (const StoredBody& b : store.Tickets()) data.Push(StoredBodyToJson(b));
  } else if (call.path == "/__admin/whitelist") {
    for (const WhitelistEntry& w : store.Whitelist()) data.Push(WhitelistToJson(w));
  } else if (call.path == "/__admin/offer-applies") {
    for (const OfferApply& a : store.OfferApplies()) data.Push(OfferApplyToJson(a));
  } else {
    return false;
  }
  return true;
}

// Reads one fault object of the admin switch; nullopt with *error otherwise.
std::optional<std::pair<std::string, Fault>> FaultFromJson(const cJSON* node, std::string* error) {
  // Every member must have a known name and the expected JSON type, or the whole object is
  // refused. Numbers are only clamped here and checked in SetFault. "address" may be left out.
  if (!cJSON_IsObject(node)) {
    *error = "a fault must be a JSON object";
    return std::nullopt;
  }
  std::string endpoint;
  Fault f;
  for (const cJSON* m = node->child; m != nullptr; m = m->next) {
    std::string name = m->string;
    bool number = cJSON_IsNumber(m);
    // Out-of-range numbers are clamped to just past their limits, so that
    // SetFault refuses them with its own message.
    auto integer = static_cast<int64_t>(number ? std::clamp(m->valuedouble, -9.0e15, 9.0e15) : 0.0);
    if (name == "endpoint" && cJSON_IsString(m)) endpoint = m->valuestring;
    else if (name == "address" && cJSON_IsString(m)) f.address = m->valuestring;
    else if (name == "garbage_body" && cJSON_IsBool(m)) f.garbage_body = cJSON_IsTrue(m) != 0;
    else if (name == "ignore_range" && cJSON_IsBool(m)) f.ignore_range = cJSON_IsTrue(m) != 0;
    else if (name == "delay_ms" && number) f.delay_ms = static_cast<int>(std::clamp<int64_t>(integer, -1, kMaxDelayMs + 1));
    else if (name == "status" && number) f.status = static_cast<int>(std::clamp<int64_t>(integer, -1, 1000));
    else if (name == "api_code" && number) f.api_code = static_cast<int>(std::clamp<int64_t>(integer, INT32_MIN, INT32_MAX));
    else if (name == "times" && number) f.times = static_cast<int>(std::clamp<int64_t>(integer, -2, INT32_MAX));
    else if (name == "drop_after_bytes" && number) f.drop_after_bytes = std::max<int64_t>(integer, -2);
    else if (name == "wrong_length" && number) f.wrong_length = std::max<int64_t>(integer, -2);
    else {
      *error = "\"" + name + "\": unknown fault setting or wrong type";
      return std::nullopt;
    }
  }
  if (endpoint.empty()) {
    *error = "a fault needs \"endpoint\"";
    return std::nullopt;
  }
  return std::make_pair(endpoint, f);
}

}  // namespace

// Joins the active settings with commas, for example "delay_ms=500,status=503"; with no active
// setting it is empty.
std::string Fault::Describe() const {
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ",") + part; };
  if (delay_ms > 0) add("delay_ms=" + std::to_string(delay_ms));
  if (status != 0) add("status=" + std::to_string(status));
  if (garbage_body) add("garbage_body");
  if (api_code != 0) add("api_code=" + std::to_string(api_code));
  if (drop_after_bytes >= 0) add("drop_after_bytes=" + std::to_string(drop_after_bytes));
  if (ignore_range) add("ignore_range");
  if (wrong_length >= 0) add("wrong_length=" + std::to_string(wrong_length));
  return out;
}

// The endpoint names a fault may target (KnownEndpoint); SetFault also refuses "admin".
const std::vector<std::string>& EndpointNames() {
  static const std::vector<std::string> kNames = {
      "token",   "series", "runtime", "runtime_static", "relation", "preheat", "slice",    "alias",   "httpdns",
      "ip",      "myip",   "trackid", "track",          "page",     "package", "redirect", "collect",
      "logupload", "ticketupload", "whitelist", "logreport", "ticket", "offer", "offerapply", "file",
      "unknown", "admin"};
  return kNames;
}

struct ProductServer::Impl {
  explicit Impl(Clock& c) : clock(c) {}

  bool StartLocked(const ServerConfig& config, std::string* error);
  bool BindAll(const ServerConfig& config, uint16_t first_port, std::string* error);
  void DiscardListeners();
  void StopLocked();
  void Dispatch(const HttpRequest& req, HttpAnswer& res, const std::string& address);
  std::string EndpointOfPath(const std::string& path);
  void NoteRefusal(const RefusedRequest& refused, const std::string& address);
  Fault TakeFault(const std::string& endpoint, const std::string& address);
  // Real-time wait that ends early (false) when the server stops.
  bool WaitFor(std::chrono::milliseconds duration);
  // The in-memory log gets a request when it arrives (status 0) and its
  // answer later; the store gets it once answered.
  size_t NoteArrival(const RequestRecord& record);
  void NoteAnswer(size_t index, RequestRecord record);
  bool SetFault(const std::string& endpoint, const Fault& fault, std::string* error);
  Answer Admin(const Call& call);
  Answer AdminSetFaults(const Call& call);
  Answer AdminList(const Call& call);
  Answer AdminRequests(const Call& call);

  Clock& clock;
  // Held by Start, Stop and the core setters; request handling takes `mu` instead, so a running
  // request never waits on `lifecycle`.
  std::mutex lifecycle;  // Start and Stop run one at a time
  ServerStore store;
  std::unique_ptr<ServerCore> core;
  SslContext tls;
  // Atomic so that WaitFor's predicate can read it; it is set under `mu` so that no waiter misses
  // the change.
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Listener>> listeners;
  RequestObserver on_request;  // set before Start, read by the connections

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable changed;
  bool running = false;
  bool admin_enabled = true;
  uint16_t port = 0;
  std::vector<std::string> base_urls;
  std::string store_path;
  // An empty address is the fault for any address; TakeFault tries the exact address first.
  std::map<std::pair<std::string, std::string>, Fault> faults;  // (endpoint, address)
  // This run's requests, the oldest dropped past memory_log_limit;
  // log_base is the number dropped (a request's index stays valid).
  std::deque<RequestRecord> log;
  // A request's absolute index is log_base plus its position in `log`.
  size_t log_base = 0;
  // 0 keeps every request of the run.
  size_t log_limit = 0;
};

void ProductServer::Impl::DiscardListeners() { listeners.clear(); }


// The first listener binds `first_port` (0: a free one) and each later one binds the port the
// previous one got, so all addresses share a port. Workers and connections are at least 1. A
// listener that fails to bind is still kept in `listeners`, and the caller discards it.
bool ProductServer::Impl::BindAll(const ServerConfig& config, uint16_t first_port, std::string* error) {
  DiscardListeners();
  uint16_t chosen = first_port;
  for (const std::string& address : config.listen) {
    ListenerSettings settings;
    settings.workers = static_cast<size_t>(std::max(1, config.threads_per_address));
    settings.max_connections = static_cast<size_t>(std::max(1, config.max_connections));
    settings.keep_alive_timeout = config.keep_alive_timeout;
    settings.io_timeout = kIoTimeout;
    auto listener = std::make_unique<Listener>(tls.get(), settings);
    RequestPolicy policy;
    // The body limit is picked by the endpoint the path routes to.
    policy.body_limit = [this](const std::string& path) { return RequestBodyLimit(EndpointOfPath(path)); };
    policy.refused = [this, address](const RefusedRequest& refused) { NoteRefusal(refused, address); };
    listener->SetRequestPolicy(std::move(policy));
    listener->SetHandler([this, address](const HttpRequest& req, HttpAnswer& res) { Dispatch(req, res, address); });
    const bool bound = listener->Bind(address, chosen, error);
    listeners.push_back(std::move(listener));
    if (!bound) return false;
    chosen = listeners.back()->port();
  }
  port = chosen;
  return true;
}

// Order: TLS context, store, bound listeners, then the core, and only then are the listeners
// started, so no request reaches Dispatch before `core` exists. Every failure before binding
// succeeds leaves `running` false.
bool ProductServer::Impl::StartLocked(const ServerConfig& config, std::string* error) {
  if (config.listen.empty()) {
    *error = "no address to listen on";
    return false;
  }
  // Drops the previous run's context even when this run is plain HTTP.
  tls.reset();
  if (config.tls) {
    tls = LoadTls(*config.tls, error);
    if (!tls) return false;
  }
  if (!store.Open(config.store_path, error)) return false;
  stopping = false;
  bool bound = false;
  // Each attempt rebinds every address from scratch; a fixed port gets a single attempt.
  for (int attempt = 0; attempt < kBindTries && !bound; ++attempt) {
    // Keeps only the last attempt's message.
    error->clear();
    bound = BindAll(config, config.port, error);
    if (config.port != 0) break;  // a fixed port: no point in trying again
  }
  if (!bound) {
    DiscardListeners();
    store.Close();
    return false;
  }
  std::vector<std::string> urls;
  for (const std::string& address : config.listen) {
    urls.push_back(std::string(config.tls ? "https" : "http") + "://" + HostForUrl(address) + ":" +
                   std::to_string(port));
  }
  core = std::make_unique<ServerCore>(config, store, clock);
  core->SetListening(urls, port);
  {
    std::lock_guard lock(mu);
    base_urls = urls;
    store_path = config.store_path;
    admin_enabled = config.admin_enabled;
    log.clear();
    log_base = 0;
    log_limit = config.memory_log_limit;
    running = true;
  }
  for (auto& listener : listeners) listener->Start();
  return true;
}

// Does nothing unless running. The notify ends every delay fault's wait early, so each worker can
// finish; the listeners are joined before the core and the store go away, so no running Dispatch
// still uses them.
void ProductServer::Impl::StopLocked() {
  {
    // Under the lock, so that no delay fault misses the wake-up.
    std::lock_guard lock(mu);
    if (!running) return;
    running = false;
    stopping = true;
  }
  changed.notify_all();
  for (auto& listener : listeners) listener->Stop();
  listeners.clear();
  core.reset();
  store.Close();
}

// True after the whole duration; false as soon as `stopping` is set, including when it was already
// set before the call.
bool ProductServer::Impl::WaitFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu);
  changed.wait_for(lock, duration, [&] { return stopping.load(); });
  return !stopping.load();
}

// With times 2, the first take leaves 1 and the second reaches 0 and erases the entry, so a third
// take falls back to the any-address fault or to none. The returned copy keeps its count from
// before the decrement. A times of -1 is never decremented.
Fault ProductServer::Impl::TakeFault(const std::string& endpoint, const std::string& address) {
  std::lock_guard lock(mu);
  for (const std::string& where : {address, std::string()}) {
    auto it = faults.find({endpoint, where});
    if (it == faults.end()) continue;
    Fault fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return fault;
  }
  return Fault{};
}

// Returns an absolute index: with a limit of 3 and five arrivals, log_base is 2 and the fifth
// request gets index 4.
size_t ProductServer::Impl::NoteArrival(const RequestRecord& record) {
  std::lock_guard lock(mu);
  log.push_back(record);
  if (log_limit > 0 && log.size() > log_limit) {
    log.pop_front();
    ++log_base;
  }
  // Wakes WaitForRequests.
  changed.notify_all();
  return log_base + log.size() - 1;
}

// The store write runs outside `mu`, and the store's id is put into the record. If the entry was
// already dropped from `log` by the limit, only the store gets the answer.
void ProductServer::Impl::NoteAnswer(size_t index, RequestRecord record) {
  record.id = store.AddRequest(record);
  std::lock_guard lock(mu);
  if (index >= log_base && index - log_base < log.size()) log[index - log_base] = std::move(record);
  changed.notify_all();
}

// An unrouted path counts as "collect" when the running core knows it as a collector path; with no
// core it stays "unknown".
std::string ProductServer::Impl::EndpointOfPath(const std::string& path) {
  std::string endpoint = RouteEndpoint(path);
  if (endpoint == "unknown" && core && core->IsCollectorPath(path)) endpoint = "collect";
  return endpoint;
}

// Kept like every other request, without the body it was not allowed to send.
void ProductServer::Impl::NoteRefusal(const RefusedRequest& refused, const std::string& address) {
  RequestRecord record;
  record.time = clock.Now();
  const std::string& target = refused.head.target;
  const size_t question = target.find('?');
  // With no '?', substr(0, npos) keeps the whole target as the path.
  record.path = target.substr(0, question);
  if (question != std::string::npos) record.query = target.substr(question + 1);
  record.endpoint = EndpointOfPath(record.path);
  record.method = refused.head.method;
  record.headers = refused.head.headers;
  record.remote_address = refused.remote_address;
  record.remote_port = refused.remote_port;
  record.local_address = address;
  record.status = refused.status;
  record.body_size = refused.body_size;
  // The observer sees 0 bytes, since no handler answer was built.
  if (on_request) on_request(record, 0);
  NoteAnswer(NoteArrival(record), std::move(record));
}

// The request is logged on arrival, before any delay, so a delayed request shows up with status 0.
// Precedence: a stop during the delay gives 503, then the admin switches, a status fault, an
// API-code fault on API endpoints only, and otherwise the core with the fault passed on.
void ProductServer::Impl::Dispatch(const HttpRequest& req, HttpAnswer& res, const std::string& address) {
  Call call = MakeCall(req, address);
  RequestRecord record;
  record.time = clock.Now();
  record.endpoint = EndpointOfPath(call.path);
  record.body_size = static_cast<int64_t>(call.body.size());
  record.method = call.method;
  record.path = call.path;
  record.query = call.query;
  record.headers = call.headers;
  record.body = call.body;
  record.remote_address = req.remote_address;
  record.remote_port = req.remote_port;
  record.local_address = address;
  const bool admin = record.endpoint == "admin";
  // Admin requests never take a fault, so the switches stay reachable and their counts are not
  // used up.
  Fault fault = admin ? Fault{} : TakeFault(record.endpoint, address);
  record.fault = fault.Describe();
  size_t index = NoteArrival(record);
  Answer answer;
  if (fault.delay_ms > 0 && !WaitFor(std::chrono::milliseconds(fault.delay_ms))) {
    answer = StatusFaultAnswer(503);  // stopping: the client sees a failure
    // A drop point of 0 makes Provide refuse at once: the client gets the head and then the
    // connection closes.
    fault.drop_after_bytes = 0;
  } else if (admin) {
    answer = Admin(call);
  } else if (fault.status != 0) {
    answer = StatusFaultAnswer(fault.status);
  } else if (fault.api_code != 0 && IsApiEndpoint(record.endpoint)) {
    answer = ApiError(fault.api_code, "injected fault");
    // The API error travels inside a 200 answer.
    answer.status = 200;
  } else {
    answer = core->Handle(record.endpoint, call, fault);
  }
  record.status = answer.status;
  // Reports the announced length, not what the client will actually receive.
  if (on_request) on_request(record, answer.length >= 0 ? answer.length : static_cast<int64_t>(answer.body.size()));
  NoteAnswer(index, std::move(record));
  // The record is stored before the body is streamed.
  SendAnswer(answer, fault, res);
}

// The first failing check gives the message. A valid fault replaces any earlier one for the same
// endpoint and address.
bool ProductServer::Impl::SetFault(const std::string& endpoint, const Fault& fault, std::string* error) {
  std::string why;
  if (!KnownEndpoint(endpoint) || endpoint == "admin") {
    why = "unknown endpoint \"" + endpoint + "\"";
  } else if (fault.delay_ms < 0 || fault.delay_ms > kMaxDelayMs) {
    why = "delay_ms must be between 0 and " + std::to_string(kMaxDelayMs);
  } else if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
    why = "status must be 0 or between 100 and 599";
  } else if (fault.drop_after_bytes < -1 || fault.wrong_length < -1) {
    why = "drop_after_bytes and wrong_length must be -1 (off) or at least 0";
  } else if (fault.times == 0 || fault.times < -1) {
    why = "times must be -1 (always) or at least 1";
  }
  if (!why.empty()) {
    if (error != nullptr) *error = why;
    return false;
  }
  std::lock_guard lock(mu);
  faults[{endpoint, fault.address}] = fault;
  return true;
}

// Takes one fault object or an array of them. Every entry is parsed before any is set, but a
// SetFault refusal stops there and the entries set before it remain.
Answer ProductServer::Impl::AdminSetFaults(const Call& call) {
  std::string error;
  std::optional<Json> doc = Json::Parse(call.body, &error);
  if (!doc) return ApiError(400, "faults: " + error);
  std::vector<std::pair<std::string, Fault>> parsed;
  const cJSON* root = doc->node();
  bool many = cJSON_IsArray(root);
  // For a single object, `next` becomes nullptr after one pass.
  for (const cJSON* node = many ? root->child : root; node != nullptr; node = many ? node->next : nullptr) {
    std::optional<std::pair<std::string, Fault>> one = FaultFromJson(node, &error);
    if (!one) return ApiError(400, error);
    parsed.push_back(std::move(*one));
  }
  for (const auto& [endpoint, fault] : parsed) {
    if (!SetFault(endpoint, fault, &error)) return ApiError(400, endpoint + ": " + error);
  }
  // Code 0 with "ok" is the success reply.
  return ApiError(0, "ok");
}

// A path not matched here falls through to the request log; Admin only sends /__admin/requests
// that far.
Answer ProductServer::Impl::AdminList(const Call& call) {
  Json data = Json::Array();
  if (ListSupportTable(store, call, data)) return ApiData(std::move(data));
  if (call.path == "/__admin/reports") {
    for (const TrackReport& r : store.TrackReports()) {
      Json item = Json::Object();
      item.Add("id", Json::Integer(r.id)).Add("time", Json::Integer(r.time)).Add("client_sign", Json::String(r.client_sign));
      std::optional<Json> body = Json::Parse(r.body, nullptr);
      item.Add("report", body ? std::move(*body) : Json::String(r.body));
      data.Push(std::move(item));
    }
  } else if (call.path == "/__admin/events") {
    for (const AnalyticsEvent& e : store.Events(call.Param("event"))) data.Push(EventToJson(e));
  } else if (call.path == "/__admin/faults") {
    std::lock_guard lock(mu);
    for (const auto& [key, fault] : faults) {
      Json item = Json::Object();
      item.Add("endpoint", Json::String(key.first)).Add("address", Json::String(key.second));
      item.Add("fault", Json::String(fault.Describe())).Add("times", Json::Integer(fault.times));
      data.Push(std::move(item));
    }
  } else {
    return AdminRequests(call);
  }
  return ApiData(std::move(data));
}

// One page of this run's requests: ?offset= (default 0) and ?limit=
// (default and at most kRequestPage); X-Total-Count holds how many match.
Answer ProductServer::Impl::AdminRequests(const Call& call) {
  const std::string endpoint = call.Param("endpoint");
  const auto number = [&](const char* name, int64_t fallback) {
    const std::string text = call.Param(name);
    // Accepts only 1 to 9 digits, far from int64 overflow; anything else takes the fallback. For
    // example limit=500 is clamped to 100, limit=abc gives 100 and offset=-1 gives 0.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
    return static_cast<int64_t>(std::stoll(text));
  };
  const int64_t offset = number("offset", 0);
  const int64_t limit = std::clamp<int64_t>(number("limit", kRequestPage), 0, kRequestPage);
  Json data = Json::Array();
  int64_t matching = 0;
  {
    std::lock_guard lock(mu);
    for (const RequestRecord& r : log) {
      if (!endpoint.empty() && r.endpoint != endpoint) continue;
      // With offset 100 and limit 100, matches 100 to 199 are returned, but every match is still
      // counted.
      if (matching >= offset && matching < offset + limit) data.Push(RecordToJson(r));
      ++matching;
    }
  }
  Answer answer = ApiData(std::move(data));
  answer.headers.emplace_back("X-Total-Count", std::to_string(matching));
  return answer;
}

// Refuses everything with 404 while the switches are off. On /__admin/faults, POST sets faults and
// DELETE clears those of ?endpoint= (or all of them when it is empty). The listings answer GET and
// HEAD; anything else gets the usage text.
Answer ProductServer::Impl::Admin(const Call& call) {
  {
    std::lock_guard lock(mu);
    if (!admin_enabled) return ApiError(404, "the admin switches are off");
  }
  bool faults_path = call.path == "/__admin/faults";
  if (faults_path && call.method == "POST") return AdminSetFaults(call);
  if (faults_path && call.method == "DELETE") {
    std::string endpoint = call.Param("endpoint");
    std::lock_guard lock(mu);
    std::erase_if(faults, [&](const auto& entry) { return endpoint.empty() || entry.first.first == endpoint; });
    return ApiError(0, "ok");
  }
  static const std::vector<std::string> kListings = {
      "/__admin/requests", "/__admin/reports",     "/__admin/events",   "/__admin/uploads",
      "/__admin/log-reports", "/__admin/tickets", "/__admin/whitelist", "/__admin/offer-applies"};
  bool listing = faults_path || std::find(kListings.begin(), kListings.end(), call.path) != kListings.end();
  if (listing && (call.method == "GET" || call.method == "HEAD")) return AdminList(call);
  return ApiError(404,
                  "admin: use POST/DELETE/GET /__admin/faults, GET /__admin/requests, /__admin/reports, "
                  "/__admin/events, /__admin/uploads, /__admin/log-reports, /__admin/tickets, /__admin/whitelist, "
                  "/__admin/offer-applies");
}

// ============================================================ ProductServer

ProductServer::ProductServer(Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}

// Stops a running server, so listener threads never outlive the Impl.
ProductServer::~ProductServer() { Stop(); }

bool ProductServer::Start(const ServerConfig& config, std::string* error) {
  std::lock_guard lock(impl_->lifecycle);
  std::string why;
  bool started = false;
  // running() takes `mu`, not `lifecycle`, so this does not deadlock.
  if (running()) {
    why = "the server is already running";
  } else {
    started = impl_->StartLocked(config, &why);
  }
  if (!started && error != nullptr) *error = why;
  return started;
}

void ProductServer::Stop() {
  std::lock_guard lock(impl_->lifecycle);
  impl_->StopLocked();
}

bool ProductServer::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

uint16_t ProductServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string ProductServer::base_url(size_t index) const {
  std::lock_guard lock(impl_->mu);
  return index < impl_->base_urls.size() ? impl_->base_urls[index] : std::string();
}

std::vector<std::string> ProductServer::base_urls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->base_urls;
}

std::string ProductServer::store_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store_path;
}

bool ProductServer::SetFault(const std::string& endpoint, const Fault& fault, std::string* error) {
  return impl_->SetFault(endpoint, fault, error);
}

// Not locked: it must be set before Start, while no connection can read it.
void ProductServer::SetRequestObserver(RequestObserver observer) { impl_->on_request = std::move(observer); }

void ProductServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Only this run's in-memory log, limited by memory_log_limit; includes requests still waiting for
// their answer, with status 0.
std::vector<RequestRecord> ProductServer::Requests(const std::string& endpoint) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RequestRecord> out;
  for (const RequestRecord& r : impl_->log) {
    if (endpoint.empty() || r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

// Re-checked on every arrival and answer; requests not yet answered count too, and entries dropped
// by the memory limit do not.
bool ProductServer::WaitForRequests(const std::string& endpoint, size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const RequestRecord& r) {
             return endpoint.empty() || r.endpoint == endpoint;
           })) >= count;
  });
}

// Read from the store, which gets each request only once it has been answered.
std::vector<RequestRecord> ProductServer::StoredRequests(const std::string& endpoint) const {
  return impl_->store.Requests(endpoint);
}

std::vector<TrackReport> ProductServer::TrackReports() const { return impl_->store.TrackReports(); }

std::vector<AnalyticsEvent> ProductServer::Events(const std::string& event_name) const {
  return impl_->store.Events(event_name);
}

std::vector<StoredUpload> ProductServer::Uploads(const std::string& kind) const { return impl_->store.Uploads(kind); }
std::vector<StoredBody> ProductServer::LogReports() const { return impl_->store.LogReports(); }
std::vector<WhitelistEntry> ProductServer::Whitelist() const { return impl_->store.Whitelist(); }
std::vector<StoredBody> ProductServer::Tickets() const { return impl_->store.Tickets(); }
std::vector<OfferApply> ProductServer::OfferApplies() const { return impl_->store.OfferApplies(); }

// Held under `lifecycle` so that Stop cannot reset the core during the call; this does nothing
// while the server is stopped.
void ProductServer::SetRetentionOffer(std::optional<RetentionOfferEntry> offer) {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->core) impl_->core->SetRetentionOffer(std::move(offer));
}

void ProductServer::SetProduct(const ProductEntry& product) {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->core) impl_->core->SetProduct(product);
}

void ProductServer::SetHttpDnsAnswer(const std::string& host, const std::vector<std::string>& addresses) {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->core) impl_->core->SetHttpDnsAnswer(host, addresses);
}

}  // namespace oru::product_server
