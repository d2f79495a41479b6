// Small office documents made by the tests themselves: Office Open XML files written as
// stored (uncompressed) zip archives, and reading a PDF's page count and text back with
// poppler's pdfinfo and pdftotext.
#pragma once

#include <boost/crc.hpp>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tamsel::test {

namespace office_detail {

inline void put16(std::string& out, std::uint16_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8);
}

inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

}  // namespace office_detail

// Returns a zip archive holding `entries` (name, content) stored without compression.
inline std::string zipStored(const std::vector<std::pair<std::string, std::string>>& entries) {
  using office_detail::put16;
  using office_detail::put32;
  std::string out, central;
  for (const auto& [name, content] : entries) {
    boost::crc_32_type crc;
    crc.process_bytes(content.data(), content.size());
    std::uint32_t offset = std::uint32_t(out.size());
    out += "PK\x03\x04";
    put16(out, 20);    // version needed
    put16(out, 0);     // flags
    put16(out, 0);     // stored
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc.checksum());
    put32(out, std::uint32_t(content.size()));
    put32(out, std::uint32_t(content.size()));
    put16(out, std::uint16_t(name.size()));
    put16(out, 0);
    out += name + content;

    central += "PK\x01\x02";
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc.checksum());
    put32(central, std::uint32_t(content.size()));
    put32(central, std::uint32_t(content.size()));
    put16(central, std::uint16_t(name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  std::uint32_t centralAt = std::uint32_t(out.size());
  out += central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, std::uint16_t(entries.size()));
  put16(out, std::uint16_t(entries.size()));
  put32(out, std::uint32_t(central.size()));
  put32(out, centralAt);
  put16(out, 0);
  return out;
}

// Returns a Word document (.docx) of one page per entry of `pages`, each page one paragraph
// of that text, separated by explicit page breaks.
inline std::string wordDocument(const std::vector<std::string>& pages) {
  std::string body;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
    body += "<w:p><w:r><w:t>" + pages[i] + "</w:t></w:r></w:p>";
  }
  return zipStored({
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
       "</Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"word/document.xml\"/>"
       "</Relationships>"},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<w:body>" +
           body +
           "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>"},
  });
}

// Returns the standard output of `command`, or "" when it cannot run.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Returns the page count that pdfinfo reads from the PDF `bytes`, or -1 when it reads none.
inline int pdfPageCount(const std::string& bytes) {
  TempDir dir;
  writeFile(dir.file("doc.pdf"), bytes);
  std::smatch m;
  std::string info = commandOutput("pdfinfo '" + dir.file("doc.pdf") + "' 2>/dev/null");
  if (!std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)"))) return -1;
  return std::stoi(m[1].str());
}

// Returns the text that pdftotext reads from the PDF `bytes`, pages separated by form feeds.
inline std::string pdfText(const std::string& bytes) {
  TempDir dir;
  writeFile(dir.file("doc.pdf"), bytes);
  return commandOutput("pdftotext '" + dir.file("doc.pdf") + "' - 2>/dev/null");
}

}  // namespace tamsel::test
