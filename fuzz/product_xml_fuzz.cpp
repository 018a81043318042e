// Feeds arbitrary bytes to the product XML reader (resource XML 106 or a
// vendor's overlay). Besides crashes it checks that a refused document
// leaves only the defaults behind.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/product_config.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  oru::ProductXmlDefaults defaults;
  defaults.server_host = "https://defaults.example/";
  defaults.wow64 = size % 2 == 1;
  defaults.arm64 = size % 3 == 1;
  oru::ProductConfig config;
  std::vector<std::string> item_pids;
  const oru::ProductXmlStatus status = oru::ParseProductXml(bytes, defaults, &config, &item_pids);
  if (status != oru::ProductXmlStatus::kOk) {
    oru::ProductConfig fresh;
    oru::ParseProductXml("<Product/>", defaults, &fresh, nullptr);
    Check(config.ServerHost == fresh.ServerHost);
  }
  return 0;
}
