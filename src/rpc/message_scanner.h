// Newline-delimited JSON-RPC, read as it streams past: what each message says about itself at its
// top level ("id", "method", "result", "error") and at a few places below ("params.name",
// "result.protocolVersion", "error.message", ...), found without keeping the message. A reply can
// run to many MiB; the scanner keeps a few hundred bytes per place followed whatever it is given.
#ifndef HALVOREN_RPC_MESSAGE_SCANNER_H_
#define HALVOREN_RPC_MESSAGE_SCANNER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// Longest "id" text of a request that is followed, and "method" name kept; a longer one counts
// as unusable.
inline constexpr size_t kMaxIdBytes = 256;
// Longest "id" text kept for any other message: an answer may spell a request's id otherwise,
// each of its characters as a six-byte \uXXXX escape at most.
inline constexpr size_t kMaxSpelledIdBytes = 6 * kMaxIdBytes;
inline constexpr size_t kMaxMethodBytes = 256;
// Longest decoded text kept of the other names and versions followed (a tool's name, a protocol
// version, a trace context).
inline constexpr size_t kMaxNameBytes = 256;
// Longest decoded text kept of an error's message; a longer one is cut, since people read it.
inline constexpr size_t kMaxErrorMessageBytes = 512;

// One JSON-RPC message: an object alone on its line, or an object inside a batch (an array).
struct MessageFacts {
  // "method" is present and a string; `method` holds its text, escapes decoded, empty when
  // longer than kMaxMethodBytes.
  bool has_method = false;
  std::string method;
  // "id" is present, of any kind; `id` holds its text when it is a string (quotes included) or a
  // number of at most kMaxSpelledIdBytes, else it is empty.
  bool has_id = false;
  std::string id;
  bool has_result = false;
  bool has_error = false;
  // Where the "id" value lies in its line, for a message alone on its line.
  uint64_t id_begin = 0;
  uint64_t id_end = 0;

  // Members below the top, each at exactly its path: the same key elsewhere, deeper or inside an
  // array, is not it. Of members with equal keys the last counts, as for the JSON reader. A text
  // is empty when its member is absent, of another kind, or longer than its bound (but for
  // `error_message`). Raw texts are kept as `id` is (a string with its quotes and escapes as
  // written, or a number, at most kMaxSpelledIdBytes); decoded ones have their escapes undone and
  // are at most kMaxNameBytes.
  //
  // Raw "params"."requestId" (of a cancellation).
  std::string request_id;
  // Decoded "params"."name" (the tool of a tools/call, the prompt of a prompts/get).
  std::string params_name;
  // Decoded "params"."protocolVersion" (of an initialize).
  std::string params_protocol_version;
  // Raw "params"."progressToken" (of a progress notification).
  std::string params_progress_token;
  // Raw "params"."_meta"."progressToken" (of a request that asks for progress).
  std::string meta_progress_token;
  // Decoded "params"."_meta"."traceparent".
  std::string meta_traceparent;
  // Decoded "params"."_meta"."io.modelcontextprotocol/protocolVersion" (a request of the
  // stateless era names its version there).
  std::string meta_protocol_version;
  // Raw "params"."_meta"."io.modelcontextprotocol/subscriptionId" (a notification of a listen
  // stream).
  std::string meta_subscription_id;
  // Decoded "result"."protocolVersion" (the answer to an initialize).
  std::string result_protocol_version;
  // "result"."isError" is there and literally true (a failed tool call).
  bool result_is_error = false;
  // Raw "result"."_meta"."io.modelcontextprotocol/subscriptionId": the acknowledgement of a
  // subscriptions/listen.
  std::string result_subscription_id;
  // Raw "error"."code", when a number.
  std::string error_code;
  // Decoded "error"."message"; one longer than kMaxErrorMessageBytes keeps its first bytes, cut
  // where a UTF-8 sequence begins, and sets `error_message_cut`.
  std::string error_message;
  bool error_message_cut = false;

  bool IsRequest() const { return has_method && !id.empty() && id.size() <= kMaxIdBytes; }
  bool IsResponse() const { return !has_method && !id.empty() && (has_result || has_error); }
};

class MessageScanner {
 public:
  enum class Event : uint8_t {
    kNone,     // every byte given was taken
    kMessage,  // a message object has closed: facts()
    kLineEnd,  // a line feed: line_well_formed(), line_was_batch(), line_bytes()
  };

  // Takes bytes of `data` from `pos` on and moves `pos` past them, stopping just after a message
  // closes or a line ends. Call again with the same data until it gives kNone.
  Event Scan(std::string_view data, size_t& pos);

  const MessageFacts& facts() const { return facts_; }
  // At kLineEnd: whether the line (without its line feed, a carriage return before it allowed)
  // held exactly one JSON value with nothing but whitespace around it, by the strict reader's
  // rule (ParseJson): a byte order mark may open the line, strings are well-formed UTF-8 with
  // no lone surrogate escape, and a number must not overflow a double.
  bool line_well_formed() const { return line_well_formed_; }
  bool line_was_batch() const { return line_was_batch_; }
  // At kLineEnd, the bytes of the line without its line feed; between lines, the bytes of the
  // line begun so far (0 when the last byte taken was a line feed).
  uint64_t line_bytes() const { return line_bytes_; }
  // Between lines: whether the line begun so far already holds one whole JSON value, so that a
  // line feed is all it lacks.
  bool line_value_complete() const {
    return !line_done_ && expect_ == Expect::kEnd && token_ == Token::kNone;
  }

 private:
  enum class Expect : uint8_t {
    kValue,
    kKeyOrClose,
    kKey,
    kColon,
    kCommaOrCloseObject,
    kValueOrCloseArray,
    kCommaOrCloseArray,
    kEnd,
    kBroken,
  };
  enum class Token : uint8_t { kNone, kString, kNumber, kLiteral };
  // Where a number is in its grammar: after "-", after a leading "0", in the integer digits,
  // after ".", in the fraction, after "e", after the exponent's sign, in the exponent.
  enum class NumberPart : uint8_t {
    kSign,
    kZero,
    kInteger,
    kPoint,
    kFraction,
    kExponentMark,
    kExponentSign,
    kExponent,
  };
  // A UTF-8 sequence begun in a string: the continuation bytes still due, and the range the next
  // one must fall in (narrower after some lead bytes: no overlong form, surrogate or code point
  // past U+10FFFF).
  struct Utf8Due {
    uint8_t count = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
  };
  // The objects of a message whose members are looked for (the message itself, its "params",
  // "params"."_meta", ...) and the members looked for in each are a table in the .cc file; the
  // scanner holds their numbers. The message and the objects below it, at most this deep:
  static constexpr int kFollowedLevels = 3;
  // Levels of nesting followed, as the JSON reader's limit; deeper lines count as broken.
  static constexpr int kMaxDepth = 200;

  static size_t StringRunEnd(std::string_view data, size_t from, Utf8Due& due);
  void StartLine();
  void FinishLine();
  void OpenContainer(bool object, int member);
  bool CloseContainer(bool object);
  void AfterValue();
  void ClearMembers(uint32_t members);
  void StartMember(int member, uint64_t offset);
  void EndMember(std::string_view literal);
  void StartKey();
  void EndKey();
  void Capture(std::string_view bytes);
  bool DecodesCapture() const;
  bool KeepsRawString() const;
  bool EndEscape(char c);
  bool EndUnicodeEscape();
  void CaptureCodePoint(uint32_t code_point);
  void StartNumber(char c);
  bool TakeNumberChar(char c);
  bool NumberEndsWell() const;
  void StartValue(char c, uint64_t offset);
  void EndScalar();
  // Directly inside a followed object: the message or one of the nodes below it.
  bool InFollowed() const {
    return message_open_ && depth_ == message_depth_ + followed_count_ - 1;
  }

  Expect expect_ = Expect::kValue;
  Token token_ = Token::kNone;
  bool string_is_key_ = false;
  bool escape_ = false;
  int unicode_digits_ = 0;
  uint32_t unicode_value_ = 0;
  // A \u escape of a high surrogate must be followed by one of a low surrogate.
  uint32_t high_surrogate_ = 0;
  Utf8Due utf8_;
  // The line's first bytes, while they may still be a byte order mark.
  uint8_t bom_bytes_ = 0;
  NumberPart number_part_ = NumberPart::kSign;
  // Whether the number overflows a double, found without keeping its digits: the decimal
  // exponent of its first significant digit, and how its significant digits compare with those
  // of the least number that overflows (-1, 0, 1).
  bool number_significant_ = false;
  int64_t number_lead_exponent_ = 0;
  int64_t number_exponent_ = 0;
  bool number_exponent_negative_ = false;
  int8_t number_order_ = 0;
  uint16_t number_compared_ = 0;
  std::array<char, 6> literal_{};
  size_t literal_size_ = 0;
  int depth_ = 0;
  std::array<bool, kMaxDepth> is_object_{};
  bool top_is_array_ = false;
  bool message_open_ = false;
  int message_depth_ = 0;
  // The followed objects open, from the message down.
  std::array<uint8_t, kFollowedLevels> followed_{};
  int followed_count_ = 0;
  // The member of a followed object whose key was read last, when it is one looked for (its
  // number in the table, else -1).
  int key_member_ = -1;
  // The member whose scalar value is being read, when something of it is kept.
  int scalar_member_ = -1;
  // The members of the message that have set something in `facts_`, a bit each.
  uint32_t members_set_ = 0;
  // Whether the bytes of the key or value being read are kept: a key's in `capture_`, a value's
  // in its place in `facts_`, `capture_field_`.
  bool capturing_ = false;
  bool capture_overflow_ = false;
  std::string capture_;
  std::string MessageFacts::*capture_field_ = nullptr;
  size_t capture_limit_ = 0;
  MessageFacts facts_;
  bool line_well_formed_ = false;
  bool line_was_batch_ = false;
  uint64_t line_bytes_ = 0;
  bool line_done_ = false;
};

}  // namespace halvoren

#endif  // HALVOREN_RPC_MESSAGE_SCANNER_H_
