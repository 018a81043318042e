/*
 * Turns the server's command-line words into a ServerArguments record and then into a
 * ServerConfig, and holds the usage text. ParseServerArguments walks the words once and stops at
 * the first error. It accepts value options as "--name=value" or "--name value" and stores each
 * value through ApplyValue. CheckCombination then checks the mode choice and the TLS pairing.
 * ConfigFromArguments starts from the demo or a loaded file and overwrites each field that an
 * option supplied, so those options take precedence over the file. Failures come back as nullopt
 * with a one-line message.
 */
#include "product_server/server_options.h"

#include <algorithm>
#include <map>

namespace oru::product_server {
namespace {

// Returned by UsageText; the sample configuration, the endpoint list and the admin routes in it
// are text only and are not read by any code here.
constexpr const char* kUsage = R"(oru-product-server - the reference product server of the Quorvane online installer

Usage:
  oru-product-server --config FILE [overrides]
  oru-product-server --demo [--package-dir DIR] [overrides]
  oru-product-server --help | --version

Options:
  --config FILE         serve what the JSON configuration FILE describes
  --demo                serve the built-in demo product 1001 "Quorvane Studio"
                        (dependents 1002 and 1003) on 127.0.0.1 and 127.0.0.2,
                        port 18080
  --package-dir DIR     folder of the packages served under /packages/
  --listen A,B          listening addresses (several 127.0.0.x share one port)
  --port N              port for every address; 0 picks a free one
  --tls-cert F --tls-key F
                        serve HTTPS with this PEM certificate chain and key
  --store FILE          SQLite file that keeps every request and tracking
                        report (":memory:" keeps them for this run only)
  --quiet               no line per request on stdout
  --help                this text
  --version             the version

The server prints one base URL per address when it listens, then one line per
request as it is answered ("GET /packages/Setup_x64.exe 206 1048576": method,
path, status, bytes of the answer), and stops cleanly on SIGINT or SIGTERM.

Exit status:
  0  stopped by SIGINT or SIGTERM (also --help and --version)
  1  could not start: the store, the TLS files or an address (a port in use)
  2  bad command line or configuration file (one line on stderr says why)

Example:
  oru-product-server --demo --package-dir build/demo/packages --store :memory:

Configuration file (JSON; relative paths are relative to the file's folder;
unknown settings are errors):
  {
    "listen": ["127.0.0.1", "127.0.0.2"],  "port": 18080,
    "tls": {"cert": "server.pem", "key": "server-key.pem"},
    "store": "received.sqlite",            "package_dir": "packages",
    "public_ip": "203.0.113.10",           "threads_per_address": 48,
    "max_connections": 10000,              "keep_alive_timeout_s": 60,
    "memory_log_limit": 100000,
    "admin": true,
    "credentials": {"app_key": "...", "app_secret": "..."},
    "token_lifetime_s": 7200,              "tokens": ["fixed-token"],
    "httpdns": {"account_id": "...", "access_key_id": "...", "signing_secret": "...",
                "max_clock_skew_s": 0,
                "answers": {"packages.example.test": ["127.0.0.1", "127.0.0.2"]}},
    "pages": {"thankyou": "Thank you"},
    "products": {
      "1001": {
        "runtime": {"name": "Quorvane Studio", "version": "5.2.0",
                    "download_url_x64": "{base}/packages/Setup_x64.exe",
                    "md5_64": "{md5:Setup_x64.exe}", "filesize": "{size:Setup_x64.exe}"},
        "bind": [{"ProductID": "1002", "Url_Down": "{base}/packages/Dep.exe"}],
        "relation_ids": [1002, 1003],
        "preheat": {"preheat_file_size_mb": 1, "max_probe_time_s": 3, "version": "v1", "hit_strategy": true},
        "slice": {"slice_count": 8, "concurrency": 4, "network_tier_label": "fast"},
        "alias_hosts": ["127.0.0.2:{port}"],
        "static_documents": ["AppID_Channel"]
      }
    },
    "retention_offer": {"id": 20240601, "type": 1, "title": "...", "content": "..."}
  }
  Runtime keys are the elements of qvrp/downloader/runtime, bind keys those of
  bind/item. Placeholders in runtime, bind and alias values: {base} (base URL
  of the first address), {base:N}, {port}, {md5:FILE} and {size:FILE} (a file
  of the package folder).

Endpoints (fault name in brackets):
  POST /v3/user/client/token                  [token]    access token
  POST /v1/product/series                     [series]   series announcement
  GET  /rest/v2/downloader/runtime/?product_id=  [runtime]  runtime XML
  GET  <any>/xml/<AppID>_<Channel>.xml        [runtime_static]
  GET  /v5/product/get-relation-pid/<pid>     [relation] needs a Bearer token
  GET  /v3/downloader/strategy/preheat?pid=   [preheat]  needs a Bearer token
  GET  /v3/downloader/strategy?pid=           [slice]    needs a Bearer token
  GET  /v5/product/download-alias-host?pid=   [alias]    needs a Bearer token
  GET  /resolve?type=1&short=1&uid=&ak=&name=&ts=&key=   [httpdns]
  GET  /ip, /myip                             [ip], [myip]  public address
  GET  /api/v1/prodweb/trk?pid=&os=Windows    [trackid]
  POST /rest/v2/downloader/track?client_sign= [track]    tracking report
  POST /sa                                    [collect]  analytics batches
  GET  /pages/<name>                          [page]     follow-up pages
  GET|HEAD /packages/<file>                   [package]  single Range, 206/416
  GET|HEAD /redirect/<n>/<path>               [redirect] n redirects to /<path>
  POST /v1/product/downloader/upload-log-file [logupload] multipart part "file"
  POST /v1/crm/ticket/file/upload             [ticketupload] multipart part "file"
  POST /v1/product/logs/whitelist             [whitelist] log whitelist
  POST /v1/product/logs/report                [logreport] log report (log uploads)
  POST /v1/support/tickets                    [ticket]   ticket (ticket uploads)
  GET  /v1/product/downloader/recovery?version=  [offer]  retention offer
  POST /v1/product/downloader/recovery/<id>/apply  [offerapply]  {"email":..}
  GET  /files/<id>                            [file]     a received file (admin on)
  The support services need a Bearer token as well.
  anything else                               [unknown]  404

Fault switches (also from code: ProductServer::SetFault):
  POST   /__admin/faults   {"endpoint":"package", "delay_ms":50, "status":503,
                            "garbage_body":true, "api_code":401,
                            "drop_after_bytes":1000, "times":1,
                            "address":"127.0.0.2", "ignore_range":true,
                            "wrong_length":12345}   (an object or a list)
  DELETE /__admin/faults[?endpoint=NAME]
  GET    /__admin/faults
  GET    /__admin/requests[?endpoint=NAME]   requests of this run, 100 a page
         [&offset=N&limit=M]                 (X-Total-Count: how many match)
  GET    /__admin/reports                    stored tracking reports
  GET    /__admin/events[?event=NAME]        stored analytics events
  GET    /__admin/uploads[?kind=log|ticket]  stored uploads (content in base64)
  GET    /__admin/log-reports, /__admin/tickets, /__admin/whitelist,
         /__admin/offer-applies              what the support services stored

Store tables: requests (id, time_ms, endpoint, method, path, query, headers,
body, remote_address, remote_port, local_address, status, fault),
track_reports (id, time, client_sign, report), events (id, time_ms,
distinct_id, event, type, record, remote_address), uploads (id, time_ms, kind,
file_name, size, content, prod_id, prod_ver, client_sn), log_reports, tickets
(id, time_ms, body), whitelist (id, time_ms, client_sign, pid, version, body)
and offer_applies (id, time_ms, offer_id, email). See docs/product_server.md.
)";

// The options that need a value; a word that is neither one of these nor a known flag is reported
// as unknown by the caller.
bool TakesValue(const std::string& name) {
  static const std::vector<std::string> kNames = {"--config", "--package-dir", "--listen", "--port",
                                                  "--tls-cert", "--tls-key", "--store"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::optional<std::vector<std::string>> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // Using <= lets a trailing comma produce one more, empty, item, which is then refused.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item.empty()) return std::nullopt;
    out.push_back(item);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Stores one option value in its field. An empty value is refused first, which is how "--store="
// fails. The result reflects *error, so *error must be empty on entry; the caller ignores the
// return and checks the message instead.
bool ApplyValue(ServerArguments& a, const std::string& name, const std::string& value, std::string* error) {
  if (value.empty()) {
    *error = name + " needs a value";
    return false;
  }
  if (name == "--config") a.config_path = value;
  if (name == "--package-dir") a.package_dir = value;
  if (name == "--tls-cert") a.tls_cert = value;
  if (name == "--tls-key") a.tls_key = value;
  if (name == "--store") a.store = value;
  if (name == "--listen") {
    // A later --listen replaces an earlier one, and the word itself is not checked as an address
    // here.
    a.listen = SplitList(value);
    if (!a.listen) *error = "--listen needs addresses separated by commas";
  }
  if (name == "--port") {
    // At most five decimal digits are allowed, so signs, spaces and six-digit values are refused
    // before stoi, which therefore cannot overflow. For example "65536" passes this digit check
    // but fails the bound on the next line.
    bool digits = value.size() <= 5 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && std::stoi(value) <= 65535) {
      a.port = static_cast<uint16_t>(std::stoi(value));
    } else {
      *error = "--port needs a number from 0 to 65535, not \"" + value + "\"";
    }
  }
  return error->empty();
}

// Exactly one of --demo and --config must be given, and --tls-cert and --tls-key must come
// together; when --help or --version is set, nothing else is checked.
bool CheckCombination(const ServerArguments& a, std::string* error) {
  if (a.help || a.version) return true;
  // The two sides are equal only when both modes or neither are given, and a.demo tells which of
  // the two messages applies.
  if (a.demo == !a.config_path.empty()) {
    *error = a.demo ? "use either --config or --demo, not both" : "--config FILE or --demo is needed";
  } else if (a.tls_cert.has_value() != a.tls_key.has_value()) {
    *error = "--tls-cert and --tls-key go together";
  }
  return error->empty();
}

}  // namespace

std::optional<ServerArguments> ParseServerArguments(const std::vector<std::string>& args, std::string* error) {
  ServerArguments a;
  std::string why;
  // The loop ends at the first error, so later words are not examined.
  for (size_t i = 0; i < args.size() && why.empty(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    size_t equals = name.find('=');
    // Only words starting with "--" are split at "=". "--demo=1" becomes a flag with a value and
    // is refused below as unknown, and the message quotes the whole original word.
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Unlike the other flags, --help also accepts and ignores an attached "=value".
    if (name == "--help" || name == "-h") {
      a.help = true;
    } else if (name == "--version" && !value) {
      a.version = true;
    } else if (name == "--quiet" && !value) {
      a.quiet = true;
    } else if (name == "--demo" && !value) {
      a.demo = true;
    } else if (!TakesValue(name)) {
      why = "unknown option \"" + args[i] + "\"";
    } else if (!value && i + 1 >= args.size()) {
      why = name + " needs a value";
    } else {
      // args[++i] takes the next word as the value even when that word starts with "--".
      ApplyValue(a, name, value ? *value : args[++i], &why);
    }
  }
  // The combination is checked only when every word parsed.
  if (why.empty()) CheckCombination(a, &why);
  if (!why.empty()) {
    // A null error pointer is allowed; the message is then dropped.
    if (error != nullptr) *error = why;
    return std::nullopt;
  }
  return a;
}

std::optional<ServerConfig> ConfigFromArguments(const ServerArguments& args, std::string* error) {
  std::optional<ServerConfig> config;
  if (args.demo) {
    // The demo's package folder defaults to "packages" when --package-dir is absent.
    config = DemoConfig(args.package_dir.value_or("packages"));
  } else {
    // On failure the file loader has already written the path-prefixed message into *error.
    config = LoadServerConfigFile(args.config_path, error);
    if (!config) return std::nullopt;
    // A --package-dir given on the command line replaces the file's folder as written, without
    // being resolved against the file's folder.
    if (args.package_dir) config->package_dir = *args.package_dir;
  }
  if (args.listen) config->listen = *args.listen;
  if (args.port) config->port = *args.port;
  // This reads tls_key without checking it, relying on CheckCombination having required both TLS
  // options together.
  if (args.tls_cert) config->tls = TlsFiles{*args.tls_cert, *args.tls_key};
  if (args.store) config->store_path = *args.store;
  return config;
}

std::string UsageText() { return kUsage; }

}  // namespace oru::product_server
