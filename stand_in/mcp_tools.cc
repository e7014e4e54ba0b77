#include "mcp_tools.h"

#include <array>
#include <charconv>
#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <variant>

namespace halvoren::stand_in {
namespace {

enum class ToolKind { kEcho, kAdd, kGenerateText, kSleep, kFixedAnswer };

struct ToolParam {
  std::string_view name;
  std::string_view type;  // a JSON Schema type
  std::string_view description;
};

struct CatalogEntry {
  std::string_view name;
  std::string_view description;
  ToolKind kind;
  std::span<const ToolParam> params;
};

constexpr std::array kEchoParams = {ToolParam{"text", "string", "The text to return."}};
constexpr std::array kAddParams = {ToolParam{"a", "number", "The first addend."},
                                   ToolParam{"b", "number", "The second addend."}};
constexpr std::array kGenerateTextParams = {
    ToolParam{"size", "integer", "How many bytes of text to return."}};
constexpr std::array kSleepParams = {
    ToolParam{"ms", "integer", "How many milliseconds to wait before answering."}};
constexpr std::array kUrlParams = {ToolParam{"url", "string", "The address to load."}};
constexpr std::array kTabParams = {ToolParam{"tab_id", "string", "Which tab."}};
constexpr std::array kSelectorParams = {
    ToolParam{"selector", "string", "A CSS selector for the element."}};
constexpr std::array kTypeParams = {
    ToolParam{"selector", "string", "A CSS selector for the element."},
    ToolParam{"text", "string", "The text to type."}};
constexpr std::array kKeyParams = {ToolParam{"key", "string", "The key, such as Enter."}};
constexpr std::array kScrollParams = {ToolParam{"direction", "string", "up or down."}};
constexpr std::array kQueryParams = {ToolParam{"query", "string", "The text to look for."}};
constexpr std::array kScriptParams = {ToolParam{"script", "string", "JavaScript source."}};

// The four working tools come first so that any --tools count above three keeps them. The
// fixed-answer ones carry the real browser's kind of names and schemas, so that clients list
// and call something shaped like it; their parameters are optional since none is used.
constexpr std::array<CatalogEntry, 23> kCatalog = {{
    {"echo", "Returns the given text unchanged.", ToolKind::kEcho, kEchoParams},
    {"add", "Returns the sum of two numbers as text.", ToolKind::kAdd, kAddParams},
    {"generate_text", "Returns a text of exactly the requested size in bytes.",
     ToolKind::kGenerateText, kGenerateTextParams},
    {"sleep", "Waits the requested time, then answers.", ToolKind::kSleep, kSleepParams},
    {"navigate", "Stand-in: loading a page. Answers with a fixed text.", ToolKind::kFixedAnswer,
     kUrlParams},
    {"go_back", "Stand-in: going back. Answers with a fixed text.", ToolKind::kFixedAnswer, {}},
    {"go_forward",
     "Stand-in: going forward. Answers with a fixed text.",
     ToolKind::kFixedAnswer,
     {}},
    {"reload",
     "Stand-in: reloading the page. Answers with a fixed text.",
     ToolKind::kFixedAnswer,
     {}},
    {"get_url",
     "Stand-in: the page's address. Answers with a fixed text.",
     ToolKind::kFixedAnswer,
     {}},
    {"get_title",
     "Stand-in: the page's title. Answers with a fixed text.",
     ToolKind::kFixedAnswer,
     {}},
    {"get_page_text",
     "Stand-in: the page's text. Answers with a fixed text.",
     ToolKind::kFixedAnswer,
     {}},
    {"find_text", "Stand-in: searching the page. Answers with a fixed text.",
     ToolKind::kFixedAnswer, kQueryParams},
    {"click", "Stand-in: clicking an element. Answers with a fixed text.", ToolKind::kFixedAnswer,
     kSelectorParams},
    {"type_text", "Stand-in: typing into an element. Answers with a fixed text.",
     ToolKind::kFixedAnswer, kTypeParams},
    {"press_key", "Stand-in: pressing a key. Answers with a fixed text.", ToolKind::kFixedAnswer,
     kKeyParams},
    {"scroll", "Stand-in: scrolling the page. Answers with a fixed text.", ToolKind::kFixedAnswer,
     kScrollParams},
    {"wait_for_selector", "Stand-in: waiting for an element. Answers with a fixed text.",
     ToolKind::kFixedAnswer, kSelectorParams},
    {"take_screenshot",
     "Stand-in: a screenshot. Answers with a fixed text.",
     ToolKind::kFixedAnswer,
     {}},
    {"evaluate_script", "Stand-in: running a script. Answers with a fixed text.",
     ToolKind::kFixedAnswer, kScriptParams},
    {"list_tabs",
     "Stand-in: the open tabs. Answers with a fixed text.",
     ToolKind::kFixedAnswer,
     {}},
    {"open_tab", "Stand-in: opening a tab. Answers with a fixed text.", ToolKind::kFixedAnswer,
     kUrlParams},
    {"switch_tab", "Stand-in: switching tabs. Answers with a fixed text.", ToolKind::kFixedAnswer,
     kTabParams},
    {"close_tab", "Stand-in: closing a tab. Answers with a fixed text.", ToolKind::kFixedAnswer,
     kTabParams},
}};

constexpr std::string_view kExtraToolDescription =
    "Stand-in: one of the tools beyond the usual count. Answers with a fixed text.";

struct Tool {
  std::string name;
  std::string_view description;
  ToolKind kind;
  std::span<const ToolParam> params;
};

// Counts above the catalog's size are made up of numbered fixed-answer tools.
Tool ToolAt(int index) {
  if (static_cast<size_t>(index) < kCatalog.size()) {
    const CatalogEntry& entry = kCatalog[static_cast<size_t>(index)];
    return {std::string(entry.name), entry.description, entry.kind, entry.params};
  }
  return {
      "extra_tool_" + std::to_string(index + 1), kExtraToolDescription, ToolKind::kFixedAnswer, {}};
}

JsonObject InputSchema(const Tool& tool) {
  JsonObject properties;
  JsonArray required;
  for (const ToolParam& param : tool.params) {
    JsonObject property;
    SetMember(property, "type", std::string(param.type));
    SetMember(property, "description", std::string(param.description));
    SetMember(properties, std::string(param.name), std::move(property));
    required.emplace_back(std::string(param.name));
  }
  JsonObject schema;
  SetMember(schema, "type", "object");
  SetMember(schema, "properties", std::move(properties));
  if (tool.kind != ToolKind::kFixedAnswer && !required.empty()) {
    SetMember(schema, "required", std::move(required));
  }
  return schema;
}

JsonObject TextResult(std::string text) {
  JsonObject item;
  SetMember(item, "type", "text");
  SetMember(item, "text", std::move(text));
  JsonObject result;
  SetMember(result, "content", JsonArray{JsonValue(std::move(item))});
  return result;
}

std::optional<double> NumberMemberOf(const JsonObject& object, std::string_view key) {
  const JsonValue* value = MemberOf(object, key);
  if (!value) return std::nullopt;
  if (const int32_t* whole = std::get_if<int32_t>(&value->storage)) return *whole;
  if (const double* real = std::get_if<double>(&value->storage)) return *real;
  return std::nullopt;
}

// Whole numbers stay whole ("5", not "5.0"); others take the shortest text that reads back.
std::optional<std::string> Sum(const JsonObject& arguments) {
  const std::optional<int32_t> whole_a = IntMemberOf(arguments, "a");
  const std::optional<int32_t> whole_b = IntMemberOf(arguments, "b");
  if (whole_a && whole_b) return std::to_string(int64_t{*whole_a} + int64_t{*whole_b});
  const std::optional<double> a = NumberMemberOf(arguments, "a");
  const std::optional<double> b = NumberMemberOf(arguments, "b");
  if (!a || !b) return std::nullopt;
  std::array<char, 64> text{};
  const auto [end, status] = std::to_chars(text.data(), text.data() + text.size(), *a + *b);
  if (status != std::errc()) return std::nullopt;
  return std::string(text.data(), end);
}

// The text is plain ASCII with nothing JSON must escape, so its size on the wire is its size
// plus the envelope.
std::string GeneratedText(int32_t size) {
  static constexpr std::string_view kPattern = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string text(static_cast<size_t>(size), ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = kPattern[i % kPattern.size()];
  return text;
}

std::optional<int32_t> IntInRange(const JsonObject& arguments, std::string_view key, int32_t max) {
  const std::optional<int32_t> value = IntMemberOf(arguments, key);
  if (!value || *value < 0 || *value > max) return std::nullopt;
  return value;
}

std::optional<JsonObject> Run(const Tool& tool, const JsonObject& arguments, std::string& error) {
  switch (tool.kind) {
    case ToolKind::kEcho:
      if (const std::string* text = StringMemberOf(arguments, "text")) return TextResult(*text);
      error = "echo needs a string \"text\"";
      return std::nullopt;
    case ToolKind::kAdd:
      if (std::optional<std::string> sum = Sum(arguments)) return TextResult(std::move(*sum));
      error = "add needs numbers \"a\" and \"b\"";
      return std::nullopt;
    case ToolKind::kGenerateText:
      if (const std::optional<int32_t> size = IntInRange(arguments, "size", kMaxGeneratedBytes)) {
        return TextResult(GeneratedText(*size));
      }
      error =
          "generate_text needs a whole \"size\" from 0 to " + std::to_string(kMaxGeneratedBytes);
      return std::nullopt;
    case ToolKind::kSleep:
      if (const std::optional<int32_t> ms = IntInRange(arguments, "ms", kMaxSleepMs)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
        return TextResult("slept " + std::to_string(*ms) + " ms");
      }
      error = "sleep needs a whole \"ms\" from 0 to " + std::to_string(kMaxSleepMs);
      return std::nullopt;
    case ToolKind::kFixedAnswer:
      return TextResult(tool.name + ": done");
  }
  error = "tool " + tool.name + " cannot run";
  return std::nullopt;
}

std::optional<JsonObject> CallNamedTool(std::string_view name, const JsonObject& arguments,
                                        int tool_count, std::string& error) {
  for (int i = 0; i < tool_count; ++i) {
    const Tool tool = ToolAt(i);
    if (tool.name == name) return Run(tool, arguments, error);
  }
  error = "Unknown tool: " + std::string(name);
  return std::nullopt;
}

}  // namespace

JsonArray ListTools(int tool_count) {
  JsonArray tools;
  for (int i = 0; i < tool_count; ++i) {
    const Tool tool = ToolAt(i);
    JsonObject entry;
    SetMember(entry, "name", tool.name);
    SetMember(entry, "description", std::string(tool.description));
    SetMember(entry, "inputSchema", InputSchema(tool));
    tools.emplace_back(std::move(entry));
  }
  return tools;
}

std::optional<JsonObject> CallTool(const JsonObject* params, int tool_count, std::string& error) {
  const std::string* name = params ? StringMemberOf(*params, "name") : nullptr;
  if (!name) {
    error = "tools/call needs a string params.name";
    return std::nullopt;
  }
  const JsonObject no_arguments;
  const JsonObject* arguments = &no_arguments;
  if (const JsonValue* given = MemberOf(*params, "arguments")) {
    arguments = AsObject(*given);
    if (!arguments) {
      error = "params.arguments must be an object";
      return std::nullopt;
    }
  }
  return CallNamedTool(*name, *arguments, tool_count, error);
}

}  // namespace halvoren::stand_in
