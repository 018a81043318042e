// No Apache runs under Wine: the fixture reports it and the apache cases
// skip (they run on Linux).

#include "support/child_process.h"
#include "support/apache_fixture.h"
#include "support/scoped_temp_dir.h"

namespace oru::testing {

ApacheServer::ApacheServer(ApacheOptions options)
    : options_(std::move(options)),
      skip_reason_("Apache is not installed under Wine: the Apache cases run on Linux") {}

ApacheServer::~ApacheServer() = default;

std::string ApacheServer::BaseUrl() const { return "http://" + options_.address + ":" + std::to_string(port_); }

std::string ApacheServer::Url(const std::string& path) const { return BaseUrl() + path; }

std::string ApacheServer::ErrorLog() const { return {}; }

std::string ApacheServer::AccessLog() const { return {}; }

bool ApacheServer::StartOnce(uint16_t) { return false; }

}  // namespace oru::testing
