// One reported print, as kept in the job queue and sent to the dashboard.
#pragma once

#include <cstdint>
#include <string>

#include "json_codec.h"

namespace tamsel {

// The colour split of a job that does not know it.
inline constexpr std::int64_t kUnknownPages = -1;

struct PrintJob {
  std::string ID;
  std::string PrintedAt;
  std::int64_t Items = 0;
  std::int64_t Pages = 0;
  std::int64_t Copies = 0;
  std::int64_t TotalPages = 0;
  // Of TotalPages, those printed in colour and in black and white; both kUnknownPages (left
  // out) for a job recorded before the kiosk told them apart.
  std::int64_t ColorPages = kUnknownPages;
  std::int64_t GrayPages = kUnknownPages;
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
