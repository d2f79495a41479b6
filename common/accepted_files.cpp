#include "accepted_files.h"

namespace tamsel {
namespace {

std::string lowerASCII(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return s;
}

}  // namespace

std::string mediaTypeOf(std::string_view contentType) {
  std::string_view main = contentType.substr(0, contentType.find(';'));
  std::size_t b = main.find_first_not_of(" \t");
  std::size_t e = main.find_last_not_of(" \t");
  if (b == std::string_view::npos) return "";
  return lowerASCII(std::string(main.substr(b, e - b + 1)));
}

std::size_t extensionDot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return std::string_view::npos;
  return dot;
}

std::string extensionOf(std::string_view name) {
  std::size_t dot = extensionDot(name);
  if (dot == std::string_view::npos) return "";
  return lowerASCII(std::string(name.substr(dot + 1)));
}

std::string kindOf(std::string_view name, std::string_view contentType) {
  std::string media = mediaTypeOf(contentType);
  std::string ext = extensionOf(name);
  if (media == "application/pdf" || ext == "pdf") return "pdf";
  if (media.rfind("image/", 0) == 0) return "image";
  for (const char* image : {"jpg", "jpeg", "png", "heic", "heif", "webp", "gif", "bmp"}) {
    if (ext == image) return "image";
  }
  return "";
}

}  // namespace tamsel
