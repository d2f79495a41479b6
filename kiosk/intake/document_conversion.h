// Office documents of the visit: listed at once as PDF items being converted, converted on a
// task of their own, then a PDF item or a failed document.
#pragma once

#include <functional>
#include <string>

#include "app.h"

namespace tamsel {

// The text for a document that could not be converted for lack of a converter or a service.
inline constexpr char kCannotConvertText[] =
    "Não foi possível converter o documento. Envie em PDF.";

// The upload answer for a document removed from the visit while it was being converted.
inline constexpr char kRemovedWhileConvertingText[] = "O arquivo foi removido no quiosque.";

// Returns the name an item is shown under for the sent name `sentName`: an office document's
// whole name ("curriculo.docx"), else the name without its extension.
std::string itemNameOf(const std::string& sentName);

// Returns the path the PDF of the document stored at `original` is written to.
std::string convertedPathOf(const std::string& original);

// Starts converting the document stored at `original` (of the office extension `extension`)
// for the item `id`, which the caller has added with `converting` set and convertedPathOf
// (`original`) as its path. On a task of its own: converts, deletes `original`, then turns the
// item into an ordinary PDF item, or into a failed document (its PDF deleted) when the
// conversion failed; when the item has left the visit meanwhile, deletes the PDF.
void startConversion(App& app, const std::string& id, const std::string& original,
                     const std::string& extension);

// What became of a document whose conversion was awaited.
struct ConversionOutcome {
  bool converted = false;  // the item is an ordinary PDF item now
  std::string error;       // otherwise: the failure text, or why it is no longer awaited
};

// Waits until the item `id` is no longer being converted, or until `stillWanted()` (called with
// `app.mu` held) turns false, and returns the outcome. No time limit of its own: the converter
// bounds every conversion.
ConversionOutcome awaitConversion(App& app, const std::string& id,
                                  const std::function<bool()>& stillWanted);

}  // namespace tamsel
