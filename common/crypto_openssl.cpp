// OpenSSL implementation of the crypto interface.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crypto.h"
#include "ecdsa_der.h"

namespace tamsel::crypto {

// A count of zero returns an empty string without calling RAND_bytes. The count is passed to
// OpenSSL as an int.
std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without randomness no key, token or secret would be safe; refusing to go on is the only
    // sound answer.
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// This is the length of the GCM authentication tag that aesGcmSeal appends and aesGcmOpen strips.
constexpr std::size_t kTagBytes = 16;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// This is a one-shot digest. The buffer is sized for any digest, and len trims the result to the
// 32 SHA-256 bytes.
std::string sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Owns the digest context, which is freed with EVP_MD_CTX_free when the stream is destroyed.
struct Sha256Stream::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    std::fputs("SHA-256 failed\n", stderr);  // only with a broken library
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view data) {
  // Empty views are skipped, so a view with a null data pointer never reaches OpenSSL.
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

// This finalises the context without initialising it again, so each stream yields one digest.
// sha256File calls it once, after its last update.
std::string Sha256Stream::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The key, signature and digest forms are checked by the shared parsers first. The signature is
// still handed to OpenSSL in its DER form. Any failure, a wrong signature included, gives false.
bool verifyP256Sha256(std::string_view publicKey, std::string_view digest,
                      std::string_view signature) {
  // The same strict forms as every implementation, before OpenSSL reads them.
  if (digest.size() != 32 || !p256PointOf(publicKey) || !rawP256Signature(signature)) {
    return false;
  }
  const unsigned char* in = bytes(publicKey);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &in, long(publicKey.size())), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  // Each step must return 1, and && stops at the first step that does not. Both unique_ptrs free
  // their objects on every path.
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), bytes(signature), signature.size(), bytes(digest),
                         digest.size()) == 1;
}

// Returns the 32-byte HMAC-SHA-256 tag of `message` under `key`.
std::string hmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), bytes(message), message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t length) {
  // Derives exactly `length` bytes. The sizes and the length are passed to OpenSSL as int.
  std::string out(length, '\0');
  int ok = PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), bytes(salt), int(salt.size()),
                             iterations, EVP_sha256(), int(length),
                             reinterpret_cast<unsigned char*>(out.data()));
  if (ok != 1) {
    std::fputs("PBKDF2 failed\n", stderr);  // only with a broken library or bad arguments
    std::abort();
  }
  return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Different lengths return at once, so only the content comparison takes constant time. Equal
  // empty views skip CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                       std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The output is the ciphertext followed by the 16-byte tag. For example, 5 plaintext bytes give
  // 21 bytes, with the tag at offset 5.
  std::string out(plain.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The cipher is chosen first, then the nonce length is set, and only then are the key and nonce
  // loaded, so the nonce is read at its set length. The AAD goes in with a null output buffer. The
  // final step writes no bytes for GCM, and the tag is read after it.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) &&
            EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plain), int(plain.size())) &&
            EVP_EncryptFinal_ex(ctx.get(), o + len, &len) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), o + plain.size());
  if (!ok) {
    std::fputs("AES-GCM encryption failed\n", stderr);  // only with a broken library
    std::abort();
  }
  return out;
}

std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                                      std::string_view aad, std::string_view sealed) {
  // Input shorter than a tag, or a key that is not the 32 bytes AES-256 needs, is refused before
  // OpenSSL is called.
  if (sealed.size() < kTagBytes || key.size() != 32) return std::nullopt;
  std::size_t n = sealed.size() - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The tag is copied because the SET_TAG control takes a non-const pointer.
  std::string tag(sealed.substr(n));
  int len = 0;
  // The tag must be set before the final step. That step succeeds only when the computed tag
  // matches, so a changed ciphertext, nonce or AAD yields nullopt and the decrypted bytes are
  // dropped.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) &&
            EVP_DecryptUpdate(ctx.get(), o, &len, bytes(sealed), int(n)) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) &&
            EVP_DecryptFinal_ex(ctx.get(), o + len, &len) > 0;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tamsel::crypto
