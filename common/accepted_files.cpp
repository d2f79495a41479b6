/*
 * Decides whether a file is accepted and as what, from its name's extension and its Content-Type.
 * Pictures and PDFs are judged by kindOf. Office documents are judged by findOfficeType, which
 * tries the extension first, falls back to the media type and refuses any macro extension
 * outright. acceptedKindOf and relayKindOf combine the two. The same picture and office tables
 * also build the file picker's accept strings and the media type a file is served with.
 */
#include "accepted_files.h"

namespace tamsel {
namespace {

std::string lowerASCII(std::string s) {
  // Only A to Z are lowered (each 32 below its lower-case letter); other bytes, UTF-8 included,
  // are kept.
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

// The office extensions accepted, the kind of document each is, and the media types phones send
// for it (the first is the one it is known by).
struct OfficeType {
  const char* extension;
  const char* kind;
  // Unused slots are null, which every loop over mediaTypes skips.
  const char* mediaTypes[3];
};
constexpr OfficeType kOfficeTypes[] = {
    {"docx", "text", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
    {"doc", "text", {"application/msword"}},
    {"odt", "text", {"application/vnd.oasis.opendocument.text"}},
    {"rtf", "text", {"application/rtf", "text/rtf"}},
    {"txt", "text", {"text/plain"}},
    {"xlsx", "sheet", {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
    {"xls", "sheet", {"application/vnd.ms-excel"}},
    {"ods", "sheet", {"application/vnd.oasis.opendocument.spreadsheet"}},
    {"csv", "sheet", {"text/csv", "text/comma-separated-values", "application/csv"}},
    {"pptx",
     "slides",
     {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
    {"ppt", "slides", {"application/vnd.ms-powerpoint"}},
    {"odp", "slides", {"application/vnd.oasis.opendocument.presentation"}},
};

// Extensions of documents that carry macros: refused whatever type they are sent with.
constexpr const char* kMacroExtensions[] = {"docm", "dotm", "xlsm", "xltm",
                                            "xlsb", "pptm", "potm", "ppsm"};

bool isMacroExtension(const std::string& ext) {
  for (const char* macro : kMacroExtensions) {
    if (ext == macro) return true;
  }
  return false;
}

// Returns the office type of `name` and `contentType`, or null.
const OfficeType* findOfficeType(std::string_view name, std::string_view contentType) {
  std::string ext = extensionOf(name);
  // Checked first so that a macro file is refused even when its media type names an accepted
  // office format.
  if (isMacroExtension(ext)) return nullptr;
  // The extension wins over the media type: "a.csv" sent as text/plain gives the csv entry, a
  // sheet.
  for (const OfficeType& office : kOfficeTypes) {
    if (ext == office.extension) return &office;
  }
  // Reached only when the extension is not an office one, e.g. "scan" sent as text/rtf gives the
  // rtf entry.
  std::string media = mediaTypeOf(contentType);
  if (media.empty()) return nullptr;
  for (const OfficeType& office : kOfficeTypes) {
    for (const char* type : office.mediaTypes) {
      if (type && media == type) return &office;
    }
  }
  return nullptr;
}

// Returns ",.docx,<its media types>,..." for every office extension.
std::string officePickerTypes() {
  std::string types;
  for (const OfficeType& office : kOfficeTypes) {
    // Every piece starts with a comma, so the result is appended after a list that already has
    // entries.
    types += std::string(",.") + office.extension;
    for (const char* type : office.mediaTypes) {
      if (type) types += std::string(",") + type;
    }
  }
  return types;
}

}  // namespace

std::string mediaTypeOf(std::string_view contentType) {
  // npos from find keeps the whole value; " Text/CSV ; charset=x" trims to "Text/CSV" and lowers
  // to "text/csv".
  std::string_view main = contentType.substr(0, contentType.find(';'));
  std::size_t b = main.find_first_not_of(" \t");
  std::size_t e = main.find_last_not_of(" \t");
  // An empty or all-blank value gives "", on which findOfficeType gives up.
  if (b == std::string_view::npos) return "";
  return lowerASCII(std::string(main.substr(b, e - b + 1)));
}

std::size_t extensionDot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  // A slash or backslash after the last dot puts the dot in a directory: "v1.2/scan" has no
  // extension.
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return std::string_view::npos;
  return dot;
}

std::string extensionOf(std::string_view name) {
  std::size_t dot = extensionDot(name);
  if (dot == std::string_view::npos) return "";
  // "photo.JPG" gives "jpg"; a trailing dot gives "".
  return lowerASCII(std::string(name.substr(dot + 1)));
}

std::string kindOf(std::string_view name, std::string_view contentType) {
  std::string media = mediaTypeOf(contentType);
  std::string ext = extensionOf(name);
  // PDF is tested first, so "x.jpg" sent as application/pdf is a PDF.
  if (media == "application/pdf" || ext == "pdf") return "pdf";
  // Any image/ media type counts, including ones missing from kPictureTypes.
  if (media.rfind("image/", 0) == 0) return "image";
  for (const PictureType& image : kPictureTypes) {
    if (ext == image.extension) return "image";
  }
  return "";
}

std::string officeKindOf(std::string_view name, std::string_view contentType) {
  const OfficeType* office = findOfficeType(name, contentType);
  return office ? office->kind : "";
}

std::string officeExtensionOf(std::string_view name, std::string_view contentType) {
  const OfficeType* office = findOfficeType(name, contentType);
  return office ? office->extension : "";
}

std::string acceptedKindOf(std::string_view name, std::string_view contentType) {
  std::string kind = kindOf(name, contentType);
  if (!kind.empty()) return kind;
  return officeKindOf(name, contentType).empty() ? "" : "office";
}

std::string relayKindOf(std::string_view name, std::string_view contentType) {
  // With an empty content type only the name decides, so "scan" sent as application/pdf is
  // refused. Once the name passes, the second call lets the type weigh in: "x.jpg" sent as
  // application/pdf becomes "pdf".
  if (acceptedKindOf(name, "").empty()) return "";
  return acceptedKindOf(name, contentType);
}

std::string acceptedPickerTypes() {
  std::string types = "image/*,application/pdf,.pdf";
  for (const PictureType& image : kPictureTypes) types += std::string(",.") + image.extension;
  return types + officePickerTypes();
}

std::string documentPickerTypes() {
  return "application/pdf,.pdf" + officePickerTypes();
}

std::string mediaTypeOfKind(std::string_view name, std::string_view kind) {
  if (kind == "pdf") return "application/pdf";
  std::string ext = extensionOf(name);
  for (const PictureType& image : kPictureTypes) {
    if (ext == image.extension) return image.mediaType;
  }
  // Also the answer for any kind other than "pdf" whose name lacks a picture extension.
  return "application/octet-stream";
}

}  // namespace tamsel
