/*
 * Makes test key material with OpenSSL. RSA and P-256 keys are generated and written out as PEM.
 * Signatures are made from a PEM private key with SHA-256 and PKCS#1 v1.5 padding. AES-OFB cipher
 * text is laid out as the vector followed by the encrypted bytes. OpenSSL failures are raised as
 * exceptions through Throw, carrying the oldest queued error text.
 */
#include "internal/pkg/crypto/testing/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace tarn::crypto::testing {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Appends the oldest queued OpenSSL error, if there is one, and clears the rest so they cannot
// attach to a later failure.
[[noreturn]] void Throw(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) text += std::string(": ") + ERR_error_string(code, nullptr);
  throw std::runtime_error(text);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data returns the length and points data at the BIO's own buffer, which the
  // returned string copies.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

KeyPair ToPEM(EVP_PKEY* key) {
  Bio pub(BIO_new(BIO_s_mem()));
  Bio priv(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(pub.get(), key) != 1) Throw("write public key");
  // No cipher and no password are given, so the private key is written unencrypted.
  if (PEM_write_bio_PrivateKey(priv.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Throw("write private key");
  }
  return KeyPair{BioText(pub.get()), BioText(priv.get())};
}

}  // namespace

KeyPair NewRSAKey(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) Throw("generate RSA key");
  return ToPEM(key.get());
}

KeyPair NewECKey() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) Throw("generate EC key");
  return ToPEM(key.get());
}

std::string SignSHA256(const std::string& private_pem, std::string_view data) {
  Bio bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Throw("read private key");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to the digest context, so it is not freed separately; it is used here only to set
  // the padding.
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1) Throw("sign init");
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) Throw("sign padding");
  size_t len = 0;
  // A first call with a null buffer reports how long the signature can be.
  if (EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    Throw("sign size");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Throw("sign");
  }
  // The second call may report a shorter length than the first, so the string is cut to it.
  sig.resize(len);
  return sig;
}

std::string EncryptAESOFB(std::span<const uint8_t> key, std::string_view iv, std::string_view plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ofb()
                             : key.size() == 24 ? EVP_aes_192_ofb()
                                                : EVP_aes_256_ofb();
  // The vector must be one full AES block, since it is used as is and copied to the front of the
  // output.
  if (iv.size() != 16) throw std::invalid_argument("iv must have 16 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    Throw("encrypt init");
  }
  // The output starts with the vector and is then grown by plain.size() bytes, which the loop
  // fills in place.
  std::string out(iv);
  out.resize(iv.size() + plain.size());
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + iv.size());
  const auto* src = reinterpret_cast<const unsigned char*>(plain.data());
  // EVP lengths are int: go in slices so multi-gigabyte inputs work too.
  size_t done = 0;
  while (done < plain.size()) {
    // Each slice is at most 2^30 bytes, which fits in an int; for example 3 GiB of plain text is
    // done in three slices.
    int n = static_cast<int>(std::min<size_t>(plain.size() - done, 1 << 30));
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &out_len, src + done, n) != 1) Throw("encrypt");
    // OFB emits as many bytes as it takes in, so out_len advances the input and output positions
    // alike.
    done += static_cast<size_t>(out_len);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes is skipped for zero, so RandomBytes(0) returns an empty string without calling
  // OpenSSL.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    Throw("random bytes");
  }
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High nibble first: the byte 0xa5 becomes "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace tarn::crypto::testing
