#include "doctor/failed_step.h"

#include <optional>
#include <string>
#include <string_view>

#include "doctor/advice.h"
#include "doctor/doctor_output.h"
#include "report/failure_report.h"

namespace halvoren {

Failure RecordedFailure() {
  const std::optional<ReportedFailure> failure = LastReport();
  // Every stage that returns a failure has recorded it; the first row stands in for none.
  return failure ? failure->failure : Failure::kNoControlRecord;
}

int FailedStep(DoctorOutput& out, std::string_view step, std::string_view seen,
               std::string_view advice) {
  out.Step(Mark::kFailed, step, seen);
  const std::optional<ReportedFailure> failure = LastReport();
  if (!failure) return 1;
  const FailureRow& row = RowOf(failure->failure);
  // The message can end in the browser's own words, which may hold any byte.
  out.Detail("A run stops here with " + Quoted(failure->message) + " (" + std::string(row.code) +
             ", exit status " + Decimal(row.exit_status) + ").");
  out.Detail(advice.empty() ? AdviceFor(failure->failure) : advice);
  return row.exit_status;
}

}  // namespace halvoren
