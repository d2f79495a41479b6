// Sealing on Windows: the Data Protection API, bound to the current user.
#include <windows.h>

#include <dpapi.h>

#include <memory>

#include "platform_windows.h"

namespace tamsel::platform {
namespace {

using ProtectCall = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID,
                                  CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);

// CryptUnprotectData takes the description as an out-parameter; nothing asks for it here.
BOOL WINAPI unprotect(DATA_BLOB* in, LPCWSTR, DATA_BLOB* entropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  return CryptUnprotectData(in, nullptr, entropy, reserved, prompt, flags, out);
}

// Runs `operation` on `input`: no description, entropy or prompt, never a dialog; bound to
// the user, not the machine. The output buffer is copied out and freed with LocalFree.
SealResult dpapi(ProtectCall operation, std::string_view input) {
  if (input.empty()) return {"", "vazio"};
  DATA_BLOB in{DWORD(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
  DATA_BLOB out{0, nullptr};
  if (!operation(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return {"", windows::errorText(GetLastError())};
  }
  // Freed on every path, also when the copy cannot be made.
  std::unique_ptr<BYTE, decltype(&LocalFree)> owned(out.pbData, LocalFree);
  return {std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), ""};
}

}  // namespace

SealResult seal(std::string_view plain) {
  return dpapi(CryptProtectData, plain);
}

SealResult unseal(std::string_view sealed) {
  return dpapi(unprotect, sealed);
}

}  // namespace tamsel::platform
