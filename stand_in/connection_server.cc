#include "connection_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>

#include "base/eintr.h"
#include "base/scoped_fd.h"
#include "hello_gate.h"
#include "mcp_server.h"
#include "serve_command.h"
#include "tool_change.h"

namespace halvoren::stand_in {
namespace {

struct Connection {
  ScopedFd fd;
  const ServeConfig* config;
};

void Serve(int fd, const ServeConfig& config) {
  std::string pending;
  if (!AdmitClient(fd, config.token, pending)) return;
  if (config.serve_command.empty()) {
    ServeMcp(fd, pending, config.mcp);
  } else {
    ServeCommand(fd, pending, config.serve_command);
  }
}

void* ServeConnection(void* argument) {
  const std::unique_ptr<Connection> connection(static_cast<Connection*>(argument));
  Serve(connection->fd.get(), *connection->config);
  return nullptr;
}

// A thread per connection keeps a silent or slow client from holding up any other. Without a
// thread the connection is simply closed: the client sees its hello go unanswered.
void StartConnectionThread(ScopedFd fd, const ServeConfig& config) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto connection = std::make_unique<Connection>(Connection{std::move(fd), &config});
  pthread_t thread;
  // The thread owns the connection from here on.
  if (::pthread_create(&thread, &attributes, ServeConnection, connection.get()) == 0) {
    connection.release();
  }
  ::pthread_attr_destroy(&attributes);
}

}  // namespace

void ServeUntilShutdown(int listener, int shutdown_signals, int tool_change_signal,
                        const ServeConfig& config) {
  for (;;) {
    pollfd entries[] = {{.fd = shutdown_signals, .events = POLLIN, .revents = 0},
                        {.fd = listener, .events = POLLIN, .revents = 0},
                        {.fd = tool_change_signal, .events = POLLIN, .revents = 0}};
    if (HandleEintr([&] { return ::poll(entries, 3, -1); }) < 0) return;
    if (entries[0].revents != 0) return;
    if (entries[2].revents != 0) TakeToolChangeSignal(tool_change_signal);
    if (entries[1].revents == 0) continue;
    ScopedFd connection(
        HandleEintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
    // A client that left before being accepted, or a momentary lack of descriptors, ends
    // nothing but that one connection.
    if (connection.valid()) StartConnectionThread(std::move(connection), config);
  }
}

}  // namespace halvoren::stand_in
