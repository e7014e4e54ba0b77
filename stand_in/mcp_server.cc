#include "mcp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/eintr.h"
#include "json/json.h"
#include "json_rpc.h"
#include "mcp_stateless.h"
#include "mcp_tools.h"
#include "tool_change.h"

namespace halvoren::stand_in {
namespace {

constexpr size_t kReadChunk = 65536;

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

JsonObject InitializeResult(const McpOffer& offer) {
  JsonObject result;
  SetMember(result, "protocolVersion", offer.initialize_protocol_version);
  SetMember(result, "capabilities", ServerCapabilities());
  SetMember(result, "serverInfo", ServerInfo());
  return result;
}

std::string AnswerSessionRequest(std::string_view method, const JsonValue& id,
                                 const JsonObject* params, const McpOffer& offer) {
  if (method == "initialize") return ResultLine(id, InitializeResult(offer));
  if (method == "ping") return ResultLine(id, JsonObject());
  if (method == "tools/list") {
    JsonObject result;
    SetMember(result, "tools", ListTools(offer.tool_count));
    return ResultLine(id, std::move(result));
  }
  if (method == "tools/call") {
    std::string error;
    std::optional<JsonObject> result = CallTool(params, offer.tool_count, error);
    if (!result) return ErrorLine(id, kInvalidParams, std::move(error));
    return ResultLine(id, std::move(*result));
  }
  return ErrorLine(id, kMethodNotFound, "Method not found: " + std::string(method));
}

}  // namespace

JsonObject ServerInfo() {
  JsonObject server_info;
  SetMember(server_info, "name", std::string(kServerName));
  SetMember(server_info, "version", std::string(kServerVersion));
  return server_info;
}

JsonObject ServerCapabilities() {
  JsonObject tools;
  SetMember(tools, "listChanged", true);
  JsonObject capabilities;
  SetMember(capabilities, "tools", std::move(tools));
  return capabilities;
}

std::optional<std::string> AnswerMcpLine(std::string_view line, const McpOffer& offer,
                                         ToolSubscriptions& subscriptions) {
  if (IsBlank(line)) return std::nullopt;
  const std::optional<JsonValue> message = ParseJson(line);
  if (!message) return ErrorLine(nullptr, kParseError, "Parse error");
  const JsonObject* request = AsObject(*message);
  if (!request) return ErrorLine(nullptr, kInvalidRequest, "Invalid Request");
  const JsonValue* id = MemberOf(*request, "id");
  const JsonValue* method = MemberOf(*request, "method");
  if (!method) {
    const bool is_reply = MemberOf(*request, "result") || MemberOf(*request, "error");
    if (!id || is_reply) return std::nullopt;
    return ErrorLine(*id, kInvalidRequest, "Invalid Request: no method");
  }
  // A notification is never answered, not even to say that it was wrong.
  if (!id) {
    const JsonObject* params = ObjectMemberOf(*request, "params");
    const JsonValue* cancelled = params ? MemberOf(*params, "requestId") : nullptr;
    if (cancelled && *method == JsonValue("notifications/cancelled")) {
      std::erase(subscriptions, *cancelled);
    }
    return std::nullopt;
  }
  const std::string* name = std::get_if<std::string>(&method->storage);
  if (!name) return ErrorLine(*id, kInvalidRequest, "Invalid Request: method must be a string");
  const JsonObject* params = ObjectMemberOf(*request, "params");
  if (offer.stateless && IsStatelessRequest(*name, params)) {
    return AnswerStatelessRequest(*name, *id, params, offer, subscriptions);
  }
  return AnswerSessionRequest(*name, *id, params, offer);
}

void ServeMcp(int fd, std::string& pending, const McpOffer& offer) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  // Made before the changes are counted, so that no change goes unnoticed in between.
  std::optional<ToolChangeWatch> watch;
  if (offer.tool_count_on_signal) watch.emplace();
  unsigned changes_announced = ToolChanges();
  McpOffer current = offer;
  ToolSubscriptions subscriptions;
  // Replies owed, from `sent` on; memory grows only with what the client asks for and does not
  // take.
  std::string output;
  size_t sent = 0;
  bool input_open = true;
  // The bytes of `pending` before `searched` hold no line feed, so each byte read is searched
  // once however long a line takes to arrive.
  size_t searched = 0;
  char chunk[kReadChunk];
  for (;;) {
    size_t line_start = 0;
    for (size_t feed; (feed = pending.find('\n', searched)) != std::string::npos;) {
      const std::string_view line(pending.data() + line_start, feed - line_start);
      current.tool_count = CurrentToolCount(offer);
      if (std::optional<std::string> reply = AnswerMcpLine(line, current, subscriptions)) {
        output += *reply;
      }
      line_start = feed + 1;
      searched = line_start;
    }
    pending.erase(0, line_start);
    searched = pending.size();
    if (pending.size() > kMcpLineMaxBytes) return;
    if (!input_open && sent == output.size()) return;

    const bool owing = sent < output.size();
    pollfd entries[2] = {
        {.fd = fd,
         .events = static_cast<short>((input_open ? POLLIN : 0) | (owing ? POLLOUT : 0)),
         .revents = 0},
        {.fd = watch ? watch->fd() : -1, .events = POLLIN, .revents = 0},
    };
    if (HandleEintr([&] { return ::poll(entries, 2, -1); }) < 0) return;
    const pollfd& entry = entries[0];
    // One notice for all the changes since the last one: even a change there and back is
    // told, since a request answered in between was served from the other list.
    if (entries[1].revents != 0 && watch->Take()) {
      const unsigned changes = ToolChanges();
      if (changes != changes_announced) {
        changes_announced = changes;
        for (const JsonValue& subscription : subscriptions)
          output += ToolsChangedLine(subscription);
      }
    }
    if (owing && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t put =
          HandleEintr([&] { return ::write(fd, output.data() + sent, output.size() - sent); });
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      if (put > 0) sent += static_cast<size_t>(put);
      // Dropping what went out only once it outweighs what is left keeps the copying in
      // proportion to the bytes sent.
      if (sent == output.size() || sent > output.size() / 2) {
        output.erase(0, sent);
        sent = 0;
      }
    }
    if (input_open && (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t got = HandleEintr([&] { return ::read(fd, chunk, sizeof chunk); });
      if (got > 0) {
        pending.append(chunk, static_cast<size_t>(got));
      } else if (got == 0) {
        input_open = false;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return;
      }
    }
  }
}

}  // namespace halvoren::stand_in
