// The crypto interface's file digest, over whichever implementation is built.
#include <filesystem>
#include <fstream>
#include <vector>

#include "crypto.h"

namespace tamsel::crypto {

// Reads the file in 64 KiB chunks through Sha256Stream and returns the raw digest, or nullopt with
// `error` naming the step that failed.
std::optional<std::string> sha256File(const std::string& path, std::string* error) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) {
    *error = "open " + path;
    return std::nullopt;
  }
  Sha256Stream digest;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    digest.update(std::string_view(buf.data(), std::size_t(in.gcount())));
  }
  // Only a stop at end of file counts as a complete read.
  if (in.bad() || !in.eof()) {
    *error = "read " + path;
    return std::nullopt;
  }
  return digest.finish();
}

}  // namespace tamsel::crypto
