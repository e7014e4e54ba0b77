#ifndef HALVOREN_DOCTOR_FAILED_STEP_H_
#define HALVOREN_DOCTOR_FAILED_STEP_H_

#include <string_view>

#include "doctor/doctor_output.h"
#include "report/failure_report.h"

namespace halvoren {

// The failure the last stage recorded (reports are quiet during the doctor's walk).
Failure RecordedFailure();

// Writes the failed step with what it saw, then what a run would have said and what to do about
// it: `advice` where the step knows better than the row's, else AdviceFor the row. Returns the
// exit status of the recorded failure's row.
int FailedStep(DoctorOutput& out, std::string_view step, std::string_view seen,
               std::string_view advice = {});

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_FAILED_STEP_H_
