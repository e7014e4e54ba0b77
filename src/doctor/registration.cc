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
  // The heading of its section in clients.md.
  std::string_view heading;
};

constexpr ClientSection kSections[] = {
    {"Claude Desktop", "Claude Desktop"},
    {"Cursor", "Cursor"},
    {"Windsurf / Devin Desktop", "Windsurf / Devin Desktop"},
    {"Zed", "Zed"},
    {"Cline (the extension)", "Cline"},
    {"Continue", "Continue"},
    {"JetBrains IDEs", "JetBrains IDEs"},
};

// Where clients.md is, however the shim was installed: a pointer into the source alone would
// lead nowhere for a user of the package or of a tarball.
constexpr std::string_view kClientsDocWhere =
    "clients.md: docs/ of the source, /usr/share/doc/halvoren-mcp-shim/ from the package, "
    "beside README.md in a release tarball";

bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./=:@%+,").find(c) != std::string_view::npos;
}

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// `word` in ANSI-C quotes ($'...', read by bash, zsh and ksh): a control byte written as \xNN
// keeps the command on one line, and a terminal shows it instead of acting on it.
std::string AnsiCQuoted(std::string_view word) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string quoted = "$'";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(c)) {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xf];
    } else {
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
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
  bool control = false;
  for (const char c : word) {
    plain = plain && IsPlain(c);
    control = control || IsControl(c);
  }
  if (plain) return std::string(word);
  if (control) return AnsiCQuoted(word);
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
    out.Item(std::string(section.client) + ": an entry in its settings, see \"" +
             std::string(section.heading) + "\" in clients.md");
  }
  out.Item(std::string(kClientsDocWhere));
}

}  // namespace halvoren
