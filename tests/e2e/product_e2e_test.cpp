// Whole runs of the installer against the reference product server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>

#include "e2e/e2e_sandbox.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadFileForTesting;
using testing::ScopedTempDir;
using testing::WaitUntil;

// Fixture for whole installer runs against the reference product server; the installer's log sits
// at Quorvane/ORU/qvORU.log under the sandbox folder `dir_`.
class ProductE2eTest : public testing::SandboxE2eTest {
 protected:
  // Returns the port the product server listens on; the tests take 0 as a failed start.
  int StartProductServer() { return SandboxE2eTest::StartProductServer(ORU_PRODUCT_SERVER_BIN); }

  // Gives an empty string while the log does not exist yet, so polling with WaitUntil before the
  // installer has written anything just keeps waiting.
  std::string Log() {
    std::string path = dir_.Child("Quorvane/ORU/qvORU.log");
    return PathExists(path) ? ReadFileForTesting(path) : std::string();
  }

};

TEST_F(ProductE2eTest, DemoProductLoadsAnnouncesAndKeepsRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "a full run needs administrator rights (root)";
  int port = StartProductServer();
  ASSERT_NE(port, 0);
  // The installer reads its product XML from resources_/XML_106; the demo XML built for `port`
  // makes its announcement reach this server.
  ASSERT_TRUE(WriteFileAtomically(resources_ + "/XML_106", testing::DemoProductXmlForPort(port)));

  ChildProcess oru(InstallerOptions());
  ASSERT_TRUE(WaitUntil([&] { return Log().find("[INFO] MessageLoop\n") != std::string::npos; })) << Log();
  std::string log = Log();
  // Each line is searched from where the previous one was found, so the lines must appear in this
  // order; "MessageLoop\n" carries its newline so that "MessageLoop end" cannot match it.
  size_t pos = 0;
  for (const char* line : {"[INFO] start, fork=[0].", "[INFO] LoadLocalXml", "[INFO] config folder=[",
                           "[INFO] LoadLocalXml, EnableCustomStrategy=[", "[INFO] LoadLocalXml, dependent.item pid=[1002].",
                           "[INFO] LoadLocalXml, dependent.item pid=[1003].", "[INFO] post info ok.",
                           "[INFO] ReadRunConfig", "[INFO] loadLangXML", "[INFO] MessageLoop\n"}) {
    size_t found = log.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line << " in order in\n" << log;
    pos = found;
  }
  // Start-up is clean; after it the window prepares the run against a
  // server that has no packages, which may log its own errors.
  EXPECT_EQ(log.substr(0, pos).find("[ERROR]"), std::string::npos) << log;
  // A short Wait returns false while the child is still alive, which shows that the installer did
  // not exit on its own after start-up.
  EXPECT_FALSE(oru.Wait(std::chrono::milliseconds(300))) << "the installer keeps running";
  oru.Signal(SIGTERM);
  EXPECT_EQ(oru.Wait(), 0);

  // The server recorded the announcement, with the sign the installer
  // stored for this machine.
  httplib::Client admin("127.0.0.1", port);
  // The admin endpoint lists the requests that the server recorded for the series endpoint, as
  // JSON.
  auto recorded = admin.Get("/__admin/requests?endpoint=series");
  ASSERT_TRUE(recorded) << "admin endpoint unreachable";
  EXPECT_NE(recorded->body.find("\"product_id\":1001"), std::string::npos) << recorded->body;
  EXPECT_NE(recorded->body.find("G}"), std::string::npos) << recorded->body;
}

// The ProductName element is never closed, so the XML does not parse; both the installer and the
// pack tool must refuse it.
TEST_F(ProductE2eTest, ProductXmlThatDoesNotParseIsRefusedAndNotPacked) {
  if (geteuid() != 0) GTEST_SKIP() << "a full run needs administrator rights (root)";
  const std::string broken = "<?xml version=\"1.0\"?><Product><ProductName>Broken</Product>";
  ASSERT_TRUE(WriteFileAtomically(resources_ + "/XML_106", broken));
  ChildProcess oru(InstallerOptions());
  // A refused start exits with 255, shows the message on stderr and logs the parse error and the
  // load failure.
  EXPECT_EQ(oru.Wait(), 255);
  EXPECT_NE(oru.Stderr().find("Load product xml error."), std::string::npos) << oru.Stderr();
  EXPECT_NE(Log().find("[ERROR] LoadLocalXml err 3"), std::string::npos) << Log();
  EXPECT_NE(Log().find("[ERROR] LoadLocalXml failed!"), std::string::npos) << Log();

  std::string xml_file = dir_.Child("broken.xml");
  ASSERT_TRUE(WriteFileAtomically(xml_file, broken));
  // The pack tool is given the same broken XML to show that it refuses it too: a non-zero exit, no
  // branded output and the bad file named on stderr.
  ChildOptions pack;
  pack.argv = {ORU_PACK_BIN, "--installer", std::string(ORU_BIN_DIR) + "/oru", "--out", dir_.Child("branded"),
               "--product-xml", xml_file};
  pack.output_dir = dir_.Child("pack_out");
  std::filesystem::create_directories(pack.output_dir);
  ChildProcess packer(pack);
  EXPECT_NE(packer.Wait(), 0);
  EXPECT_FALSE(PathExists(dir_.Child("branded"))) << "nothing is written for a refused product XML";
  EXPECT_NE(packer.Stderr().find("broken.xml"), std::string::npos) << packer.Stderr();
}

// A branded copy carries its own product XML, which wins over the built-in.
TEST_F(ProductE2eTest, PackedInstallerRunsWithItsOwnProductXml) {
  if (geteuid() != 0) GTEST_SKIP() << "a full run needs administrator rights (root)";
  // Port 1 has no server behind it; only the dependent item's id matters here. Changing 1002 to
  // 2002 gives a value that can only come from the branded copy's XML.
  std::string xml = testing::DemoProductXmlForPort(1);
  size_t at = xml.find("<ProductID>1002</ProductID>");
  ASSERT_NE(at, std::string::npos);
  xml.replace(at, std::string("<ProductID>1002</ProductID>").size(), "<ProductID>2002</ProductID>");
  std::string xml_file = dir_.Child("branded.xml");
  ASSERT_TRUE(WriteFileAtomically(xml_file, xml));
  std::string branded = dir_.Child("BrandedSetup");
  ChildOptions pack;
  pack.argv = {ORU_PACK_BIN, "--installer", std::string(ORU_BIN_DIR) + "/oru", "--out", branded,
               "--product-xml", xml_file};
  pack.output_dir = dir_.Child("pack_out");
  std::filesystem::create_directories(pack.output_dir);
  ChildProcess packer(pack);
  ASSERT_EQ(packer.Wait(), 0) << packer.Stderr();

  ChildOptions run = InstallerOptions();
  // The same options run the branded executable in place of the built `oru`, so the branded copy
  // is the only thing that changes.
  run.argv[0] = branded;
  ChildProcess oru(run);
  ASSERT_TRUE(WaitUntil([&] { return Log().find("[INFO] MessageLoop\n") != std::string::npos; })) << Log();
  // pid 2002 in the log proves that the packed XML was loaded, not the built-in XML_106.
  EXPECT_NE(Log().find("[INFO] LoadLocalXml, dependent.item pid=[2002]."), std::string::npos) << Log();
  oru.Signal(SIGTERM);
  EXPECT_EQ(oru.Wait(), 0);
}

}  // namespace
}  // namespace oru
