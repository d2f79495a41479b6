// Sealing on Linux: AES-256-GCM under a key bound to the user and the machine.
//
// The key is HMAC-SHA-256 over the machine id, keyed with 32 random bytes kept in a file
// readable only by the user, in the user's configuration folder (outside the kiosk's data
// folder). A copied state.json or data folder is useless without both.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto.h"
#include "platform.h"

namespace tamsel::platform {
namespace {

constexpr char kMagic[] = "TSL1";  // format tag, also authenticated
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kKeyBytes = 32;

std::string configDir() {
  std::string base = getEnv("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = getEnv("HOME");
    base = home.empty() ? "." : home + "/.config";
  }
  return base + "/tamsel";
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string machineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = readSmallFile(path);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return id;
  }
  return "";
}

// Returns the user's key file bytes, creating the file when `create` and it is missing;
// "" when there is no usable key.
std::string userKey(bool create) {
  std::string dir = configDir();
  std::string path = dir + "/seal.key";
  std::string existing = readSmallFile(path);
  if (existing.size() == kKeyBytes) return existing;
  if (!create || !existing.empty()) return "";  // never overwrite a damaged key
  if (!createPrivateDirs(dir).empty()) return "";
  std::string fresh = crypto::randomBytes(kKeyBytes);
  std::FILE* f = createNewPrivateFile(path);
  if (!f) return "";
  bool ok = std::fwrite(fresh.data(), 1, fresh.size(), f) == fresh.size();
  ok = (std::fclose(f) == 0) && ok;
  return ok ? fresh : "";
}

std::string sealingKey(const std::string& userKeyBytes) {
  return crypto::hmacSha256(userKeyBytes,
                            "tamsel seal|" + machineId() + "|" + std::to_string(::getuid()));
}

}  // namespace

SealResult seal(std::string_view plain) {
  if (plain.empty()) return {"", "vazio"};
  std::string key = userKey(true);
  if (key.empty()) return {"", "chave de proteção indisponível em " + configDir()};
  std::string nonce = crypto::randomBytes(kNonceBytes);
  return {std::string(kMagic) + nonce + crypto::aesGcmSeal(sealingKey(key), nonce, kMagic, plain),
          ""};
}

SealResult unseal(std::string_view sealed) {
  if (sealed.empty()) return {"", "vazio"};
  std::size_t magic = sizeof kMagic - 1;
  if (sealed.size() < magic + kNonceBytes || sealed.substr(0, magic) != kMagic) {
    return {"", "formato desconhecido"};
  }
  std::string key = userKey(false);
  if (key.empty()) return {"", "chave de proteção indisponível"};
  std::string_view nonce = sealed.substr(magic, kNonceBytes);
  auto plain =
      crypto::aesGcmOpen(sealingKey(key), nonce, kMagic, sealed.substr(magic + kNonceBytes));
  if (!plain) return {"", "dados protegidos de outro usuário ou danificados"};
  return {*plain, ""};
}

}  // namespace tamsel::platform
