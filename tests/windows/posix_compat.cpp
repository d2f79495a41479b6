/*
 * Emulates fopencookie for reading: a detached thread pulls data through io.read and writes it
 * into an anonymous pipe whose read end is returned as the stream.
 */
#include "posix_compat.h"

#include <fcntl.h>
#include <io.h>

#include <thread>

std::FILE* fopencookie(void* cookie, const char* mode, cookie_io_functions_t io) {
  if (!mode || mode[0] != 'r' || !io.read) return nullptr;
  int fds[2];
  if (_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0) return nullptr;
  std::FILE* stream = _fdopen(fds[0], "rb");
  if (!stream) {
    _close(fds[0]);
    _close(fds[1]);
    return nullptr;
  }
  std::thread([cookie, io, out = fds[1]] {
    char buf[16384];
    for (;;) {
      ssize_t n = io.read(cookie, buf, sizeof buf);
      // End, error or a short write stops the pump; closing the write end then shows end of file
      // to the reader.
      if (n <= 0 || _write(out, buf, unsigned(n)) != n) break;
    }
    _close(out);
    if (io.close) io.close(cookie);
  }).detach();
  return stream;
}
