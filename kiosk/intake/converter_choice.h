// Where the kiosk converts office documents: with LibreOffice on this computer, through the
// vendor service, or nowhere.
#pragma once

#include <string>

#include "app.h"

namespace tamsel {

enum class ConverterMode { local, service, off };

// Returns the mode that TAMSEL_CONVERTER forces ("local", "service" or "off"), else local
// when `officeFound`, else service.
ConverterMode converterMode(bool officeFound);

// Returns the converter the kiosk uses, as converterMode chooses it for this computer (none
// for "off", or "local" without LibreOffice). The local one starts its LibreOffice processes
// at the first document, working in the data folder's "conversao", which it empties first;
// the service one posts each document to the vendor service.
DocumentConverter chooseDocumentConverter(App& app);

// Converts the document at `input`, sent under `name` (its extension tells the format), through
// the vendor service's conversion route with the kiosk's store code and secret; the PDF goes
// to `output`. Returns "" or the text for the customer (the service's own refusal when it
// is one of the converter's texts).
std::string convertThroughService(App& app, const std::string& input, const std::string& name,
                                  const std::string& output);

}  // namespace tamsel
