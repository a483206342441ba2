#include "internal/pkg/config/app.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/pkg/config/config_testing.h"
#include "internal/pkg/config/testenv.h"
#include "internal/pkg/config/tree.h"

namespace tarn::config {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnvironment;
using testing::ScopedEnvironment;
using testing::TempDir;

// Values of the secrets document; none of them may ever show up in an error.
constexpr std::string_view kSecrets = R"(EncryptionKey: "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"
Burrow:
    eu_dev:
        ID: "EUID123"
        Secret: "eusecretvalue012345678"
    na_dev:
        ID: "NAID456"
        Secret: "nasecretvalue012345678"
APIServer:
    Token: "tok12345"
WebServer:
    CSRFAuthKey: "f00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeed"
ContainerImageEncryptionPassword:
    amd64: "aaaa000000000000000000000000000000000000000000000000000000000000"
    arm64: "bbbb000000000000000000000000000000000000000000000000000000000000"
Certificates:
    root-ca:
        Cert: |
            -----BEGIN CERTIFICATE-----
            MIIBcertificatebody
            -----END CERTIFICATE-----
        Key: |
            -----BEGIN PRIVATE KEY-----
            MIIEprivatekeybody
            -----END PRIVATE KEY-----
)";

const std::vector<std::string> kSecretValues{
    "00112233445566778899aabbccddeeff", "EUID123",   "eusecretvalue", "NAID456",         "nasecretvalue",
    "tok12345",                         "f00dfeed",  "aaaa0000",      "bbbb0000",        "MIIBcertificatebody",
    "MIIEprivatekeybody"};

class AppConfigTest : public ::testing::Test {
 protected:
  AppConfigTest() : env_(dir_.path()), scoped_(env_) { SetProgramName("runtarn"); }

  std::string Override(const std::string& content) { return dir_.Write("share/runtarn.yaml", content); }
  std::string Secrets(std::string_view content) { return dir_.Write("share/secrets.yaml", std::string(content)); }
  std::string Share() const { return dir_.path() + "/share"; }

  orvane::errs::Result<LoadedAppConfig> Load() { return loadAppConfig(); }

  TempDir dir_;
  FakeEnvironment env_;
  ScopedEnvironment scoped_;
  testing::ScopedAppConfig appConfig_;
};

TEST_F(AppConfigTest, DefaultTemplateIsLaidOutAsDocumented) {
  FakeEnvironment generic("/");
  generic.paths = {{"LogDir", "/var/log/tarn"}, {"VarStateDir", "/var/lib/tarn"}, {"VarRunDir", "/var/lib/tarn/run"}};
  ScopedEnvironment scoped(generic);
  auto out = applyAppConfigTemplate(defaultAppConfigTemplate());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, R"(Orvane:
    ApplicationID: c4e1a9f03b7d4e62a85f0d19e6b3c7a2
    ClientType: orvane-daemon

Installer:
    StopTimeout: 90s
    MaxUnpackedSize: 4294967296
    MaxEntries: 100000
    StallTimeout: 60s

Logging:
    FileName: /var/log/tarn/runtarn.log
    Level: debug

WebServer:
    ListenAddress: 127.0.0.1:8288
    PathPrefix: /tarn

ControlAPIServer:
    SocketPath: /var/lib/tarn/run/tarn.sock


Manager:
    ListenAddress: :8289


APIServer:
    ListenAddress: :3335

GatewayAPIServer:
    ListenAddress: 192.0.2.7:8285

RuntimeConfigFile: /var/lib/tarn/runtarn.json
)");

  ConfigTree tree;
  ASSERT_TRUE(tree.Merge(*out, "config", false));
  auto c = tree.Decode();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Logging.FileName, "/var/log/tarn/runtarn.log");
  EXPECT_EQ(c->Logging.Level, "debug");
  EXPECT_EQ(c->WebServer.ListenAddress, "127.0.0.1:8288");
  EXPECT_EQ(c->WebServer.PathPrefix, "/tarn");
  EXPECT_EQ(c->ControlAPIServer.SocketPath, "/var/lib/tarn/run/tarn.sock");
  EXPECT_EQ(c->Manager.ListenAddress, ":8289");
  EXPECT_EQ(c->APIServer.ListenAddress, ":3335");
  EXPECT_EQ(c->GatewayAPIServer.ListenAddress, "192.0.2.7:8285");
  EXPECT_EQ(c->RuntimeConfigFile, "/var/lib/tarn/runtarn.json");
  EXPECT_EQ(c->Installer.StopTimeout, 90s);
  EXPECT_EQ(c->Installer.MaxUnpackedSize, 4294967296u);
  EXPECT_EQ(c->Installer.MaxEntries, 100000u);
  EXPECT_EQ(c->Installer.StallTimeout, 60s);
  EXPECT_EQ(c->Orvane.ClientType, "orvane-daemon");
  EXPECT_EQ(c->Orvane.ApplicationID.size(), 32u);
}

TEST_F(AppConfigTest, NoOverrideNoSecretsGivesTheDefaults) {
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->files.empty());
  EXPECT_EQ(r->config.Logging.FileName, dir_.path() + "/log/runtarn.log");
  EXPECT_EQ(r->config.RuntimeConfigFile, dir_.path() + "/state/runtarn.json");
  EXPECT_TRUE(r->config.EncryptionKey.empty());
  EXPECT_TRUE(r->config.Burrow.empty());
}

TEST_F(AppConfigTest, EmptyManagerAddressLeavesTheSectionOut) {
  env_.addresses["ManagerListenAddress"] = "";
  env_.addresses["WebServerListenAddress"] = "";
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.Manager.ListenAddress, "");
  EXPECT_EQ(r->config.WebServer.ListenAddress, "");
  EXPECT_EQ(r->config.WebServer.PathPrefix, "/tarn");
}

TEST_F(AppConfigTest, UnlearnableOutboundAddressFailsTheLoad) {
  env_.addresses["GatewayAPIServerListenAddress"] = orvane::errs::Fail("dial udp 8.8.8.8:80: network is unreachable");
  auto r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "applying template config: line 31: at <.Env.Address>: error calling Address: dial udp 8.8.8.8:80: "
            "network is unreachable");
}

TEST_F(AppConfigTest, SecretsAreMergedOverTheTemplate) {
  Secrets(kSecrets);
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  const AppConfig& c = r->config;
  EXPECT_EQ(c.EncryptionKey, "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(c.APIServer.Token, "tok12345");
  EXPECT_EQ(c.APIServer.ListenAddress, ":3335");
  EXPECT_EQ(c.WebServer.PathPrefix, "/tarn");
  EXPECT_EQ(c.WebServer.CSRFAuthKey.size(), 64u);
  EXPECT_EQ(c.Burrow.at("eu_dev").ID, "EUID123");
  EXPECT_EQ(c.Burrow.at("na_dev").Secret, "nasecretvalue012345678");
  EXPECT_EQ(c.ContainerImageEncryptionPassword.size(), 2u);
  EXPECT_EQ(c.Certificates.at("root-ca").Key,
            "-----BEGIN PRIVATE KEY-----\nMIIEprivatekeybody\n-----END PRIVATE KEY-----\n");
  EXPECT_TRUE(r->files.empty());
}

TEST_F(AppConfigTest, SecretsAreNotRendered) {
  Secrets("APIServer:\n    Token: \"{{ .ProgramName }}\"\n");
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.APIServer.Token, "{{ .ProgramName }}");
}

TEST_F(AppConfigTest, BrokenSecretsFailWithoutShowingAnyValue) {
  struct Row {
    const char* name;
    std::string doc;
  } rows[] = {
      {"bad_escape", std::string(kSecrets) + "Extra: \"tok12345 \\q MIIEprivatekeybody\"\n"},
      {"bad_flow", "EncryptionKey: [\"00112233445566778899aabbccddeeff\", EUID123\n"},
      {"bad_indent", "APIServer:\n    Token: tok12345\n  Other: eusecretvalue: x\n"},
      {"unterminated_at_the_end", std::string(kSecrets) + "Extra: \"tok12345 MIIEprivatekeybody\n"},
      {"second_document", std::string(kSecrets) + "--- tok12345\n"},
      {"undefined_alias", "APIServer: {Token: *tok12345}\n"},
      {"not_a_mapping", "tok12345 eusecretvalue"},
      {"undecodable", "Installer:\n    StopTimeout: eusecretvalue\nAPIServer: {Token: [tok12345]}\n"},
      {"undecodable_count", "Installer:\n    MaxEntries: eusecretvalue\n"},
      {"wrong_shape", "Burrow: {eu_dev: tok12345}\n"},
  };
  for (const auto& row : rows) {
    Secrets(row.doc);
    auto r = Load();
    ASSERT_FALSE(r) << row.name;
    const std::string& text = r.error().Text();
    for (const auto& v : kSecretValues) EXPECT_EQ(text.find(v), std::string::npos) << row.name << ": " << text;
    EXPECT_FALSE(text.empty());
  }
}

TEST_F(AppConfigTest, UnreadableSecretsFailTheLoad) {
  ASSERT_EQ(::mkdir((Share()).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((Share() + "/secrets.yaml").c_str(), 0755), 0);
  auto r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reading secrets document: read " + Share() + "/secrets.yaml: is a directory");
}

TEST_F(AppConfigTest, OverrideOfTheLevelKeepsTheFileName) {
  for (const char* doc : {"Logging:\n    Level: info\n", "LOGGING:\n    LEVEL: info\n", "logging: {level: info}"}) {
    std::string path = Override(doc);
    auto r = Load();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->config.Logging.Level, "info") << doc;
    EXPECT_EQ(r->config.Logging.FileName, dir_.path() + "/log/runtarn.log") << doc;
    EXPECT_EQ(r->files, std::vector<std::string>{path});
  }
}

TEST_F(AppConfigTest, OverrideScalarDoesNotReplaceASection) {
  Override("Logging: off\n");
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.Logging.Level, "debug");
  EXPECT_EQ(r->config.Logging.FileName, dir_.path() + "/log/runtarn.log");
}

TEST_F(AppConfigTest, OverrideIsRenderedWithTheCurrentEnvironment) {
  Override("RuntimeConfigFile: {{ .Env.Path \"VarStateDir\" }}/other.json\nOrvane:\n    ClientType: {{ .ExeDir }}\n");
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.RuntimeConfigFile, dir_.path() + "/state/other.json");
  EXPECT_EQ(r->config.Orvane.ClientType, getMyDirectory().value());
}

TEST_F(AppConfigTest, OverrideOverridesSecrets) {
  Secrets(kSecrets);
  Override("APIServer:\n    Token: replaced\n");
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.APIServer.Token, "replaced");
}

TEST_F(AppConfigTest, StopTimeoutFromOverride) {
  Override("Installer:\n    StopTimeout: 2m\n");
  EXPECT_EQ(Load().value().config.Installer.StopTimeout, 120s);
  Override("Installer:\n    StopTimeout: 120\n");
  EXPECT_EQ(Load().value().config.Installer.StopTimeout, 120ns);
  Override("Installer:\n    StopTimeout: two minutes\n");
  auto r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "decoding Installer.StopTimeout: time: invalid duration");
}

TEST_F(AppConfigTest, UnpackingLimitsFromOverride) {
  struct Row {
    std::string value;
    uint64_t want;  // when the value decodes
    bool ok;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"1048576", 1048576, true},
           {"0x100000", 1048576, true},
           {"1_000", 1000, true},
           {"0", 0, true},
           {"18446744073709551615", UINT64_MAX, true},
           {"", 0, true},
           {"-1", 0, false},
           {"4GiB", 0, false},
           {"\"1000\"", 0, false},
           {"1.5", 0, false},
           {"[1]", 0, false},
       }) {
    for (const char* key : {"MaxUnpackedSize", "MaxEntries"}) {
      SCOPED_TRACE(std::string(key) + ": " + row.value);
      Override(std::string("Installer:\n    ") + key + ": " + row.value + "\n");
      auto r = Load();
      if (!row.ok) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), std::string("decoding Installer.") + key +
                                        (row.value == "[1]" ? ": expected a count, found a list"
                                                            : ": expected a non-negative integer"));
        continue;
      }
      ASSERT_TRUE(r) << r.error().Text();
      const auto& in = r->config.Installer;
      EXPECT_EQ(key == std::string("MaxEntries") ? in.MaxEntries : in.MaxUnpackedSize, row.want);
      // The other key keeps its default, and so does the stop timeout.
      EXPECT_EQ(key == std::string("MaxEntries") ? in.MaxUnpackedSize : in.MaxEntries,
                key == std::string("MaxEntries") ? 4294967296u : 100000u);
      EXPECT_EQ(in.StopTimeout, 90s);
    }
  }
}

TEST_F(AppConfigTest, StallTimeoutFromOverride) {
  Override("Installer:\n    StallTimeout: 5s\n");
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.Installer.StallTimeout, 5s);
  EXPECT_EQ(r->config.Installer.StopTimeout, 90s) << "the other key keeps its default";
  Override("Installer:\n    StallTimeout: never\n");
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "decoding Installer.StallTimeout: time: invalid duration");
}

TEST_F(AppConfigTest, OverrideIsCutAfterOneMebibyte) {
  const size_t kCut = 1 << 20;
  std::string head = "Logging:\n    Level: info\n";
  std::string pad = "#" + std::string(kCut - head.size() - 2, 'x') + "\n";
  Override(head + pad + "{{ this would not parse }}\n" + std::string(kCut, 'y'));
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.Logging.Level, "info");

  // The cut lands inside an action: what is left does not parse.
  std::string path = Override(head + std::string(kCut - head.size() - 6, '\n') + "{{ .Env.Path \"LogDir\" }}" +
                              std::string(kCut, '\n'));
  r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("parsing template " + path + ": ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("unclosed action"), std::string::npos);
}

TEST_F(AppConfigTest, OverrideErrorsFailTheLoad) {
  std::string path = Override("Logging: [unclosed\n");
  auto r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("While parsing config: " + path + ": ", 0), 0u) << r.error().Text();

  Override("Logging:\n    Level: {{ .Env.Path \"Nowhere\" }}\n");
  r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "applying template " + path +
                                  ": line 2: at <.Env.Path>: error calling Path: unknown path: Nowhere");
}

TEST_F(AppConfigTest, DirectoryAtTheOverridePathFailsTheLoad) {
  ASSERT_EQ(::mkdir(Share().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((Share() + "/runtarn.yaml").c_str(), 0755), 0);
  auto r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read " + Share() + "/runtarn.yaml: is a directory");
}

TEST_F(AppConfigTest, OverrideNameFollowsTheProgramName) {
  dir_.Write("share/tarn.yaml", "Logging: {Level: warn}\n");
  SetProgramName("tarn");
  auto r = Load();
  SetProgramName("runtarn");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.Logging.Level, "warn");
  EXPECT_EQ(r->config.Logging.FileName, dir_.path() + "/log/tarn.log");
}

TEST_F(AppConfigTest, AppLoadsOnceAndHandsOutTheSameRecord) {
  std::string path = Override("Logging: {Level: info}\n");
  Secrets(kSecrets);
  const AppConfig& first = App();
  EXPECT_EQ(first.Logging.Level, "info");
  EXPECT_EQ(AppConfigFiles(), std::vector<std::string>{path});
  Override("Logging: {Level: error}\n");
  EXPECT_EQ(&App(), &first);
  EXPECT_EQ(App().Logging.Level, "info");
  auto key = EncryptionKey();
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_EQ(key->size(), 32u);
  EXPECT_EQ((*key)[1], 0x11);
  EXPECT_EQ((*key)[31], 0xff);
}

TEST_F(AppConfigTest, EncryptionKeyOfOddLengthIsAnError) {
  Secrets("EncryptionKey: \"" + std::string(63, 'a') + "\"\n");
  auto key = EncryptionKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "encoding/hex: odd length hex string");
}

TEST(DecodeHex, ErrorsNameTheOffsetNotTheDigit) {
  EXPECT_EQ(decodeHex("").value().size(), 0u);
  EXPECT_EQ(decodeHex("0aFf").value(), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(decodeHex("abz0").error().Text(), "encoding/hex: invalid byte at offset 2");
  EXPECT_EQ(decodeHex("abc").error().Text(), "encoding/hex: odd length hex string");
}

TEST_F(AppConfigTest, FailedLoadEndsTheProcess) {
  Override("Logging: [unclosed\n");
  EXPECT_EXIT((void)App(), ::testing::ExitedWithCode(1), "While parsing config: .*runtarn.yaml");
  EXPECT_EXIT((void)AppConfigFiles(), ::testing::ExitedWithCode(1), "While parsing config");
}

TEST(BuiltInSettings, ProxyVariablesAndNetworkPolicy) {
  EXPECT_EQ(ProxyEnvVars(), (std::vector<std::string>{"HTTPS_PROXY", "NO_PROXY", "https_proxy", "no_proxy"}));
  auto p = WaitForNetworkPolicy();
  ASSERT_EQ(p.durations().size(), 22u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(p.durations()[i], 1s);
  EXPECT_EQ(p.durations()[20], 30s);
  EXPECT_EQ(p.durations()[21], 60s);
  EXPECT_DOUBLE_EQ(p.deviation(), 0.1);
}

TEST(MyDirectory, IsTheDirectoryOfThisTestBinary) {
  auto dir = getMyDirectory();
  ASSERT_TRUE(dir) << dir.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(dir->front(), '/');
}

}  // namespace
}  // namespace tarn::config
