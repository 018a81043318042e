// Feeds arbitrary bytes to the server runtime XML reader (the product
// server's answer). Besides crashes it checks that a refused document
// changes nothing and that every bound item it keeps has a product id.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/server_runtime.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  oru::ServerRuntime runtime;
  runtime.name = "before";
  runtime.version = "1.0";
  std::vector<oru::DependentItem> items;
  std::vector<std::string> pids;
  if (!oru::ParseServerRuntimeXml(bytes, &runtime, &items, &pids)) {
    Check(runtime.name == "before" && runtime.version == "1.0");
    Check(items.empty() && pids.empty());
    return 0;
  }
  Check(items.size() <= pids.size());
  return 0;
}
