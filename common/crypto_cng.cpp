// Windows implementation of the crypto interface: CNG (bcrypt.dll).
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "ecdsa_der.h"

namespace tamsel::crypto {
namespace {

// The GCM tag length: aesGcmSeal appends the tag and aesGcmOpen splits it off.
constexpr std::size_t kTagBytes = 16;
constexpr ULONG kSha256Bytes = 32;

bool succeeded(NTSTATUS status) {
  // Follows the NTSTATUS convention that any non-negative status is a success.
  return status >= 0;
}

// A broken CNG leaves no safe way on: no key, token or secret could be trusted.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

// CNG takes non-const byte pointers even for inputs; an empty view still gets a valid one.
PUCHAR bytes(std::string_view s) {
  static unsigned char none = 0;
  // A static zero byte stands in for empty views, since data() of an empty view may be null.
  return s.empty() ? &none : reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

PUCHAR bytes(std::string& s) {
  return reinterpret_cast<PUCHAR>(s.data());
}

BCRYPT_ALG_HANDLE openProvider(LPCWSTR algorithm, ULONG flags, const char* what) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  // A provider that cannot be opened aborts the process, so callers always get a usable handle.
  if (!succeeded(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags))) fail(what);
  return handle;
}

// Providers are opened once and shared: CNG allows concurrent use of an algorithm handle.
BCRYPT_ALG_HANDLE sha256Provider() {
  // A function-local static is opened once, even when first calls are concurrent.
  static BCRYPT_ALG_HANDLE handle = openProvider(BCRYPT_SHA256_ALGORITHM, 0, "SHA-256");
  return handle;
}

BCRYPT_ALG_HANDLE hmacSha256Provider() {
  static BCRYPT_ALG_HANDLE handle =
      openProvider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, "HMAC-SHA-256");
  return handle;
}

BCRYPT_ALG_HANDLE aesGcmProvider() {
  // The GCM chaining mode is set once on the shared handle inside the initializer; sizeof the wide
  // literal counts its terminating NUL.
  static BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = openProvider(BCRYPT_AES_ALGORITHM, 0, "AES");
    auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM));
    if (!succeeded(
            BCryptSetProperty(h, BCRYPT_CHAINING_MODE, mode, sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
      fail("AES-GCM mode");
    }
    return h;
  }();
  return handle;
}

// An AES key object, destroyed on every path.
class AesKey {
 public:
  explicit AesKey(std::string_view key) {
    // ok_ stays false when CNG rejects the key bytes, and then the destructor does nothing.
    ok_ = succeeded(BCryptGenerateSymmetricKey(aesGcmProvider(), &key_, nullptr, 0, bytes(key),
                                               ULONG(key.size()), 0));
  }
  ~AesKey() {
    if (ok_) BCryptDestroyKey(key_);
  }
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;

  bool ok() const { return ok_; }
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
  bool ok_ = false;
};

// tag points either into aesGcmSeal's output, where CNG writes the tag, or into aesGcmOpen's copy,
// which holds the expected one.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::string_view nonce, std::string_view aad,
                                              PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytes(nonce);
  info.cbNonce = ULONG(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : bytes(aad);
  info.cbAuthData = ULONG(aad.size());
  info.pbTag = tag;
  info.cbTag = ULONG(kTagBytes);
  return info;
}

}  // namespace

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // An n of 0 returns an empty string without calling CNG.
  if (n > 0 &&
      !succeeded(BCryptGenRandom(nullptr, bytes(out), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    fail("secure random source");
  }
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(kSha256Bytes, '\0');
  if (!succeeded(BCryptHash(sha256Provider(), nullptr, 0, bytes(data), ULONG(data.size()),
                            bytes(out), kSha256Bytes))) {
    fail("SHA-256");
  }
  return out;
}

struct Sha256Stream::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  // Each stream owns its own hash object over the shared provider, and the destructor frees it.
  if (!succeeded(BCryptCreateHash(sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    fail("SHA-256");
  }
}

Sha256Stream::~Sha256Stream() {
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
}

void Sha256Stream::update(std::string_view data) {
  // Empty input is skipped; it adds nothing to the digest.
  if (data.empty()) return;
  if (!succeeded(BCryptHashData(impl_->hash, bytes(data), ULONG(data.size()), 0))) fail("SHA-256");
}

std::string Sha256Stream::finish() {
  std::string out(kSha256Bytes, '\0');
  if (!succeeded(BCryptFinishHash(impl_->hash, bytes(out), kSha256Bytes, 0))) fail("SHA-256");
  return out;
}

bool verifyP256Sha256(std::string_view publicKey, std::string_view digest,
                      std::string_view signature) {
  std::optional<std::string> point = p256PointOf(publicKey);
  std::optional<std::string> raw = rawP256Signature(signature);
  // Both parts are parsed first; a bad key, a bad signature or a digest that is not 32 bytes
  // returns false without touching CNG.
  if (digest.size() != kSha256Bytes || !point || !raw) return false;
  // Opened on the first call that gets this far; a failure aborts like the other providers.
  static BCRYPT_ALG_HANDLE provider = openProvider(BCRYPT_ECDSA_P256_ALGORITHM, 0, "ECDSA P-256");
  // The key blob: its header, then X and Y.
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB), '\0');
  // The magic marks a P-256 public key, and 32 is the byte length of each coordinate.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof(header));
  blob += *point;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!succeeded(BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, bytes(blob),
                                     ULONG(blob.size()), 0))) {
    // A key that CNG cannot import gives false, not an abort.
    return false;
  }
  NTSTATUS status = BCryptVerifySignature(key, nullptr, bytes(digest), ULONG(digest.size()),
                                          bytes(*raw), ULONG(raw->size()), 0);
  // Destroyed before returning, whether the signature matched or not.
  BCryptDestroyKey(key);
  return succeeded(status);
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  std::string out(kSha256Bytes, '\0');
  if (!succeeded(BCryptHash(hmacSha256Provider(), bytes(key), ULONG(key.size()), bytes(message),
                            ULONG(message.size()), bytes(out), kSha256Bytes))) {
    fail("HMAC-SHA-256");
  }
  return out;
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t length) {
  std::string out(length, '\0');
  // A zero length returns the empty string without calling CNG.
  if (length == 0) return out;
  if (!succeeded(BCryptDeriveKeyPBKDF2(hmacSha256Provider(), bytes(password),
                                       ULONG(password.size()), bytes(salt), ULONG(salt.size()),
                                       ULONGLONG(iterations), bytes(out), ULONG(length), 0))) {
    fail("PBKDF2");  // only with a broken library or bad arguments
  }
  return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference; OR-ing every byte
  // makes the time depend only on the length, which has already returned early when unequal.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                       std::string_view plain) {
  AesKey k(key);
  // The ciphertext fills the first plain.size() bytes, and CNG writes the 16-byte tag right after
  // them through info.pbTag.
  std::string out(plain.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<PUCHAR>(out.data());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, aad, o + plain.size());
  ULONG written = 0;
  if (!k.ok() || !succeeded(BCryptEncrypt(k.get(), bytes(plain), ULONG(plain.size()), &info,
                                          nullptr, 0, o, ULONG(plain.size()), &written, 0))) {
    fail("AES-GCM encryption");  // only with a broken library
  }
  return out;
}

std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                                      std::string_view aad, std::string_view sealed) {
  // Input shorter than a tag, or a key that is not 32 bytes, is refused before any key object is
  // made.
  if (sealed.size() < kTagBytes || key.size() != 32) return std::nullopt;
  std::size_t n = sealed.size() - kTagBytes;
  AesKey k(key);
  if (!k.ok()) return std::nullopt;
  // The tag is copied into its own string so CNG gets a writable pointer to it.
  std::string tag(sealed.substr(n));
  std::string out(n, '\0');
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, aad, bytes(tag));
  ULONG written = 0;
  if (!succeeded(BCryptDecrypt(k.get(), bytes(sealed.substr(0, n)), ULONG(n), &info, nullptr, 0,
                               reinterpret_cast<PUCHAR>(out.data()), ULONG(n), &written, 0))) {
    // A wrong key, nonce, aad or tag fails here, and the partial plaintext in out is dropped.
    return std::nullopt;
  }
  return out;
}

}  // namespace tamsel::crypto
