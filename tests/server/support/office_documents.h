// Office documents for the service's conversion tests, written by the corpus script at test
// time, and what a PDF holds as poppler's tools read it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamsel::test {

// Writes the office corpus into `dir` (see tests/convert/make_office_corpus.py).
inline void writeOfficeCorpus(const std::string& dir) {
  std::string command =
      std::string(TAMSEL_PYTHON3) + " '" + TAMSEL_CORPUS_SCRIPT + "' '" + dir + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Returns what `command` prints.
inline std::string commandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    pclose(pipe);
  }
  return text;
}

// Returns the text of the PDF `bytes` (written to `scratch`), as pdftotext reads it.
inline std::string pdfTextOf(const std::string& bytes, const std::string& scratch) {
  writeFile(scratch, bytes);
  return commandOutput("pdftotext -enc UTF-8 '" + scratch + "' - 2>/dev/null");
}

// Returns the page count of the PDF `bytes` (written to `scratch`) as pdfinfo reads it; -1
// when it reads none.
inline int pdfPagesOf(const std::string& bytes, const std::string& scratch) {
  writeFile(scratch, bytes);
  std::string info = commandOutput("pdfinfo '" + scratch + "' 2>/dev/null");
  std::size_t at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

}  // namespace tamsel::test
