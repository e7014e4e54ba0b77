#ifndef HALVOREN_DOCTOR_FAILED_STEP_H_
#define HALVOREN_DOCTOR_FAILED_STEP_H_

#include <string_view>

#include "doctor/doctor_output.h"
#include "report/failure_report.h"

namespace halvoren {

// The failure the last stage recorded (reports are quiet during the doctor's walk).
Failure RecordedFailure();

// Writes the failed step with what it saw, then what a run would have said and what to do about
// it. Returns the exit status of the recorded failure's row.
int FailedStep(DoctorOutput& out, std::string_view step, std::string_view seen);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_FAILED_STEP_H_
