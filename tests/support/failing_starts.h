// Control directories that make relay mode's start-up fail, one for each way, with what the
// failure says: for the tests of what a client is told then, with or without reconnecting.
#ifndef HALVOREN_TESTS_SUPPORT_FAILING_STARTS_H_
#define HALVOREN_TESTS_SUPPORT_FAILING_STARTS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.h"

namespace halvoren::test_support {

struct FailingStart {
  std::string_view name;
  // Fills the control directory; may start a browser that lives as long as the returned holder.
  std::function<std::shared_ptr<void>(const TempDir&)> prepare;
  std::string_view code;
  // As standard error shows it, and as a JSON string carries it in an answer.
  std::string_view message;
  std::string_view answer_message;
  int status;
  // What a browser starting or going looks like: with --halvoren-reconnect the run waits it out
  // instead of ending.
  bool may_pass = false;
};

// Every way, in the order the start-up meets them.
const std::vector<FailingStart>& FailingStarts();

// The shim's error answer line to request `id` (its JSON text).
std::string ErrorAnswer(std::string_view id, std::string_view code, std::string_view message);

}  // namespace halvoren::test_support

#endif  // HALVOREN_TESTS_SUPPORT_FAILING_STARTS_H_
