/*
 * Runs the diagnosis in a fixed order. The directory chosen first feeds both the start-up walk and
 * the comparison with a client's environment, and that comparison decides the argument in the
 * registration commands. A failed walk does not end the run: the later sections are still written,
 * and its status is returned last.
 */
#include "doctor/doctor.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "doctor/client_view.h"
#include "doctor/doctor_output.h"
#include "doctor/registration.h"
#include "doctor/startup_walk.h"
#include "report/failure_report.h"

namespace halvoren {

int RunDoctor(const DoctorRequest& request) {
  // The story goes to standard output; a failure's usual line on standard error would tell
  // half of it twice.
  SetReportsQuiet(true);
  DoctorOutput out(::isatty(1) == 1);
  const std::optional<std::string> binary = RunningBinary();
  out.Heading(std::string(request.program) + " doctor, as uid " + Decimal(::geteuid()) +
              ": the start-up, step by step, as a run makes it");

  const ControlDirChoice here = ChooseControlDir(request.control_dir_switch);
  // Having no directory is only a note here; the exit status comes from the walk alone.
  out.Step(here.path.empty() ? Mark::kNote : Mark::kPassed, "control directory",
           (here.path.empty() ? std::string("none") : Quoted(here.path)) + ", " + RuleText(here));
  const int status = WalkStartUp(out, here);
  if (status == 0) out.Item("Every step passed: a run from this terminal reaches the browser.");

  out.Heading("As a client will launch it");
  const std::optional<std::string> entry_dir =
      ShowClientView(out, request.control_dir_switch, here);

  out.Heading("To register it (commands ready to paste)");
  if (binary) {
    ShowRegistration(out, *binary, entry_dir);
  } else {
    out.Item("The kernel does not say where this binary is: see docs/clients.md.");
  }
  return status;
}

}  // namespace halvoren
