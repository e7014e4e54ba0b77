#include "session/session_machine.h"

namespace halvoren {

SessionMachine::SessionMachine(int64_t now_us, StartUpOutcome first) : state_(State::kAway) {
  now_us_ = now_us;
  (void)first;
}
void SessionMachine::OnClientBytes(int64_t, std::string_view) {}
void SessionMachine::OnClientEnd(int64_t) {}
void SessionMachine::OnClientHangUp(int64_t) {}
void SessionMachine::OnBrowserBytes(int64_t, std::string_view) {}
void SessionMachine::OnBrowserEnd(int64_t) {}
void SessionMachine::OnBrowserWriteFailed(int64_t) {}
void SessionMachine::OnAttempt(int64_t, StartUpOutcome) {}
void SessionMachine::OnTime(int64_t) {}
SessionActions SessionMachine::TakeActions() { return std::move(actions_); }

}  // namespace halvoren
