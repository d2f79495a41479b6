// One reported print, as kept in the job queue and sent to the dashboard.
#pragma once

#include <cstdint>
#include <string>

#include "json_codec.h"

namespace tamsel {

struct PrintJob {
  std::string ID;
  std::string PrintedAt;
  std::int64_t Items = 0;
  std::int64_t Pages = 0;
  std::int64_t Copies = 0;
  std::int64_t TotalPages = 0;
  std::int64_t AmountCents = 0;
  bool PaidWithPix = false;
  std::string PixPaymentID;   // written as null when empty
  std::string PaymentMethod;  // left out when empty
  std::string PaymentID;      // left out when empty
  bool Success = false;

  bool operator==(const PrintJob& o) const;
};

// Returns the job as a JSON object in field order.
OrderedJson printJobToJSON(const PrintJob& job);

// Returns the field list that fills `job` from a JSON object.
JsonFields printJobFields(PrintJob* job);

}  // namespace tamsel
