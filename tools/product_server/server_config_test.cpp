/*
 * Checks the configuration parser, the built-in demo, placeholder expansion and the command-line
 * parser against fixed inputs. Each parse test feeds a JSON text to ParseServerConfig and compares
 * the resulting ServerConfig fields or, for a bad input, checks that the error message contains
 * the dotted path of the faulty setting. Placeholder expansion runs through a ServerCore built
 * over a fresh store and a test clock, after SetListening has supplied the base URLs and the port.
 * The argument tests run ParseServerArguments and then ConfigFromArguments, so each option
 * override is checked on the final configuration.
 */
#include "product_server/server_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "product_server/endpoints.h"
#include "product_server/server_options.h"
#include "product_server/server_store.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"

namespace oru::product_server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using oru::testing::ScopedTempDir;

// Relative paths are joined to the base_dir "/srv/ps", while an absolute one such as the TLS key
// is kept as written; runtime values given as JSON numbers or booleans come out as their text, in
// the order written.
TEST(ServerConfigTest, ReadsEverySettingAndResolvesPathsFromTheFilesFolder) {
  const std::string text = R"({
    "listen": ["127.0.0.3", "127.0.0.4"], "port": 8443,
    "tls": {"cert": "tls/server.pem", "key": "/abs/server-key.pem"},
    "store": "received.sqlite", "package_dir": "packages", "public_ip": "198.51.100.2",
    "threads_per_address": 8, "max_connections": 500, "keep_alive_timeout_s": 0, "memory_log_limit": 50, "admin": false,
    "credentials": {"app_key": "k.demo", "app_secret": "s"},
    "token_lifetime_s": 60, "tokens": ["t1"],
    "httpdns": {"account_id": "a", "access_key_id": "b", "signing_secret": "c", "max_clock_skew_s": 30,
                "answers": {"Pkg.Example.TEST": ["127.0.0.1"]}},
    "pages": {"thankyou": "Thanks"},
    "products": {"77": {
      "runtime": {"name": "P & Q", "filesize": 12345, "not_support_win32": true},
      "bind": [{"ProductID": "78", "ForceInstall": "false"}, {}],
      "relation_ids": [78, -1],
      "preheat": {"max_probe_time_s": 0},
      "slice": {"package_tier_min_mb": 100},
      "alias_hosts": ["alias.example.test"],
      "static_documents": ["App_Web"]}}
  })";
  std::string error;
  std::optional<ServerConfig> c = ParseServerConfig(text, "/srv/ps", &error);
  ASSERT_TRUE(c) << error;
  EXPECT_THAT(c->listen, ElementsAre("127.0.0.3", "127.0.0.4"));
  EXPECT_EQ(c->port, 8443);
  ASSERT_TRUE(c->tls);
  EXPECT_EQ(c->tls->cert_path, "/srv/ps/tls/server.pem");
  EXPECT_EQ(c->tls->key_path, "/abs/server-key.pem");
  EXPECT_EQ(c->store_path, "/srv/ps/received.sqlite");
  EXPECT_EQ(c->package_dir, "/srv/ps/packages");
  EXPECT_EQ(c->public_ip, "198.51.100.2");
  EXPECT_EQ(c->threads_per_address, 8);
  EXPECT_EQ(c->max_connections, 500);
  EXPECT_EQ(c->keep_alive_timeout, std::chrono::seconds(0));
  EXPECT_EQ(c->memory_log_limit, 50u);
  EXPECT_FALSE(c->admin_enabled);
  EXPECT_EQ(c->app_key, "k.demo");
  EXPECT_EQ(c->token_lifetime, std::chrono::seconds(60));
  EXPECT_EQ(c->http_dns.max_clock_skew, std::chrono::seconds(30));
  // The host key "Pkg.Example.TEST" is stored lower-cased, so lookups must use lower-case names.
  EXPECT_THAT(c->http_dns.answers, ElementsAre(Pair("pkg.example.test", ElementsAre("127.0.0.1"))));
  EXPECT_EQ(c->pages.at("thankyou"), "Thanks");
  const ProductEntry& p = c->products.at(77);
  // The number 12345 becomes the text "12345" and true becomes "true"; "&" is kept unescaped at
  // this stage.
  EXPECT_THAT(p.runtime, ElementsAre(Pair("name", "P & Q"), Pair("filesize", "12345"), Pair("not_support_win32", "true")));
  // The empty object in "bind" still yields its own empty ElementList, which is why the size is 2
  // and not 1.
  ASSERT_EQ(p.bind.size(), 2u);
  EXPECT_THAT(p.bind[0], ElementsAre(Pair("ProductID", "78"), Pair("ForceInstall", "false")));
  // Negative ids such as -1 are kept as given.
  EXPECT_THAT(p.relation_ids, ElementsAre(78, -1));
  // The preheat and slice objects are stored re-serialized as compact JSON, with the spaces of the
  // input dropped.
  EXPECT_EQ(p.preheat_data, R"({"max_probe_time_s":0})");
  EXPECT_EQ(p.slice_data, R"({"package_tier_min_mb":100})");
  EXPECT_THAT(p.static_documents, ElementsAre("App_Web"));

  // ":memory:" is a special store name and is not joined to base_dir, unlike "received.sqlite"
  // above.
  std::optional<ServerConfig> in_memory = ParseServerConfig(R"({"store": ":memory:"})", "/srv/ps", &error);
  ASSERT_TRUE(in_memory) << error;
  EXPECT_EQ(in_memory->store_path, ":memory:");
}

// Every bad text must fail, and its message must name the offending setting by dotted path, with
// [n] for list positions; syntax errors report a line and column instead, and a key given twice is
// refused even inside nested objects.
TEST(ServerConfigTest, MistakesNameTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  \"port\": 80,\n  \"listen\": [\"127.0.0.1\",]\n}", "line 3, column"},
      {R"({"port": 80} trailing)", "unexpected text after the JSON value"},
      {"[]", "must be a JSON object"},
      {R"({"prot": 80})", "prot: unknown setting"},
      {R"({"port": 70000})", "port: must be between 0 and 65535"},
      {R"({"max_connections": 0})", "max_connections: must be between 1"},
      {R"({"keep_alive_timeout_s": -1})", "keep_alive_timeout_s: must be between 0"},
      {R"({"port": 80.5})", "port: must be a whole number"},
      {R"({"port": 80, "port": 81})", "port: given twice"},
      {R"({"listen": []})", "listen: needs at least one address"},
      {R"({"listen": ["127.0.0.1", "a b"]})", "listen[1]: not an address"},
      {R"({"tls": {"cert": "c.pem"}})", "tls: needs both"},
      {R"({"store": ""})", "store: must not be empty"},
      {R"({"httpdns": {"answers": {"h": "127.0.0.1"}}})", "httpdns.answers.h: must be a list of texts"},
      {R"({"pages": {"../x": "t"}})", "pages.../x: not a plain name"},
      {R"({"products": {"abc": {}}})", "products.abc: a product id must be a positive decimal number"},
      {R"({"products": {"0": {}}})", "products.0: a product id"},
      {R"({"products": {"1": {"runtime": {"dowload_url": "x"}}}})",
       "products.1.runtime.dowload_url: not a runtime element"},
      {R"({"products": {"1": {"runtime": {"name": ["x"]}}}})", "products.1.runtime.name: must be a text"},
      {R"({"products": {"1": {"runtime": {"name": "a\u0001b"}}}})", "products.1.runtime.name: holds a control"},
      {R"({"products": {"1": {"bind": [{"ProductId": "2"}]}}})", "products.1.bind[0].ProductId: not a bind item"},
      {R"({"products": {"1": {"relation_ids": [1, "2"]}}})", "products.1.relation_ids[1]: must be a whole number"},
      {R"({"products": {"1": {"preheat": [1]}}})", "products.1.preheat: must be an object"},
      {R"({"products": {"1": {"static_documents": ["a/b"]}}})", "products.1.static_documents[0]: not a plain name"},
      {R"({"products": {"1": {"runtime": {"name": "a", "name": "b"}}}})", "products.1.runtime.name: given twice"},
  };
  for (const Case& c : cases) {
    std::string error;
    // An empty base_dir is passed because none of these cases depend on path resolution.
    EXPECT_FALSE(ParseServerConfig(c.text, "", &error)) << c.text;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
  }
}

// An id of exactly 2^53 is accepted and "null" leaves the offer unset, while the cases below show
// that 2^53+2 and 0 are both refused as out of range.
TEST(ServerConfigTest, RetentionOfferIsReadAndChecked) {
  std::string error;
  std::optional<ServerConfig> c = ParseServerConfig(
      R"({"retention_offer": {"id": 9007199254740992, "type": 1, "title": "Vous partez ?", "content": "−30 %"}})", "",
      &error);
  ASSERT_TRUE(c) << error;
  ASSERT_TRUE(c->retention_offer);
  // The large id must survive parsing without losing precision, so it is compared as an exact
  // int64_t.
  EXPECT_EQ(c->retention_offer->id, int64_t{1} << 53);
  EXPECT_EQ(c->retention_offer->type, 1);
  EXPECT_EQ(c->retention_offer->title, "Vous partez ?");
  EXPECT_EQ(c->retention_offer->content, "−30 %");
  c = ParseServerConfig(R"({"retention_offer": null})", "", &error);
  ASSERT_TRUE(c) << error;
  EXPECT_FALSE(c->retention_offer);
  EXPECT_TRUE(DemoConfig("/pk").retention_offer) << "the demo offers something";

  // Each case pairs a bad offer with the error fragment it must produce: a missing id, wrong value
  // types, out-of-range ids, an unknown member, and a value that is not an object.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"retention_offer": {"type": 1}})", "retention_offer: needs \"id\" and \"type\""},
      {R"({"retention_offer": {"id": "7", "type": 1}})", "retention_offer.id: must be a whole number"},
      {R"({"retention_offer": {"id": 0, "type": 1}})", "retention_offer.id: must be between 1"},
      {R"({"retention_offer": {"id": 9007199254740994, "type": 1}})", "retention_offer.id: must be between 1"},
      {R"({"retention_offer": {"id": 7, "type": 1.5}})", "retention_offer.type: must be a whole number"},
      {R"({"retention_offer": {"id": 7, "type": 1, "title": 3}})", "retention_offer.title: must be a text"},
      {R"({"retention_offer": {"id": 7, "type": 1, "tips": {}}})", "retention_offer.tips: unknown setting"},
      {R"({"retention_offer": [7]})", "retention_offer: must be an object"},
  };
  for (const Case& k : cases) {
    EXPECT_FALSE(ParseServerConfig(k.text, "", &error)) << k.text;
    EXPECT_THAT(error, HasSubstr(k.error)) << k.text;
  }
}

// Errors from LoadServerConfigFile carry the file path as a prefix, both when the file cannot be
// read and when its content fails to parse, and a relative store path resolves against the file's
// folder.
TEST(ServerConfigTest, FileErrorsCarryThePath) {
  ScopedTempDir dir;
  std::string error;
  EXPECT_FALSE(LoadServerConfigFile(dir.Child("missing.json"), &error));
  EXPECT_EQ(error, dir.Child("missing.json") + ": cannot be read");
  oru::testing::WriteFileForTesting(dir.Child("c.json"), R"({"store": "s.sqlite", "public_ip": 1})");
  EXPECT_FALSE(LoadServerConfigFile(dir.Child("c.json"), &error));
  // The parse error keeps the same "setting: reason" form as ParseServerConfig, with the path
  // placed in front.
  EXPECT_EQ(error, dir.Child("c.json") + ": public_ip: must be a text");
  oru::testing::WriteFileForTesting(dir.Child("c.json"), R"({"store": "s.sqlite"})");
  std::optional<ServerConfig> c = LoadServerConfigFile(dir.Child("c.json"), &error);
  ASSERT_TRUE(c) << error;
  // "s.sqlite" resolves to the folder of c.json, not to the current directory.
  EXPECT_EQ(c->store_path, dir.Child("s.sqlite"));
}

TEST(ServerConfigTest, DemoServesTheStudioAndItsDependents) {
  ServerConfig demo = DemoConfig("/pk");
  EXPECT_THAT(demo.listen, ElementsAre("127.0.0.1", "127.0.0.2"));
  EXPECT_EQ(demo.port, 18080);
  EXPECT_EQ(demo.package_dir, "/pk");
  ASSERT_EQ(demo.products.count(1001), 1u);
  ASSERT_EQ(demo.products.count(1002), 1u);
  ASSERT_EQ(demo.products.count(1003), 1u);
  const ProductEntry& studio = demo.products.at(1001);
  EXPECT_EQ(studio.runtime.front(), std::make_pair(std::string("name"), std::string("Quorvane Studio")));
  ASSERT_EQ(studio.bind.size(), 2u);
  // The first bind item is looked up by content because the demo does not promise a fixed element
  // order inside items.
  EXPECT_THAT(studio.bind[0], ::testing::Contains(Pair("ForkInstall", "1")));
  EXPECT_THAT(studio.bind[1], ::testing::Contains(Pair("ProductID", "1003")));
  // The demo relation list includes the product's own id 1001 as well as 1000.
  EXPECT_THAT(studio.relation_ids, ElementsAre(1001, 1000));
  // Every demo element is one the installer reads.
  for (const auto& [name, value] : studio.runtime) {
    // Each demo runtime name must appear in RuntimeElementNames, the same list the parser uses to
    // refuse unknown runtime elements.
    EXPECT_THAT(RuntimeElementNames(), ::testing::Contains(name));
  }
}

// Calling AddDemoDotNetRequirement twice replaces the first call's values instead of adding to
// them, so exactly two elements are added and the later default version "4.8" is the one kept.
TEST(ServerConfigTest, DemoDotNetRequirementPointsAtTheStandIn) {
  ProductEntry studio = DemoConfig("/pk").products.at(1001);
  size_t before = studio.runtime.size();
  AddDemoDotNetRequirement(studio, "4.5");
  AddDemoDotNetRequirement(studio);
  EXPECT_EQ(studio.runtime.size(), before + 2);
  EXPECT_THAT(studio.runtime, ::testing::Contains(Pair("netfx_minver", "4.8")));
  EXPECT_THAT(studio.runtime,
              ::testing::Contains(Pair("netfxlite_url", "{base}/packages/DotNetFrameworkSetup.exe")));
}

TEST(PlaceholderTest, ExpandsServerValuesAndPackageFacts) {
  ScopedTempDir dir;
  oru::testing::WriteFileForTesting(dir.Child("p.bin"), "abc");
  // This file sits beside the temporary folder, not inside it, so that a "../" package name can be
  // shown to expand to nothing.
  oru::testing::WriteFileForTesting(dir.path() + "/../ps-outside.bin", "outside");
  ServerConfig config;
  config.package_dir = dir.path();
  ServerStore store;
  oru::testing::TestClock clock;
  ServerCore core(config, store, clock);
  // With two base URLs and port 9, {base} gives the first URL. The index N in {base:N} counts from
  // 0, so {base:1} gives the second URL and {base:2} gives an empty text.
  core.SetListening({"http://127.0.0.1:9", "http://127.0.0.2:9"}, 9);
  // Beyond the base cases, {md5:...} and {size:...} give the digest and the byte count (3) of the
  // file written above. Missing files and names leaving the package folder expand to empty,
  // unknown names and an unclosed brace stay as written, and in "{{port}}" only the inner
  // placeholder is replaced.
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"{base}/packages/p.bin", "http://127.0.0.1:9/packages/p.bin"},
      {"{base:1}|{base:2}|{port}", "http://127.0.0.2:9||9"},
      {"{md5:p.bin},{size:p.bin}", "900150983cd24fb0d6963f7d28e17f72,3"},
      {"[{md5:none.bin}][{size:none.bin}]", "[][]"},
      {"[{md5:../ps-outside.bin}]", "[]"},
      {"{other} {base", "{other} {base"},
      {"{{port}}", "{9}"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(core.ExpandPlaceholders(c.text), c.expanded) << c.text;
  // A changed package gets a new digest.
  oru::testing::WriteFileForTesting(dir.Child("p.bin"), "abcd");
  EXPECT_EQ(core.ExpandPlaceholders("{md5:p.bin}"), "e2fc714c4727ee9395f324cd2e7f331f");
  // The outside file lies beyond the temporary folder, so the test deletes it itself.
  std::remove((dir.path() + "/../ps-outside.bin").c_str());
}

// The options are given in both the "--name value" and the "--name=value" forms, and the --demo
// configuration is then overridden by each of them.
TEST(ServerArgumentsTest, OptionsAndTheirMistakes) {
  std::string error;
  std::optional<ServerArguments> a = ParseServerArguments(
      {"--demo", "--listen=127.0.0.1,127.0.0.2", "--port", "0", "--store", "s.db", "--tls-cert", "c", "--tls-key=k"},
      &error);
  ASSERT_TRUE(a) << error;
  std::optional<ServerConfig> c = ConfigFromArguments(*a, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_THAT(c->listen, ElementsAre("127.0.0.1", "127.0.0.2"));
  // --port 0 is applied as an override even though it is zero, because the parsed port is optional
  // rather than 0-defaulted.
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->store_path, "s.db");
  ASSERT_TRUE(c->tls);
  EXPECT_EQ(c->tls->key_path, "k");
  EXPECT_EQ(c->products.count(1001), 1u);

  // Each case pairs a command line with an expected error fragment: no mode, both modes, a value
  // option at the end, a port out of range or with a sign, an empty list item, a lone TLS option,
  // an empty "=" value, and "=" on a flag or a word without dashes.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "--config FILE or --demo is needed"},
      {{"--demo", "--config", "x.json"}, "either --config or --demo"},
      {{"--demo", "--port"}, "--port needs a value"},
      {{"--demo", "--port", "65536"}, "--port needs a number from 0 to 65535"},
      {{"--demo", "--port", "-1"}, "--port needs a number"},
      {{"--demo", "--listen", "127.0.0.1,,127.0.0.2"}, "--listen needs addresses"},
      {{"--demo", "--tls-cert", "c"}, "--tls-cert and --tls-key go together"},
      {{"--demo", "--store="}, "--store needs a value"},
      {{"--demo=1"}, "unknown option \"--demo=1\""},
      {{"demo"}, "unknown option \"demo\""},
  };
  for (const Case& k : cases) {
    EXPECT_FALSE(ParseServerArguments(k.args, &error)) << k.error;
    EXPECT_THAT(error, HasSubstr(k.error));
  }
  // --help alone parses even though neither --config nor --demo is given.
  std::optional<ServerArguments> help = ParseServerArguments({"--help"}, &error);
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

}  // namespace
}  // namespace oru::product_server
