// The product server offers the demo package set: every package address of
// the demo runtime document reaches a real package, with its digest and size.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <string>

#include "demo_setup/demo_packages.h"
#include "product_server/product_server.h"
#include "product_server/server_config.h"
#include "support/demo_package_fixture.h"
#include "support/test_data.h"

namespace oru::demo {
namespace {

using oru::testing::FileMd5;

// curl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full byte count, which curl needs to continue the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One blocking GET; a failed transfer is recorded as a non-fatal test failure, and whatever body
// arrived, possibly empty, is still returned.
std::string Fetch(const std::string& url) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // NOSIGNAL keeps curl from using signals for its timeout, which matters in a process with other
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode code = curl_easy_perform(h);
  curl_easy_cleanup(h);
  EXPECT_EQ(code, CURLE_OK) << url;
  return body;
}

// Text of the first <name>...</name> found by plain search; e.g. for name md5 in "<md5>ab</md5>",
// begin becomes 0 + 3 + 2 = 5 and "ab" is returned. A missing opening tag yields "<missing>", so
// comparisons fail with a readable value.
std::string Element(const std::string& xml, const std::string& name) {
  size_t begin = xml.find("<" + name + ">");
  if (begin == std::string::npos) return "<missing>";
  begin += name.size() + 2;
  return xml.substr(begin, xml.find("</" + name + ">", begin) - begin);
}

TEST(DemoServer, OffersEveryPackageWithItsDigestAndSize) {
  oru::testing::DemoSandbox sandbox;
  std::string packages = sandbox.Packages();
  product_server::ServerConfig config = product_server::DemoConfig(packages);
  // Port 0 lets the server choose a free port; base_url() then carries the chosen one.
  config.port = 0;
  // Adds the .NET requirement to product 1001, which the netfx checks at the end rely on.
  product_server::AddDemoDotNetRequirement(config.products.at(1001));
  product_server::ProductServer server;
  std::string error;
  ASSERT_TRUE(server.Start(config, &error)) << error;
  std::string xml = Fetch(server.base_url() + "/rest/v2/downloader/runtime/?product_id=1001&client_sign=x");
  struct Case {
    const char* url_element;
    const char* md5_element;
    const char* file;
  };
  // Each architecture's address and digest element must name the matching package file.
  const Case cases[] = {
      {"download_url", "md5", "QuorvaneStudioSetup_x86.exe"},
      {"download_url_x64", "md5_64", "QuorvaneStudioSetup_x64.exe"},
      {"download_url_arm64", "md5_arm64", "QuorvaneStudioSetup_arm64.exe"},
  };
  for (const Case& c : cases) {
    std::string url = Element(xml, c.url_element);
    EXPECT_EQ(url, server.base_url() + "/packages/" + c.file);
    EXPECT_EQ(Element(xml, c.md5_element), FileMd5(packages + "/" + c.file)) << c.file;
    std::string body = Fetch(url);
    // One filesize element serves all architectures, which holds because notes are padded to a
    // common block size.
    EXPECT_EQ(std::to_string(body.size()), Element(xml, "filesize")) << c.file;
    std::string md5 = oru::testing::Md5Hex(body);
    // Lower-cased so the comparison does not depend on the letter case Md5Hex produces.
    for (char& ch : md5) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(md5, FileMd5(packages + "/" + c.file)) << c.file;
  }
  EXPECT_EQ(Element(xml, "netfx_minver"), "4.8");
  std::string dotnet = Element(xml, "netfxlite_url");
  EXPECT_EQ(dotnet, server.base_url() + "/packages/DotNetFrameworkSetup.exe");
  EXPECT_EQ(Fetch(dotnet).size(), std::filesystem::file_size(packages + "/DotNetFrameworkSetup.exe"));
  // The dependents' addresses of the bind list reach packages too.
  for (const char* file : {"QuorvaneLaunchDeckSetup.exe", "QuorvaneHelperSetup.exe"}) {
    // Only presence anywhere in the document is checked, not which element holds the address or
    // digest.
    EXPECT_NE(xml.find(server.base_url() + "/packages/" + file), std::string::npos) << file;
    EXPECT_NE(xml.find(FileMd5(packages + "/" + file)), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace oru::demo
