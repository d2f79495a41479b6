/*
 * Table tests for how uploaded files are classified. `kindOf` picks "image" or "pdf" from the file
 * name's extension or its media type. `relayKindOf` is stricter and trusts a type only to turn a
 * file into a PDF. The office helpers find the document family and its extension. The picker-type
 * strings offer what is accepted. `extensionOf` and `mediaTypeOf` are the normalising helpers
 * beneath them.
 */
#include "accepted_files.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace tamsel {
namespace {

// The cases show that extensions are case-insensitive and that a PDF type outranks a text name. A
// known picture extension outranks a text type. A type alone can make a kind here ("drawing").
// Anything after a slash or backslash has no extension.
TEST(KindOfTest, Table) {
  // The fields are file name, media type as sent, and expected kind ("" meaning refused).
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"IMG_0001.HEIC", "application/octet-stream", "image"},
      {"IMG_0001", "application/octet-stream", ""},
      {"scan.txt", "application/pdf", "pdf"},
      {"drawing", "image/svg+xml", "image"},
      {"doc.PDF", "", "pdf"},
      {"doc", " Application/PDF ; charset=binary", "pdf"},
      {"photo.JpEg", "", "image"},
      {"a.heif", "", "image"},
      {"a.webp", "", "image"},
      {"a.gif", "", "image"},
      {"a.bmp", "", "image"},
      {"a.png", "text/plain", "image"},
      {"a.tiff", "", ""},
      {"notes.txt", "text/plain", ""},
      {"pasta.pdf/relatorio", "application/octet-stream", ""},
      {"pasta.pdf\\relatorio", "", ""},
      {"pdf", "", ""},
  };
  for (auto [name, type, kind] : cases) EXPECT_EQ(kindOf(name, type), kind) << name << " " << type;
}

// A relay file is judged by its name first: a type alone never makes it a kind, though a PDF
// type still turns a picture's name into a PDF; the type it is served with follows the kind.
TEST(RelayKindTest, Table) {
  // The fields are name, sent type, expected kind, and the type served for that kind. The last is
  // "" when it is not checked.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"foto", "image/jpeg", "", ""},
      {"drawing", "image/svg+xml", "", ""},
      {"scan.txt", "application/pdf", "pdf", "application/pdf"},
      {"curriculo.docx", "application/pdf", "pdf", "application/pdf"},
      {"curriculo.docx", "", "office", ""},
      {"planilha.xlsm", "application/pdf", "", ""},
      {"arquivo", "", "", ""},
      {"foto.jpg", "", "image", "image/jpeg"},
      {"foto.JPEG", "text/html", "image", "image/jpeg"},
      {"foto.png", "application/pdf", "pdf", "application/pdf"},
      {"doc.PDF", "image/png", "pdf", "application/pdf"},
      {"IMG_1.HEIC", "application/octet-stream", "image", "image/heic"},
      {"a.heif", "", "image", "image/heif"},
      {"a.webp", "image/webp", "image", "image/webp"},
      {"a.gif", "", "image", "image/gif"},
      {"a.bmp", "", "image", "image/bmp"},
      {"a.png", "", "image", "image/png"},
  };
  for (auto [name, type, kind, served] : cases) {
    EXPECT_EQ(relayKindOf(name, type), kind) << name << " " << type;
    // Served types are checked only for rows that give one, so the "office" row and refused rows
    // skip this check.
    if (*served) {
      EXPECT_EQ(mediaTypeOfKind(name, kind), served) << name;
    }
  }
  // A name without an extension has no specific type, so even an image is served as a generic byte
  // stream.
  EXPECT_EQ(mediaTypeOfKind("foto", "image"), "application/octet-stream");
}

// Office documents are known by extension first, else by the media types phones send; a
// macro-enabled document is never one, whatever its type.
TEST(OfficeKindTest, Table) {
  // The fields are name, sent type, office family, and the extension used for conversion. The
  // extension wins over the type: "lista.csv" sent as an Excel type stays csv.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"curriculo.DOCX", "", "text", "docx"},
      {"carta.doc", "", "text", "doc"},
      {"carta.odt", "", "text", "odt"},
      {"carta.rtf", "", "text", "rtf"},
      {"notas.txt", "", "text", "txt"},
      {"contas.xlsx", "", "sheet", "xlsx"},
      {"contas.xls", "", "sheet", "xls"},
      {"contas.ods", "", "sheet", "ods"},
      {"lista.csv", "", "sheet", "csv"},
      {"aula.pptx", "", "slides", "pptx"},
      {"aula.ppt", "", "slides", "ppt"},
      {"aula.odp", "", "slides", "odp"},
      {"arquivo", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "text",
       "docx"},
      {"arquivo", "Application/VND.MS-EXCEL; charset=binary", "sheet", "xls"},
      {"arquivo", "text/comma-separated-values", "sheet", "csv"},
      {"arquivo", "application/vnd.ms-powerpoint", "slides", "ppt"},
      {"lista.csv", "application/vnd.ms-excel", "sheet", "csv"},
      {"macro.docm", "", "", ""},
      {"macro.xlsm", "application/vnd.ms-excel", "", ""},
      {"macro.pptm", "application/vnd.ms-powerpoint", "", ""},
      {"pasta.docx/arquivo", "", "", ""},
      {"arquivo", "application/octet-stream", "", ""},
  };
  for (auto [name, type, kind, ext] : cases) {
    EXPECT_EQ(officeKindOf(name, type), kind) << name << " " << type;
    EXPECT_EQ(officeExtensionOf(name, type), ext) << name << " " << type;
    // The accepted kind folds every office family into "office", and the empty family into
    // refusal.
    EXPECT_EQ(acceptedKindOf(name, type), *kind ? "office" : "") << name << " " << type;
  }
  // A PDF type outranks an office extension, so the file counts as a PDF.
  EXPECT_EQ(acceptedKindOf("scan.docx", "application/pdf"), "pdf");
  EXPECT_EQ(acceptedKindOf("foto.png", ""), "image");
}

TEST(PickerTypesTest, OffersEveryAcceptedKind) {
  std::string types = acceptedPickerTypes();
  for (const char* part : {"image/*", "application/pdf", ".pdf", ".heic", ".docx", ".xls", ".odp",
                           ".csv", "application/msword"}) {
    EXPECT_NE(types.find(part), std::string::npos) << part;
  }
  // A macro-enabled extension must be missing from the picker as well as refused by
  // classification.
  EXPECT_EQ(types.find(".docm"), std::string::npos);
}

TEST(PickerTypesTest, DocumentsAreThePdfsAndOfficeDocumentsWithoutPictures) {
  std::string documents = documentPickerTypes();
  std::string all = acceptedPickerTypes();
  // Every entry the documents picker offers, the full picker offers too.
  std::size_t start = 0;
  // The condition `start <= size` also tests an empty last entry after a trailing comma. For
  // "a,b", entries "a" and "b" are tested, then start becomes 4 and the loop ends.
  for (std::size_t comma; start <= documents.size(); start = comma + 1) {
    comma = documents.find(',', start);
    if (comma == std::string::npos) comma = documents.size();
    std::string entry = documents.substr(start, comma - start);
    // Commas around both sides make each entry match whole, so ".doc" cannot match inside ".docx".
    EXPECT_NE(("," + all + ",").find("," + entry + ","), std::string::npos) << entry;
    // `rfind` from position 0 tests only for the prefix "image/".
    EXPECT_EQ(entry.rfind("image/", 0), std::string::npos) << entry;
  }
  for (const char* part : {"application/pdf", ".pdf", ".docx", ".rtf", ".txt", ".xlsx", ".pptx"}) {
    EXPECT_NE(documents.find(part), std::string::npos) << part;
  }
  for (const char* part : {".jpg", ".heic", ".docm", ".pptm"}) {
    EXPECT_EQ(documents.find(part), std::string::npos) << part;
  }
}

TEST(ExtensionTest, Table) {
  const std::tuple<const char*, const char*> cases[] = {
      {"foto.JPG", "jpg"},         {"a.b.PDF", "pdf"},           {"arquivo", ""},
      {"pasta.pdf/relatorio", ""}, {"pasta.pdf\\relatorio", ""}, {"fim.", ""},
  };
  // The result is lowercased and taken after the last dot. A dot before a path separator, or at
  // the very end, gives no extension.
  for (auto [name, ext] : cases) EXPECT_EQ(extensionOf(name), ext) << name;
  // Spaces, letter case and parameters after ";" are dropped, leaving the bare type.
  EXPECT_EQ(mediaTypeOf(" Image/JPEG ; q=1"), "image/jpeg");
  EXPECT_EQ(mediaTypeOf(""), "");
}

}  // namespace
}  // namespace tamsel
