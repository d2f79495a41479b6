// The rules a customer file passes to be accepted, whichever program receives it: the kiosk
// from a phone on the shop Wi-Fi or the vendor service's relay from a phone elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

// The largest file accepted: 50 MB, inclusive.
inline constexpr std::uint64_t kMaxFileBytes = 52428800;

// The answer to a file of a kind no program here takes.
inline constexpr char kRefusedKindText[] =
    "Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint.";

// Returns the media type of a Content-Type value in lower case, without its parameters and
// spaces ("" when empty).
std::string mediaTypeOf(std::string_view contentType);

// Returns the extension of `name` in lower case without its dot, or "" when it has none
// (no dot, or a "/" or "\" after the last dot).
std::string extensionOf(std::string_view name);

// Returns the offset of the extension's dot in `name`, or npos when it has none.
std::size_t extensionDot(std::string_view name);

// Returns "pdf", "image", or "" for a refused file, from its name and content type
// ("" when unknown): PDF by media type or extension, images by media type or extension.
std::string kindOf(std::string_view name, std::string_view contentType);

// Returns "text", "sheet" or "slides" for an office document named `name` with the content
// type `contentType`, judged by its extension first, else by the media types phones send for
// office documents; "" for anything else. Macro-enabled formats (.docm, .xlsm, .pptm, and any
// name with a macro extension whatever its type) are never office documents.
std::string officeKindOf(std::string_view name, std::string_view contentType);

// Returns the extension a converter is given the office document under, without its dot:
// the name's own office extension ("docx"), else the one of its media type; "" when
// officeKindOf(name, contentType) is "".
std::string officeExtensionOf(std::string_view name, std::string_view contentType);

// Returns what a program accepts a file as: kindOf(name, contentType) when it is "pdf" or
// "image", else "office" for an office document, else "".
std::string acceptedKindOf(std::string_view name, std::string_view contentType);

// Returns the kind of a file that arrives through the relay, as the kiosk judges it: "" unless
// its name alone gives an accepted kind (a relay file is judged by its name first), else
// kindOf(name, contentType) when it is not "" (so that a PDF type turns a picture's or an
// office document's name into a PDF), else "office" for an office document's name.
std::string relayKindOf(std::string_view name, std::string_view contentType);

// Returns the value of a file picker's "accept" attribute that offers every accepted kind:
// pictures, PDFs and office documents, by media type and by extension.
std::string acceptedPickerTypes();

// Returns the value of a file picker's "accept" attribute that offers documents: PDFs and
// office documents, by media type and by extension (no pictures).
std::string documentPickerTypes();

// Returns the media type that a file of `kind` ("pdf" or "image") named `name` is served with:
// "application/pdf", or the picture type of the name's extension ("image/jpeg" for .jpg);
// "application/octet-stream" for an image whose name has no picture extension.
std::string mediaTypeOfKind(std::string_view name, std::string_view kind);

}  // namespace tamsel
