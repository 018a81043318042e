#pragma once
// How large a request body each endpoint takes. The listener checks the
// announced length against it before reading the body (413 otherwise) and
// cuts off a body without a length at it, so no request is buffered past
// its endpoint's limit. docs/product_server.md lists the figures.

#include <cstdint>
#include <string>

namespace oru::product_server {

// Log and ticket file uploads: the installer's log folder (five dated
// copies and the live log) in one multipart body.
inline constexpr int64_t kUploadBodyLimit = int64_t{32} << 20;
// Analytics collector batches: up to 100 records of up to 8 KiB texts,
// gzip + base64 + form-encoded.
inline constexpr int64_t kCollectorBodyLimit = int64_t{8} << 20;
// JSON requests: tracking reports, tickets, log reports, tokens, the admin
// fault switches.
inline constexpr int64_t kJsonBodyLimit = int64_t{1} << 20;
// Everything else (GET endpoints, packages, pages).
inline constexpr int64_t kDefaultBodyLimit = int64_t{64} << 10;

// The limit of an endpoint name (RouteEndpoint, "collect" for the
// collector paths).
int64_t RequestBodyLimit(const std::string& endpoint);

}  // namespace oru::product_server
