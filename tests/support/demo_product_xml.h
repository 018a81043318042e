#pragma once
// The shipped demo product XML, for runs against a product server of the
// test's own.

#include <string>

namespace oru::testing {

// The demo product XML with its demo server addresses (127.0.0.1:18080,
// 127.0.0.2:18080) moved to `port`.
std::string DemoProductXmlForPort(int port);

}  // namespace oru::testing
