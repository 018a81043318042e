// No lighttpd runs under Wine: the fixture reports it and the lighttpd cases
// skip (they run on Linux).

#include "support/child_process.h"
#include "support/lighttpd_fixture.h"
#include "support/scoped_temp_dir.h"

namespace oru::testing {

LighttpdServer::LighttpdServer(LighttpdOptions options)
    : options_(std::move(options)),
      skip_reason_("lighttpd is not installed under Wine: the lighttpd cases run on Linux") {}

LighttpdServer::~LighttpdServer() = default;

std::string LighttpdServer::BaseUrl() const { return "http://" + options_.address + ":" + std::to_string(port_); }

std::string LighttpdServer::Url(const std::string& path) const { return BaseUrl() + path; }

std::string LighttpdServer::ErrorLog() const { return {}; }

std::string LighttpdServer::AccessLog() const { return {}; }

bool LighttpdServer::StartOnce(uint16_t) { return false; }

}  // namespace oru::testing
