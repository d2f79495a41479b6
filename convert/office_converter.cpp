// The parts of the converter that every platform shares: the customer's texts.
#include "office_converter.h"

namespace tamsel::convert {

// Maps each failure to the Portuguese message shown to the customer, and none gives an empty text.
// timedOut and unavailable share one text, which also covers values outside the enumerators.
std::string failureText(Failure failure) {
  switch (failure) {
    case Failure::none:
      return "";
    case Failure::unreadable:
      return "Não foi possível abrir o documento. Envie em PDF.";
    case Failure::tooManyPages:
      return "Documento grande demais para imprimir aqui.";
    case Failure::timedOut:
    case Failure::unavailable:
      return "Não foi possível converter o documento. Envie em PDF.";
  }
  return "Não foi possível converter o documento. Envie em PDF.";
}

// Returns each enumerator's own spelling, and any value outside them reports as "unavailable".
std::string failureName(Failure failure) {
  switch (failure) {
    case Failure::none:
      return "none";
    case Failure::unreadable:
      return "unreadable";
    case Failure::tooManyPages:
      return "tooManyPages";
    case Failure::timedOut:
      return "timedOut";
    case Failure::unavailable:
      return "unavailable";
  }
  return "unavailable";
}

}  // namespace tamsel::convert
