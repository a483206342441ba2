// Package cryptography: signature verification over a stream, PEM/PKIX public
// keys, and AES-OFB decryption of encrypted packages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::crypto {

namespace errs = orvane::errs;

// A parsed public key; cheap to copy, immutable.
class PublicKey {
 public:
  struct Impl;
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  bool IsRSA() const;
  // The key's size in bits (the modulus length for RSA).
  int Bits() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

struct PEMBlock {
  std::string type;  // the label of the BEGIN line
  std::vector<uint8_t> bytes;
};

// The first PEM block in `text`, or nothing when there is none.
std::optional<PEMBlock> DecodePEM(std::string_view text);

// Parses a DER-encoded PKIX (SubjectPublicKeyInfo) public key.
[[nodiscard]] errs::Result<PublicKey> ParsePKIXPublicKey(std::span<const uint8_t> der);

// The fixed error for a signature that does not match.
const errs::Error& VerificationError();

// Reads `src` to its end and checks `signature` over it as RSASSA-PKCS1-v1_5 with
// SHA-256. Fails with "expected RSA public key" for other keys, with the read
// error, or with VerificationError().
[[nodiscard]] errs::Status Verify(orvane::sys::Reader& src, std::span<const uint8_t> signature,
                                  const PublicKey& key);

// Reads a 16-byte initialisation vector from `src`, then decrypts the rest with
// AES in OFB mode under `key` (16, 24 or 32 bytes) and writes the plain bytes to
// `dst` as they come. A source shorter than the vector fails with EndOfData().
[[nodiscard]] errs::Status Decrypt(orvane::sys::Reader& src, orvane::sys::Writer& dst,
                                   std::span<const uint8_t> key);

}  // namespace tarn::crypto
