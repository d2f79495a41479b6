#include "accepted_files.h"

namespace tamsel {
namespace {

std::string lowerASCII(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return s;
}

// The picture extensions accepted, with the media type each is served with.
struct PictureType {
  const char* extension;
  const char* mediaType;
};
constexpr PictureType kPictureTypes[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"heic", "image/heic"},
    {"heif", "image/heif"}, {"webp", "image/webp"}, {"gif", "image/gif"}, {"bmp", "image/bmp"},
};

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
  for (const PictureType& image : kPictureTypes) {
    if (ext == image.extension) return "image";
  }
  return "";
}

std::string relayKindOf(std::string_view name, std::string_view contentType) {
  if (kindOf(name, "").empty()) return "";
  return kindOf(name, contentType);
}

std::string mediaTypeOfKind(std::string_view name, std::string_view kind) {
  if (kind == "pdf") return "application/pdf";
  std::string ext = extensionOf(name);
  for (const PictureType& image : kPictureTypes) {
    if (ext == image.extension) return image.mediaType;
  }
  return "application/octet-stream";
}

}  // namespace tamsel
