// Puts any stdio MCP server behind the channel instead of the stand-in's own.
#ifndef HALVOREN_STAND_IN_SERVE_COMMAND_H_
#define HALVOREN_STAND_IN_SERVE_COMMAND_H_

#include <string>
#include <string_view>

namespace halvoren::stand_in {

// Joins the admitted connection `fd` byte for byte to a fresh `/bin/sh -c command`: `pending`
// and then everything the client sends go to the child's standard input, and the child's
// standard output goes to the client; its standard error is ours. Returns once both sides are
// done and the child is reaped. The child gets SIGTERM when the client goes away entirely;
// a client that only shuts down its sending half still receives the rest of the output.
void ServeCommand(int fd, std::string_view pending, const std::string& command);

}  // namespace halvoren::stand_in

#endif  // HALVOREN_STAND_IN_SERVE_COMMAND_H_
