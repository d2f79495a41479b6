/*
 * Converts a PrintJob to and from JSON. printJobToJSON writes the fields in a fixed order and
 * leaves out or nulls the optional ones. printJobFields binds the same keys to the job's members
 * so that a reader can fill them. operator== compares every field, so two jobs are equal only when
 * all of them match.
 */
#include "print_job.h"

namespace tamsel {

bool PrintJob::operator==(const PrintJob& o) const {
  return ID == o.ID && PrintedAt == o.PrintedAt && Items == o.Items && Pages == o.Pages &&
         Copies == o.Copies && TotalPages == o.TotalPages && ColorPages == o.ColorPages &&
         GrayPages == o.GrayPages && AmountCents == o.AmountCents && PaidWithPix == o.PaidWithPix &&
         PixPaymentID == o.PixPaymentID && PaymentMethod == o.PaymentMethod &&
         PaymentID == o.PaymentID && Success == o.Success;
}

OrderedJson printJobToJSON(const PrintJob& job) {
  OrderedJson j = OrderedJson::object();
  j["id"] = job.ID;
  j["printedAt"] = job.PrintedAt;
  j["items"] = job.Items;
  j["pages"] = job.Pages;
  j["copies"] = job.Copies;
  j["totalPages"] = job.TotalPages;
  // The colour split is written only when both counts are known: ColorPages 3 with GrayPages -1
  // writes neither key.
  if (job.ColorPages >= 0 && job.GrayPages >= 0) {
    j["colorPages"] = job.ColorPages;
    j["grayPages"] = job.GrayPages;
  }
  j["amountCents"] = job.AmountCents;
  j["paidWithPix"] = job.PaidWithPix;
  j["pixPaymentId"] =
      job.PixPaymentID.empty() ? OrderedJson(nullptr) : OrderedJson(job.PixPaymentID);
  if (!job.PaymentMethod.empty()) j["paymentMethod"] = job.PaymentMethod;
  if (!job.PaymentID.empty()) j["paymentId"] = job.PaymentID;
  j["success"] = job.Success;
  return j;
}

JsonFields printJobFields(PrintJob* job) {
  JsonFields f;
  // The list holds pointers into `*job`, so the job must outlive every use of the returned fields.
  f.text("id", &job->ID)
      .text("printedAt", &job->PrintedAt)
      .integer("items", &job->Items)
      .integer("pages", &job->Pages)
      .integer("copies", &job->Copies)
      .integer("totalPages", &job->TotalPages)
      .integer("colorPages", &job->ColorPages)
      .integer("grayPages", &job->GrayPages)
      .integer("amountCents", &job->AmountCents)
      .boolean("paidWithPix", &job->PaidWithPix)
      .text("pixPaymentId", &job->PixPaymentID)
      .text("paymentMethod", &job->PaymentMethod)
      .text("paymentId", &job->PaymentID)
      .boolean("success", &job->Success);
  return f;
}

}  // namespace tamsel
