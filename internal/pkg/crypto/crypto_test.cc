/*
 * Tests the crypto functions against keys, signatures and cipher text made at run time by the
 * testing helpers. Covered are PEM decoding and PKIX parsing, and signature verification over a
 * whole stream, where each rejection must surface as VerificationError. Also covered is AES-OFB
 * decryption for each key size, sources shorter than the vector, a key of the wrong size and a
 * failing writer.
 */
#include "internal/pkg/crypto/crypto.h"

#include <gtest/gtest.h>

#include "internal/pkg/crypto/testing/keys.h"
#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/sys/streams_testing.h"

namespace tarn::crypto {
namespace {

namespace t = tarn::crypto::testing;
using orvane::sys::testing::StringReader;
using orvane::sys::testing::StringWriter;
using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Decodes and parses a public-key PEM, recording a test failure when either step fails.
PublicKey MustParse(const std::string& pem) {
  auto block = DecodePEM(pem);
  EXPECT_TRUE(block.has_value());
  auto key = ParsePKIXPublicKey(block->bytes);
  EXPECT_TRUE(key) << key.error().Text();
  return *key;
}

// One 2048-bit RSA pair, generated on first use and shared by all tests in the process.
const t::KeyPair& RSAKey() {
  static const t::KeyPair k = t::NewRSAKey(2048);
  return k;
}

TEST(PEM, FindsTheFirstBlockAfterAnyPreamble) {
  // Text before the first BEGIN line is skipped, and the EC block after the RSA key is ignored.
  auto block = DecodePEM("comment line\n" + RSAKey().public_pem + t::NewECKey().public_pem);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "PUBLIC KEY");
  auto key = ParsePKIXPublicKey(block->bytes);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(key->IsRSA());
  EXPECT_EQ(key->Bits(), 2048);
}

TEST(PEM, NoBlockAndBadContent) {
  EXPECT_FALSE(DecodePEM("").has_value());
  EXPECT_FALSE(DecodePEM("no pem here").has_value());
  // Five bytes that d2i_PUBKEY does not accept as a key.
  auto garbage = ParsePKIXPublicKey(Bytes("\x30\x03\x02\x01\x05"));
  EXPECT_FALSE(garbage);
  auto block = DecodePEM(RSAKey().public_pem);
  std::vector<uint8_t> trailing = block->bytes;
  // A valid key followed by one zero byte must still fail, through the trailing-data check.
  trailing.push_back(0);
  EXPECT_FALSE(ParsePKIXPublicKey(trailing));
}

TEST(Verify, AcceptsTheSignatureOfTheWholeStream) {
  // 1 MiB plus four bytes is more than one kChunk, so hashing spans several reads and the tail
  // must be included.
  std::string data(1 << 20, 'p');
  data += "tail";
  std::string sig = t::SignSHA256(RSAKey().private_pem, data);
  StringReader src(data, 1000);
  auto s = Verify(src, Bytes(sig), MustParse(RSAKey().public_pem));
  EXPECT_TRUE(s) << s.error().Text();
  // Verify must read the source to its very end.
  EXPECT_EQ(src.consumed(), data.size());
}

TEST(Verify, RejectsWhatTheSignatureDoesNotCover) {
  const std::string data = "package bytes as served";
  const std::string sig = t::SignSHA256(RSAKey().private_pem, data);
  std::string flipped = sig;
  flipped[10] ^= 1;
  // The signature followed by zero bytes up to a total of 1 MiB.
  std::string oversized = sig + std::string((1 << 20) - sig.size(), '\0');
  struct Case {
    std::string label, data, sig;
  };
  // Each case changes the data, the signature or the signing key, and every one must end in
  // VerificationError rather than some other error.
  for (const Case& c : std::initializer_list<Case>{
           {"other data", data + "!", sig},
           {"shortened data", data.substr(1), sig},
           {"flipped bit", data, flipped},
           {"cut signature", data, sig.substr(0, sig.size() - 1)},
           {"empty signature", data, ""},
           {"signature padded to 1 MiB", data, oversized},
           {"other key", data, t::SignSHA256(t::NewRSAKey(2048).private_pem, data)},
       }) {
    StringReader src(c.data);
    auto s = Verify(src, Bytes(c.sig), MustParse(RSAKey().public_pem));
    ASSERT_FALSE(s) << c.label;
    EXPECT_THAT(s, HasError(IsError(VerificationError()))) << c.label;
  }
}

TEST(Verify, RequiresAnRSAKey) {
  StringReader src("x");
  // The EC key parses like any PKIX key; the RSA check then rejects it before the signature is
  // looked at.
  auto s = Verify(src, Bytes("sig"), MustParse(t::NewECKey().public_pem));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "expected RSA public key");
}

TEST(Verify, ReturnsTheReadError) {
  auto failure = errs::Error::New("connection reset");
  // A reader built to fail with `failure`; Verify must hand back that very error.
  StringReader src("some bytes", SIZE_MAX, failure);
  auto s = Verify(src, Bytes("sig"), MustParse(RSAKey().public_pem));
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsError(failure)));
}

TEST(Decrypt, RoundTripsEveryKeySize) {
  // 300000 bytes is more than one 256 KiB decryption buffer.
  std::string plain = t::RandomBytes(300000);
  for (size_t key_len : {16u, 24u, 32u}) {
    auto key = Bytes(t::RandomBytes(key_len));
    std::string enc = t::EncryptAESOFB(key, t::RandomBytes(16), plain);
    // The encrypted form is the 16-byte vector followed by cipher text exactly as long as the
    // plain text.
    ASSERT_EQ(enc.size(), plain.size() + 16);
    StringReader src(enc, 4099);
    StringWriter dst;
    auto s = Decrypt(src, dst, key);
    ASSERT_TRUE(s) << key_len << ": " << s.error().Text();
    EXPECT_EQ(dst.out, plain) << key_len;
  }
}

TEST(Decrypt, VectorOnlyGivesNothing) {
  auto key = Bytes(t::RandomBytes(32));
  // Exactly the 16 vector bytes: decryption succeeds and writes nothing.
  StringReader src(t::RandomBytes(16));
  StringWriter dst;
  ASSERT_TRUE(Decrypt(src, dst, key));
  EXPECT_EQ(dst.out, "");
}

TEST(Decrypt, SourceShorterThanTheVector) {
  auto key = Bytes(t::RandomBytes(32));
  // Every length below 16, zero included, must fail with EndOfData.
  for (size_t n : {0u, 1u, 10u, 15u}) {
    StringReader src(std::string(n, 'i'), 3);
    StringWriter dst;
    auto s = Decrypt(src, dst, key);
    ASSERT_FALSE(s) << n;
    EXPECT_THAT(s, HasError(IsError(errs::EndOfData()))) << n;
  }
}

TEST(Decrypt, RejectsAKeyOfAWrongSize) {
  // 40 bytes, so reading the vector succeeds and the 20-byte key reaches the size check.
  StringReader src(t::RandomBytes(40));
  StringWriter dst;
  auto s = Decrypt(src, dst, Bytes(t::RandomBytes(20)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid AES key size 20");
}

TEST(Decrypt, ReturnsTheWriteError) {
  // A writer that rejects every write; its error text must come back unchanged.
  struct FailingWriter : orvane::sys::Writer {
    errs::Status Write(std::string_view) override { return errs::Fail("pipe closed"); }
  } dst;
  StringReader src(t::RandomBytes(100));
  auto s = Decrypt(src, dst, Bytes(t::RandomBytes(16)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "pipe closed");
}

}  // namespace
}  // namespace tarn::crypto
