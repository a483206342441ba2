/*
 * Builds signed release packages for tests and the routes that serve them. BuildPackage names the
 * file after the version and, when a key is given, appends ".enc" and encrypts with a fresh
 * 16-byte IV. It then signs the body exactly as served. PackageRoutes places the index, the
 * package and its ".sig" under StagePath.
 */
#include "internal/pkg/services/selfupdate/testing/package.h"

namespace tarn::services::selfupdate::testing {

BuiltPackage BuildPackage(const std::string& version, const std::string& archive, const crypto::testing::KeyPair& signer,
                          std::span<const uint8_t> aes_key) {
  BuiltPackage pkg;
  pkg.version = version;
  pkg.file_name = "tarn-" + version + ".tar.gz";
  pkg.body = archive;
  if (!aes_key.empty()) {
    pkg.file_name += ".enc";
    pkg.body = crypto::testing::EncryptAESOFB(aes_key, crypto::testing::RandomBytes(16), archive);
  }
  // The signature covers the encrypted bytes when a key is given, not the archive, so it matches
  // the downloaded file byte for byte.
  pkg.signature = crypto::testing::SignSHA256(signer.private_pem, pkg.body);
  return pkg;
}

std::string IndexJSON(const std::string& file_name, const std::string& version) {
  return "{\"filename\": \"" + file_name + "\", \"version\": \"" + version + "\"}\n";
}

std::string StagePath(const std::string& file_name) { return "/tarn/linux/amd64/" + file_name; }

std::map<std::string, Response> PackageRoutes(const BuiltPackage& pkg) {
  return {
      {StagePath("current.json"), Response{.body = IndexJSON(pkg.file_name, pkg.version)}},
      {StagePath(pkg.file_name), Response{.body = pkg.body}},
      {StagePath(pkg.file_name + ".sig"), Response{.body = pkg.signature}},
  };
}

}  // namespace tarn::services::selfupdate::testing
