// Windows: no local converter. The kiosk sends office documents to the vendor service instead.
#include "office_converter.h"

namespace tamsel::convert {

struct OfficeConverter::Pool {};

std::optional<std::filesystem::path> findOffice() {
  return std::nullopt;
}

OfficeConverter::OfficeConverter(ConverterOptions) : pool_(std::make_unique<Pool>()) {}

OfficeConverter::~OfficeConverter() = default;

Outcome OfficeConverter::convert(const std::filesystem::path&, const std::string&,
                                 const std::filesystem::path&) {
  return {Failure::unavailable, 0, "no office converter on this platform"};
}

bool OfficeConverter::networkIsolated() const {
  return false;
}

int OfficeConverter::processesStarted() const {
  return 0;
}

}  // namespace tamsel::convert
