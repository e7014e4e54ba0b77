/*
 * Turns a failure into one fixed sentence of advice through a single switch that keeps no state.
 * FailedStep prints that sentence below the message recorded for the failure, unless the step
 * passed advice of its own.
 */
#include "doctor/advice.h"

#include <string_view>

#include "report/failure_report.h"

namespace halvoren {

std::string_view AdviceFor(Failure failure) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point to a
  // Failure added without advice. The returned views refer to string literals, which last for the
  // whole program, so callers need not copy them.
  switch (failure) {
    case Failure::kNoControlRecord:
      return "Start the Halvoren browser; if it is running, it publishes elsewhere: give the shim "
             "its control directory with --halvoren-control-dir=.";
    case Failure::kControlDamaged:
      return "Restart the Halvoren browser so that it writes control.json again, and leave the "
             "control directory's files alone.";
    case Failure::kBrowserNotRunning:
      return "The browser that wrote control.json has ended without cleaning up: start the "
             "Halvoren browser again.";
    case Failure::kProtocolMismatch:
      return "Update the Halvoren browser, or this shim if the browser is the newer one.";
    case Failure::kChannelUnexpected:
      return "control.json was written for another directory: point --halvoren-control-dir= at "
             "the directory the browser uses, then restart the browser.";
    case Failure::kChannelMissing:
      return "Restart the Halvoren browser so that it creates its socket again.";
    case Failure::kChannelOtherUser:
      return "These are another user's files: run the client as the user who runs the browser "
             "(not through sudo, not as root for a user's browser).";
    case Failure::kTokenMissing:
      return "Restart the Halvoren browser so that it writes a new token.";
    case Failure::kSocketFailed:
      return "The system refused a new Unix socket: check the open-file limit and any sandbox "
             "around the client.";
    case Failure::kConnectFailed:
      return "The browser does not take connections (hung, closing or crashed): restart the "
             "Halvoren browser.";
    case Failure::kHelloNotSent:
      return "The browser dropped the connection: try again, and restart the browser if it keeps "
             "happening.";
    case Failure::kHelloNoReply:
      // The row covers a browser that stays silent as well as one that hangs up.
      return "The browser dropped the connection or did not answer in time: try again, and "
             "restart the browser if it keeps happening.";
    case Failure::kHelloRefused:
      // The reason can be read in the recorded message, which FailedStep prints on the line just
      // above this advice.
      return "Follow the browser's reason; for \"bad token\", restart the browser so that its "
             "token file and the running browser match again.";
    // Two different steps went unanswered here, but the remedy is the same, so both share one
    // text.
    case Failure::kInitializeUnanswered:
    case Failure::kToolsListUnanswered:
      return "The browser's MCP server is busy or hung: restart the Halvoren browser.";
    case Failure::kToolListUnexpected:
      return "The browser and this shim are from different releases: update both.";
  }
  // Reached only when the value matches none of the cases; FailedStep then prints a detail line
  // with no words in it.
  return "";
}

}  // namespace halvoren
