// No nginx runs under Wine: the fixture reports it and the nginx cases skip
// (they run on Linux).

#include "support/child_process.h"
#include "support/nginx_fixture.h"
#include "support/scoped_temp_dir.h"

namespace oru::testing {

NginxServer::NginxServer(NginxOptions options)
    : options_(std::move(options)), skip_reason_("nginx is not installed under Wine: the nginx cases run on Linux") {}

NginxServer::~NginxServer() = default;

std::string NginxServer::BaseUrl() const { return "http://" + options_.address + ":" + std::to_string(port_); }

std::string NginxServer::Url(const std::string& path) const { return BaseUrl() + path; }

std::string NginxServer::ErrorLog() const { return {}; }

std::string NginxServer::AccessLog() const { return {}; }

bool NginxServer::StartOnce(uint16_t) { return false; }

}  // namespace oru::testing
