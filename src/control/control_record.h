#ifndef HALVOREN_CONTROL_CONTROL_RECORD_H_
#define HALVOREN_CONTROL_CONTROL_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_buffer.h"
#include "control/control_files.h"

namespace halvoren {

struct ControlRecord {
  std::string channel;
  int32_t pid = 0;
  int32_t protocol = 0;
};

// A record with a non-empty "channel" string, an integer "pid" above 0 and an integer
// "protocol"; nothing otherwise. The protocol's value is not judged here.
std::optional<ControlRecord> ParseControlRecord(std::string_view text);

// Reads and validates control.json, then checks that the browser lives and speaks our
// protocol. Returns nothing after reporting the failure.
std::optional<ControlRecord> ReadControlRecord(const std::string& control_dir);

// What control.json holds, read as ReadControlRecord reads it but not judged, for a report that
// shows it: whether it was read (a regular file within the size limit), its size, and the record
// when it parses. Reports nothing.
struct ControlRecordFacts {
  bool read = false;
  size_t bytes = 0;
  std::optional<ControlRecord> record;
};
ControlRecordFacts InspectControlRecord(const std::string& control_dir);

// control.token trimmed of ASCII whitespace, possibly empty, in a buffer that wipes itself; no
// other copy of the file's bytes is left. Returns nothing after reporting the failure (what was
// read is wiped then too).
std::optional<SecretBuffer> ReadAccessToken(const std::string& control_dir);

}  // namespace halvoren

#endif  // HALVOREN_CONTROL_CONTROL_RECORD_H_
