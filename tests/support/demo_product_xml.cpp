#include "support/demo_product_xml.h"

#include "support/scoped_temp_dir.h"

namespace oru::testing {

std::string DemoProductXmlForPort(int port) {
  std::string xml = ReadFileForTesting(std::string(ORU_SOURCE_DIR) + "/resources/product.xml");
  for (const std::string from : {"127.0.0.1:18080", "127.0.0.2:18080"}) {
    const std::string to = from.substr(0, from.find(':') + 1) + std::to_string(port);
    // The search restarts after the inserted text, so a replacement is never scanned again even
    // when `to` contains `from`.
    for (size_t pos = xml.find(from); pos != std::string::npos; pos = xml.find(from, pos + to.size())) {
      xml.replace(pos, from.size(), to);
    }
  }
  return xml;
}

}  // namespace oru::testing
