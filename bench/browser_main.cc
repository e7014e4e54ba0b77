// The browser side of the benchmark: publishes a control directory and serves the commands of
// wire.h on every connection, until its standard input ends.
// Usage: halvoren_bench_browser --control-dir=DIR
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "browser_listener.h"
#include "fd_io.h"

namespace halvoren::bench {
namespace {

// More than the relays the driver keeps open at once.
constexpr int kWorkers = 16;

int BrowserMain(int argc, char** argv) {
  constexpr std::string_view kDirSwitch = "--control-dir=";
  const std::string_view argument = argc == 2 ? argv[1] : "";
  if (!argument.starts_with(kDirSwitch)) {
    std::fputs("usage: halvoren_bench_browser --control-dir=DIR\n", stderr);
    return 2;
  }
  // The driver owns this process; if it dies, nothing else would end it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);
  const std::string dir(argument.substr(kDirSwitch.size()));
  const ScopedFd listener = PublishControlDir(dir);
  if (!listener.valid()) {
    std::fputs("halvoren_bench_browser: cannot publish the control directory\n", stderr);
    return 1;
  }
  StartWorkers(listener.get(), kWorkers);
  if (!WriteFully(1, "ready " + dir + "\n")) return 1;
  char ignored[256];
  while (ReadSome(0, ignored, sizeof ignored) > 0) {
  }
  UnpublishControlDir(dir);
  return 0;
}

}  // namespace
}  // namespace halvoren::bench

int main(int argc, char** argv) { return halvoren::bench::BrowserMain(argc, argv); }
