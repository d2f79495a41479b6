// A small console program the Windows tests start as a child:
//   child_helper exit N      ends with status N
//   child_helper sleep       waits a minute (to be killed)
//   child_helper env NAME    writes the value of NAME (UTF-8) to standard output
//   child_helper args ...    writes each argument it received (UTF-8) on a line of its own
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

void write(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 100;
  std::wstring what = argv[1];
  if (what == L"exit" && argc == 3) return _wtoi(argv[2]);
  if (what == L"sleep") {
    Sleep(60000);
    return 0;
  }
  if (what == L"env" && argc == 3) {
    wchar_t value[4096];
    DWORD n = GetEnvironmentVariableW(argv[2], value, 4096);
    if (n == 0 || n >= 4096) return 101;
    write(utf8(value));
    return 0;
  }
  if (what == L"args") {
    for (int i = 2; i < argc; ++i) write(utf8(argv[i]) + "\n");
    return 0;
  }
  return 102;
}
