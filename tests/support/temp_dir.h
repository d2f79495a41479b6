// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace tamsel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns path() joined with `name`.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Returns the whole content of `path`, or "" when it cannot be read.
std::string readFile(const std::string& path);

// Writes `content` to `path`, replacing it. Aborts the test on failure.
void writeFile(const std::string& path, const std::string& content);

}  // namespace tamsel::test
