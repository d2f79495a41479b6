// The few glibc and POSIX calls the shared test sources use, for the Windows build, whose C
// runtime lacks them. Force-included into every test source of that build.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

// Sets `name` to `value` (kept when it is set and `overwrite` is 0). Returns 0 or -1.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// Removes `name` from the environment. Returns 0 or -1.
inline int unsetenv(const char* name) {
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

using cookie_read_function_t = ssize_t(void* cookie, char* buf, size_t size);
using cookie_write_function_t = ssize_t(void* cookie, const char* buf, size_t size);
using cookie_seek_function_t = int(void* cookie, off64_t* offset, int whence);
using cookie_close_function_t = int(void* cookie);

// glibc's custom stream functions.
struct cookie_io_functions_t {
  cookie_read_function_t* read;
  cookie_write_function_t* write;
  cookie_seek_function_t* seek;
  cookie_close_function_t* close;
};

// Returns a read-only stream ("r" modes only) fed by `io.read` on a thread of its own through
// a pipe: reads block while `io.read` does. The stream cannot seek. `io.close` runs once the
// data ends or the reader closes the stream. Returns nullptr on failure.
std::FILE* fopencookie(void* cookie, const char* mode, cookie_io_functions_t io);
