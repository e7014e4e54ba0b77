#include "control/control_record.h"

#include <signal.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/file_read.h"
#include "base/path.h"
#include "base/secret_buffer.h"
#include "base/trim.h"
#include "json/json.h"
#include "report/failure_report.h"

namespace halvoren {

std::optional<ControlRecord> ParseControlRecord(std::string_view text) {
  const std::optional<JsonValue> value = ParseJson(text);
  if (!value) return std::nullopt;
  const JsonObject* object = AsObject(*value);
  if (object == nullptr) return std::nullopt;
  const std::string* channel = StringMemberOf(*object, "channel");
  const std::optional<int32_t> pid = IntMemberOf(*object, "pid");
  const std::optional<int32_t> protocol = IntMemberOf(*object, "protocol");
  if (channel == nullptr || channel->empty() || !pid || *pid <= 0 || !protocol) {
    return std::nullopt;
  }
  return ControlRecord{*channel, *pid, *protocol};
}

std::optional<ControlRecord> ReadControlRecord(const std::string& control_dir) {
  if (control_dir.empty()) {
    ReportFailure(Failure::kNoControlRecord);
    return std::nullopt;
  }
  const std::optional<std::string> text =
      ReadFileBounded(JoinPath(control_dir, kControlRecordName), kControlRecordMaxBytes);
  if (!text) {
    ReportFailure(Failure::kNoControlRecord);
    return std::nullopt;
  }
  std::optional<ControlRecord> record = ParseControlRecord(*text);
  if (!record) {
    ReportFailure(Failure::kControlDamaged);
    return std::nullopt;
  }
  // Any failure counts, EPERM included: a browser of another user is not ours to talk to.
  if (::kill(record->pid, 0) != 0) {
    ReportFailure(Failure::kBrowserNotRunning);
    return std::nullopt;
  }
  if (record->protocol != kProtocolVersion) {
    ReportFailure(Failure::kProtocolMismatch);
    return std::nullopt;
  }
  return record;
}

ControlRecordFacts InspectControlRecord(const std::string& control_dir) {
  ControlRecordFacts facts;
  if (control_dir.empty()) return facts;
  const std::optional<std::string> text =
      ReadFileBounded(JoinPath(control_dir, kControlRecordName), kControlRecordMaxBytes);
  if (!text) return facts;
  facts.read = true;
  facts.bytes = text->size();
  facts.record = ParseControlRecord(*text);
  return facts;
}

std::optional<SecretBuffer> ReadAccessToken(const std::string& control_dir) {
  SecretBuffer token(kTokenMaxBytes + 1);
  if (!ReadFileBoundedInto(JoinPath(control_dir, kTokenName), kTokenMaxBytes, token)) {
    ReportFailure(Failure::kTokenMissing);
    return std::nullopt;
  }
  token.KeepOnly(TrimAsciiWhitespace(token.view()));
  return token;
}

}  // namespace halvoren
