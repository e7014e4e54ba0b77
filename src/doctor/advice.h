#ifndef HALVOREN_DOCTOR_ADVICE_H_
#define HALVOREN_DOCTOR_ADVICE_H_

#include <string_view>

#include "report/failure_report.h"

namespace halvoren {

// What a person at the terminal can do about `failure`, in one sentence.
std::string_view AdviceFor(Failure failure);

}  // namespace halvoren

#endif  // HALVOREN_DOCTOR_ADVICE_H_
