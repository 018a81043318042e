// The Windows build has no OpenSSL to make certificates with, and its
// in-process server cannot serve them; the CA reports that and HTTPS cases
// skip (their servers do: see HttpsUnavailableReason).

#include "support/scoped_temp_dir.h"
#include "support/test_ca.h"

namespace oru::testing {

struct TestCa::State {};

TestCa::TestCa(const std::string& dir) : dir_(dir), error_(HttpsUnavailableReason()) {}

TestCa::~TestCa() = default;

TlsFiles TestCa::IssueLeaf(const std::string&, const std::vector<std::string>&, Kind) { return {}; }

}  // namespace oru::testing
