#include "doctor/registration.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "doctor/doctor_output.h"
#include "json/json.h"

namespace halvoren {
namespace {

struct ClientCommand {
  std::string_view client;
  // The command up to the shim's path; the path and its arguments follow.
  std::string_view head;
  // What goes between the path and the shim's arguments.
  std::string_view before_arguments;
};

// docs/clients.md, client by client, in its order.
constexpr ClientCommand kCommands[] = {
    {"Claude Code", "claude mcp add --scope user halvoren-browser --", ""},
    {"Codex CLI", "codex mcp add halvoren-browser --", ""},
    // Gemini CLI takes what starts with "-" as its own option unless it follows "--".
    {"Gemini CLI", "gemini mcp add --scope user halvoren-browser", " --"},
    {"Cline CLI", "cline mcp add halvoren-browser --yes --", ""},
    {"opencode", "opencode mcp add halvoren-browser --", ""},
};

struct ClientSection {
  std::string_view client;
  std::string_view anchor;
};

constexpr ClientSection kSections[] = {
    {"Claude Desktop", "claude-desktop"},
    {"Cursor", "cursor"},
    {"Windsurf / Devin Desktop", "windsurf--devin-desktop"},
    {"Zed", "zed"},
    {"Cline (the extension)", "cline"},
    {"Continue", "continue"},
    {"JetBrains IDEs", "jetbrains-ides"},
};

bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./=:@%+,").find(c) != std::string_view::npos;
}

// VS Code's one-line form takes the whole entry as JSON.
std::string VsCodeCommand(const std::string& binary, const std::optional<std::string>& argument) {
  JsonArray arguments;
  if (argument) arguments.emplace_back(*argument);
  JsonObject entry;
  SetMember(entry, "name", "halvorenBrowser");
  SetMember(entry, "type", "stdio");
  SetMember(entry, "command", binary);
  SetMember(entry, "args", std::move(arguments));
  std::string json = ToJsonLine(JsonValue(std::move(entry)));
  json.pop_back();
  return "code --add-mcp " + ShellWord(json);
}

}  // namespace

std::string ShellWord(std::string_view word) {
  bool plain = !word.empty();
  for (const char c : word) plain = plain && IsPlain(c);
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::optional<std::string> RunningBinary() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::nullopt;
  return std::string(path, static_cast<size_t>(length));
}

void ShowRegistration(DoctorOutput& out, const std::string& binary,
                      const std::optional<std::string>& control_dir) {
  const std::optional<std::string> argument =
      control_dir ? std::optional<std::string>("--halvoren-control-dir=" + *control_dir)
                  : std::nullopt;
  for (const ClientCommand& command : kCommands) {
    std::string line(command.client);
    line += ": ";
    line += command.head;
    line += ' ';
    line += ShellWord(binary);
    if (argument) {
      line += command.before_arguments;
      line += ' ';
      line += ShellWord(*argument);
    }
    out.Item(line);
  }
  out.Item("VS Code: " + VsCodeCommand(binary, argument));
  for (const ClientSection& section : kSections) {
    out.Item(std::string(section.client) + ": an entry in its settings, see docs/clients.md#" +
             std::string(section.anchor));
  }
}

}  // namespace halvoren
