// The application configuration: settings fixed while the program runs, assembled
// once from a built-in template, the installation's secrets document and an optional
// platform override document.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-common/backoff/backoff.h"
#include "orvane-common/errs/errs.h"

namespace tarn::config {

struct APIServer {
  std::string ListenAddress, Token;
};
struct Certificate {
  std::string Cert, Key;  // PEM
};
struct Orvane {
  std::string ApplicationID, ClientType;
};
struct ControlAPIServer {
  std::string SocketPath;
};
struct GatewayAPIServer {
  std::string ListenAddress;
};
struct Installer {
  std::chrono::nanoseconds StopTimeout{};  // time the daemon is given to stop
  uint64_t MaxUnpackedSize{};  // bytes a package may unpack to before its signature is known
  uint64_t MaxEntries{};       // entries a package may unpack before its signature is known
  std::chrono::nanoseconds StallTimeout{};  // a download receiving nothing this long fails
};
struct Application {
  std::string ID, Secret;
};
struct Logging {
  std::string FileName, Level;
};
struct Manager {
  std::string ListenAddress;
};
struct WebServer {
  std::string ListenAddress, PathPrefix, CSRFAuthKey;
};

// Keys of the documents are the field names, matched without regard to letter case;
// names of map entries are lower case.
struct AppConfig {
  config::APIServer APIServer;
  std::string CABundle;
  std::map<std::string, Certificate> Certificates;
  config::Orvane Orvane;
  std::map<std::string, std::string> ContainerImageEncryptionPassword;  // by architecture
  config::ControlAPIServer ControlAPIServer;
  std::string EncryptionKey;  // 64 hexadecimal digits
  config::GatewayAPIServer GatewayAPIServer;
  config::Installer Installer;
  std::map<std::string, Application> Burrow;  // by application name
  config::Logging Logging;
  config::Manager Manager;
  std::string RuntimeConfigFile;
  config::WebServer WebServer;
};

// Names the log file, the runtime file and the override document. main sets it to
// the base name of the running executable before any configuration is loaded.
void SetProgramName(std::string name);
// "tarn" until set.
std::string ProgramName();

// The process-wide configuration, loaded on first use. A configuration that cannot be
// loaded ends the process: its error text goes to standard error and the status is 1.
// Tests give themselves their own with testing::ScopedAppConfig (config_testing.h).
const AppConfig& App();
// Paths of the override documents that were merged, in merge order; loads like App().
const std::vector<std::string>& AppConfigFiles();

// EncryptionKey decoded from hexadecimal (either letter case). Errors never show the key.
[[nodiscard]] orvane::errs::Result<std::vector<uint8_t>> EncryptionKey();
// The proxy variables start-up reports: HTTPS_PROXY, NO_PROXY, https_proxy, no_proxy.
std::vector<std::string> ProxyEnvVars();
// Pauses while waiting for the network: twenty of 1 s, then 30 s, then 60 s; 10 % jitter.
orvane::backoff::Policy WaitForNetworkPolicy();

// ---- Steps of the load ----

struct LoadedAppConfig {
  AppConfig config;
  std::vector<std::string> files;
};

// The built-in default template.
std::string_view defaultAppConfigTemplate();
// Renders one template document against the current environment; `name` identifies
// it in errors.
[[nodiscard]] orvane::errs::Result<std::string> applyAppConfigTemplate(std::string_view document,
                                                                       std::string_view name = "config");
// Assembles the configuration from its three layers.
[[nodiscard]] orvane::errs::Result<LoadedAppConfig> loadAppConfig();
// The directory of the running executable.
[[nodiscard]] orvane::errs::Result<std::string> getMyDirectory();
// Decodes hexadecimal text; errors name the offset, never the text.
[[nodiscard]] orvane::errs::Result<std::vector<uint8_t>> decodeHex(std::string_view text);

}  // namespace tarn::config
