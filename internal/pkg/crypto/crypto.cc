/*
 * Wraps OpenSSL for package checks. DER public keys are held in a shared Impl that owns the
 * EVP_PKEY. Verify streams the source through SHA-256 and then checks an RSA PKCS#1 v1.5 signature
 * over that digest. Decrypt reads a 16-byte vector, then streams AES-OFB plain text to a writer in
 * kChunk pieces. OpenSSL failure paths drain the thread's error queue through TakeOpenSSLError or
 * ERR_clear_error. Contexts are held by unique_ptr aliases built on Deleter, so early returns free
 * them.
 */
#include "internal/pkg/crypto/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace tarn::crypto {

// Owns the EVP_PKEY it is given and frees it when destroyed; copying is deleted, so a key is
// shared only through PublicKey's shared_ptr.
struct PublicKey::Impl {
  explicit Impl(EVP_PKEY* k) : pkey(k) {}
  ~Impl() { EVP_PKEY_free(pkey); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_PKEY* pkey;
};

namespace {

// Large enough that per-call overhead vanishes next to hashing and decrypting.
constexpr size_t kChunk = 256 * 1024;

// Turns an OpenSSL free function into a unique_ptr deleter, so each context type gets an owner
// that releases it on every return path.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using MDCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The text of the oldest queued OpenSSL error, clearing the thread's queue so that
// it never leaks into an unrelated later call.
std::string TakeOpenSSLError() {
  // ERR_get_error pops the oldest entry, and the clear drops any later ones, so only the first
  // cause is reported.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  // When OpenSSL has no reason text for the code, the numeric code is shown in hexadecimal with a
  // 0x prefix.
  return reason != nullptr ? reason : fmt::format("error {:#x}", code);
}

// Fills `buf` unless the source ends first; returns the number of bytes read.
errs::Result<size_t> ReadFull(orvane::sys::Reader& src, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = src.Read(buf + got, len - got);
    if (!n) return errs::Fail(n.error());
    // A zero-byte read is the end of the source; the caller compares the returned count with len
    // to spot a short source.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Chooses the OFB cipher from the key length in bytes; any other length gives nullptr, which
// Decrypt reports as an invalid key size.
const EVP_CIPHER* AESOFB(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_ofb();
    case 24: return EVP_aes_192_ofb();
    case 32: return EVP_aes_256_ofb();
    default: return nullptr;
  }
}

}  // namespace

bool PublicKey::IsRSA() const { return EVP_PKEY_get_base_id(impl_->pkey) == EVP_PKEY_RSA; }
int PublicKey::Bits() const { return EVP_PKEY_get_bits(impl_->pkey); }

std::optional<PEMBlock> DecodePEM(std::string_view text) {
  // A read-only memory BIO over the caller's text; it is freed before return, so the view only
  // needs to stay valid for this call.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // PEM_read_bio queues an error when no block is found; clearing it keeps that entry out of later
  // messages, since absence is reported by nullopt alone.
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  // The decoded bytes are copied into the block before the OpenSSL allocations are released below.
  PEMBlock block{name, std::vector<uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

errs::Result<PublicKey> ParsePKIXPublicKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return errs::Fail("parse public key: " + TakeOpenSSLError());
  // Wrapping the key before the trailing-data check means the shared Impl frees the EVP_PKEY when
  // that check fails.
  auto impl = std::make_shared<const PublicKey::Impl>(pkey);
  // d2i_PUBKEY advances p past what it consumed; anything left over, even one zero byte, rejects
  // the input.
  if (p != der.data() + der.size()) return errs::Fail("parse public key: trailing data after the key");
  return PublicKey(std::move(impl));
}

const errs::Error& VerificationError() {
  // A function-local static gives one Error object for the process, so callers can compare a
  // failure against the same instance every time.
  static const errs::Error e = errs::Error::New("rsa verification error");
  return e;
}

errs::Status Verify(orvane::sys::Reader& src, std::span<const uint8_t> signature,
                    const PublicKey& key) {
  // Checked before any read, so a non-RSA key leaves the source unread.
  if (!key.IsRSA()) return errs::Fail("expected RSA public key");

  MDCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return errs::Fail("sha256: " + TakeOpenSSLError());
  }
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return errs::Fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &digest_len);

  // Verification works on the finished digest: the context is given PKCS#1 padding and SHA-256 as
  // the digest type, and EVP_PKEY_verify checks the signature against those digest_len bytes.
  PKeyCtx pctx(EVP_PKEY_CTX_new(key.impl().pkey, nullptr));
  if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) != 1) {
    return errs::Fail("rsa verify: " + TakeOpenSSLError());
  }
  // Any result other than 1 maps to the fixed VerificationError, whether the signature mismatches,
  // is cut short or is oversized. The queue is cleared so that cause does not show up later.
  int ok = EVP_PKEY_verify(pctx.get(), signature.data(), signature.size(), digest, digest_len);
  ERR_clear_error();
  if (ok != 1) return errs::Fail(VerificationError());
  return {};
}

errs::Status Decrypt(orvane::sys::Reader& src, orvane::sys::Writer& dst,
                     std::span<const uint8_t> key) {
  unsigned char iv[16];
  // The vector comes first in the stream; ReadFull keeps reading across short reads, so a source
  // that hands out a few bytes at a time still yields all 16.
  auto got = ReadFull(src, reinterpret_cast<char*>(iv), sizeof iv);
  if (!got) return errs::Fail(got.error());
  // The vector is read before the key size is checked, so a source shorter than 16 bytes fails
  // with EndOfData even under a key of the wrong size.
  if (*got < sizeof iv) return errs::Fail(errs::Error::Wrap(errs::EndOfData(), "read initialization vector"));

  const EVP_CIPHER* cipher = AESOFB(key.size());
  if (cipher == nullptr) return errs::Fail(fmt::format("invalid AES key size {}", key.size()));
  CipherCtx cctx(EVP_CIPHER_CTX_new());
  if (!cctx || EVP_DecryptInit_ex(cctx.get(), cipher, nullptr, key.data(), iv) != 1) {
    return errs::Fail("aes: " + TakeOpenSSLError());
  }

  // OFB is a stream mode: plain text is exactly as long as cipher text, so one
  // buffer decrypted in place is enough.
  std::vector<unsigned char> buf(kChunk);
  for (;;) {
    auto n = src.Read(reinterpret_cast<char*>(buf.data()), buf.size());
    if (!n) return errs::Fail(n.error());
    // The end of the source ends decryption successfully; a source of exactly 16 bytes writes
    // nothing.
    if (*n == 0) return {};
    int out_len = 0;
    // Each read asks for at most kChunk bytes, which fits the int length that EVP takes.
    if (EVP_DecryptUpdate(cctx.get(), buf.data(), &out_len, buf.data(), static_cast<int>(*n)) != 1) {
      return errs::Fail("aes: " + TakeOpenSSLError());
    }
    auto w = dst.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(out_len)));
    // A failed write is returned unchanged, and the rest of the input is left unread.
    if (!w) return w;
  }
}

}  // namespace tarn::crypto
