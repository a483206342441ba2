// Test-time key material: RSA and EC key pairs, signatures and AES-OFB encryption
// made the way the release tooling makes them, so tests never need stored secrets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::crypto::testing {

struct KeyPair {
  std::string public_pem;   // PKIX SubjectPublicKeyInfo, "PUBLIC KEY"
  std::string private_pem;  // PKCS#8, "PRIVATE KEY"
};

// A fresh RSA key pair. Throws std::runtime_error when OpenSSL fails.
KeyPair NewRSAKey(int bits);
// A fresh P-256 key pair.
KeyPair NewECKey();

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, as raw signature bytes.
std::string SignSHA256(const std::string& private_pem, std::string_view data);

// The encrypted package form: `iv` (16 bytes) followed by `plain` encrypted with
// AES in OFB mode under `key` (16, 24 or 32 bytes).
std::string EncryptAESOFB(std::span<const uint8_t> key, std::string_view iv, std::string_view plain);

// `n` random bytes.
std::string RandomBytes(size_t n);
// Lower-case hexadecimal text of `bytes`.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace tarn::crypto::testing
