#ifndef HALVOREN_APP_RUN_H_
#define HALVOREN_APP_RUN_H_

namespace halvoren {

// The whole run of the shim; returns the process exit status (0, 1 or 2).
int Run(int argc, const char* const* argv);

}  // namespace halvoren

#endif  // HALVOREN_APP_RUN_H_
