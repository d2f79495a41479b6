// Sending files to the kiosk the way the kiosk screen and the phone page do.
#pragma once

#include <string>

#include "support/test_http.h"

namespace tamsel::test {

// Percent-encodes `text` as a URI component.
inline std::string encodeComponent(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// POSTs `bytes` as the raw body to `url` with the query name=`name` and `contentType`
// ("" sends none); `key` non-empty adds the kiosk key header.
inline HttpResult postFile(const std::string& url, const std::string& name,
                           const std::string& contentType, const std::string& bytes,
                           const std::string& key = "") {
  HttpCall call;
  call.method = "POST";
  call.url = url + "?name=" + encodeComponent(name);
  if (!key.empty()) call.headers.emplace_back("X-Kiosk-Key", key);
  call.headers.emplace_back("Content-Type", contentType);
  call.body = bytes;
  return fetch(call);
}

inline const std::string kTinyPdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
inline const std::string kTinyJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + "rest";
inline const std::string kTinyPng = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);

}  // namespace tamsel::test
