// Signed, optionally encrypted packages and the download-host layout that serves them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "internal/pkg/services/selfupdate/testing/https_server.h"
#include "internal/pkg/crypto/testing/keys.h"

namespace tarn::services::selfupdate::testing {

struct BuiltPackage {
  std::string file_name;  // as named by the index: "tarn-<version>.tar.gz", ".enc" appended when encrypted
  std::string version;
  std::string body;       // the file as served
  std::string signature;  // over `body`
};

// Packs `archive` (a tar.gz stream) as the release tooling does: encrypted with a
// random initialisation vector when `aes_key` is not empty, then signed by `signer`.
BuiltPackage BuildPackage(const std::string& version, const std::string& archive, const crypto::testing::KeyPair& signer,
                          std::span<const uint8_t> aes_key = {});

// The package index text naming `file_name` and `version`.
std::string IndexJSON(const std::string& file_name, const std::string& version);

// The path of a file of the download layout: /tarn/linux/amd64/<file_name>.
std::string StagePath(const std::string& file_name);

// current.json, the package and its ".sig" beside it.
std::map<std::string, Response> PackageRoutes(const BuiltPackage& pkg);

}  // namespace tarn::services::selfupdate::testing
