#include "rpc/message_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumberChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// The ASCII bytes a string can hold as they are.
bool IsPlainAscii(char c) {
  return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 &&
         static_cast<unsigned char>(c) < 0x80;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The significant digits of 2^1024 - 2^970, halfway between the largest double and the next
// power of two: a number at or above it overflows (a tie rounds to the even 2^1024).
constexpr std::string_view kOverflowDigits =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";
// An exponent past any that a line can bring back into range.
constexpr int64_t kExponentCap = 1'000'000'000;

using Block = unsigned char __attribute__((vector_size(16)));
// Compares bytes as signed, which x86's SSE2 does in one instruction.
using SignedBlock = signed char __attribute__((vector_size(16)));

Block LoadBlock(const char* at) {
  Block block;
  std::memcpy(&block, at, sizeof block);
  return block;
}

bool AnySet(Block mask) {
  uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Where the blocks of string content that start at `from` end: sixteen bytes are looked at
// together while none of them ends the run. A reply of many MiB is nearly all string content,
// and a session with --halvoren-reconnect reads every byte of it. `from` must start a UTF-8
// sequence; the end returned starts one too.
size_t ContentBlocksEnd(std::string_view data, size_t from) {
  size_t end = from;
  // The first block's bytes behind three of ASCII: nothing before `from` is due a continuation,
  // and the bytes there may not even be the string's (the end of the line before, when the
  // string opens its line).
  char first[3 + sizeof(Block)] = {' ', ' ', ' '};
  // Whether the bytes before `end` end in a whole sequence: then an ASCII block needs no more.
  bool whole = true;
  while (end + sizeof(Block) <= data.size()) {
    const Block block = LoadBlock(data.data() + end);
    // Below 0x20 or from 0x80 on, in one comparison: both wrap past 0x5F.
    if (whole && !AnySet((block == '"') | (block == '\\') | ((block - 0x20) > 0x5F))) {
      end += sizeof(Block);
      continue;
    }
    // A control byte has its three top bits clear.
    const Block ascii_special = (block == '"') | (block == '\\') | ((block & 0xE0) == 0);
    if (AnySet(ascii_special)) break;
    // The bytes one, two and three before each, to see what sequence each byte is part of: a
    // continuation byte is due after a lead byte of two, three or four bytes (top bits 11, 111,
    // 1111), and nowhere else.
    const char* at = data.data() + end;
    if (end == from) {
      std::memcpy(first + 3, at, sizeof(Block));
      at = first + 3;
    }
    const Block before1 = LoadBlock(at - 1);
    const Block before2 = LoadBlock(at - 2);
    const Block before3 = LoadBlock(at - 3);
    const Block due =
        ((before1 & 0xC0) == 0xC0) | ((before2 & 0xE0) == 0xE0) | ((before3 & 0xF0) == 0xF0);
    // 0x80 to 0xBF, the continuation bytes, are the signed bytes below -64.
    const Block continuation = Block(SignedBlock(block) < -64);
    if (AnySet(due ^ continuation)) break;
    // C0 and C1 start only overlong forms, F5 to FF nothing, and E0, ED, F0 and F4 narrow the
    // byte after them (no overlong form, surrogate or code point past U+10FFFF). Text seldom
    // holds any of them, so the rest is looked at only where one of these bytes is.
    const Block rare = (before1 == 0xE0) | (before1 == 0xED) | ((before1 & 0xF0) == 0xF0) |
                       ((before1 & 0xFE) == 0xC0);
    // The block's last byte is no other byte's `before1` here.
    const auto last = static_cast<uint8_t>(data[end + sizeof(Block) - 1]);
    if (AnySet(rare) || (last & 0xFE) == 0xC0 || last >= 0xF5) {
      const Block never = ((block & 0xFE) == 0xC0) |
                          Block(SignedBlock(block ^ 0x80) > SignedBlock{} + (0xF4 ^ 0x80));
      const Block narrowed = ((before1 == 0xE0) & ((block & 0x20) == 0)) |
                             ((before1 == 0xED) & ((block & 0x20) != 0)) |
                             ((before1 == 0xF0) & ((block & 0x30) == 0)) |
                             ((before1 == 0xF4) & ((block & 0x30) != 0));
      if (AnySet(never | narrowed)) break;
    }
    end += sizeof(Block);
    whole = false;
  }
  if (whole) return end;
  // Back to the lead byte of a sequence that the last block cut.
  for (size_t back = 1; back <= 3; ++back) {
    const auto byte = static_cast<uint8_t>(data[end - back]);
    if (byte < 0x80) break;
    if (byte >= 0xC0) {
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (back < length) return end - back;
      break;
    }
  }
  return end;
}

}  // namespace

// Where the run of string content that starts at `from` ends: plain ASCII, and UTF-8 sequences
// as the Unicode Standard's table of well-formed sequences has them, one cut by the end of
// `data` carried on in `due`. It stops at a quotation mark, a backslash, a control byte or a
// byte that no well-formed sequence has there.
size_t MessageScanner::StringRunEnd(std::string_view data, size_t from, Utf8Due& carried) {
  // A copy, which the compiler need not reload after each byte it reads.
  Utf8Due due = carried;
  size_t end = from;
  bool ended = false;
  while (end < data.size() && !ended) {
    if (due.count == 0) end = ContentBlocksEnd(data, end);
    // Byte by byte through the block that ended the blocks, then the blocks again.
    const size_t stop = std::min(data.size(), end + sizeof(Block));
    while (end < stop) {
      if (due.count == 0) {
        while (end < stop && IsPlainAscii(data[end])) ++end;
        if (end == stop) break;
      }
      const auto byte = static_cast<uint8_t>(data[end]);
      if (due.count > 0) {
        ended = byte < due.low || byte > due.high;
        if (!ended) due = {static_cast<uint8_t>(due.count - 1), 0x80, 0xBF};
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        due = {1, 0x80, 0xBF};
      } else if (byte == 0xE0) {
        due = {2, 0xA0, 0xBF};
      } else if (byte == 0xED) {
        due = {2, 0x80, 0x9F};
      } else if (byte >= 0xE1 && byte <= 0xEF) {
        due = {2, 0x80, 0xBF};
      } else if (byte == 0xF0) {
        due = {3, 0x90, 0xBF};
      } else if (byte >= 0xF1 && byte <= 0xF3) {
        due = {3, 0x80, 0xBF};
      } else if (byte == 0xF4) {
        due = {3, 0x80, 0x8F};
      } else {
        ended = true;  // a quotation mark, a backslash, a control byte or no UTF-8
      }
      if (ended) break;
      ++end;
    }
  }
  carried = due;
  return end;
}

MessageScanner::Event MessageScanner::Scan(std::string_view data, size_t& pos) {
  if (line_done_) StartLine();
  while (pos < data.size()) {
    const char c = data[pos];
    if (c == '\n') {
      ++pos;
      FinishLine();
      line_done_ = true;
      return Event::kLineEnd;
    }
    if (expect_ == Expect::kBroken) {
      size_t end = pos;
      while (end < data.size() && data[end] != '\n') ++end;
      line_bytes_ += end - pos;
      pos = end;
      continue;
    }
    if (token_ == Token::kString) {
      if (escape_) {
        escape_ = false;
        if (!EndEscape(c)) {
          expect_ = Expect::kBroken;
          continue;
        }
      } else if (unicode_digits_ > 0) {
        if (!IsHexDigit(c)) {
          expect_ = Expect::kBroken;
          continue;
        }
        unicode_value_ = unicode_value_ * 16 + HexValue(c);
        if (--unicode_digits_ == 0 && !EndUnicodeEscape()) {
          expect_ = Expect::kBroken;
          continue;
        }
      } else if (high_surrogate_ != 0 && c != '\\') {
        expect_ = Expect::kBroken;
        continue;
      } else if (c == '\\' && utf8_.count == 0) {
        escape_ = true;
      } else if (c == '"' && utf8_.count == 0) {
        ++pos;
        ++line_bytes_;
        token_ = Token::kNone;
        if (string_is_key_) {
          EndKey();
        } else {
          if (capturing_ && KeepsRawString()) Capture("\"");
          EndScalar();
        }
        continue;
      } else {
        const size_t end = StringRunEnd(data, pos, utf8_);
        if (end == pos) {
          expect_ = Expect::kBroken;
          continue;
        }
        const std::string_view run = data.substr(pos, end - pos);
        if (capturing_) Capture(run);
        line_bytes_ += run.size();
        pos = end;
        continue;
      }
      // An escape's bytes: the id keeps them as written, a key or a method its decoded text.
      if (capturing_ && !DecodesCapture()) Capture(std::string_view(&c, 1));
      ++pos;
      ++line_bytes_;
      continue;
    }
    if (token_ == Token::kNumber || token_ == Token::kLiteral) {
      const bool number = token_ == Token::kNumber;
      if (number ? IsNumberChar(c) : c >= 'a' && c <= 'z') {
        if (number ? !TakeNumberChar(c) : literal_size_ == literal_.size()) {
          expect_ = Expect::kBroken;
          continue;
        }
        if (!number) literal_[literal_size_++] = c;
        if (number && capturing_) Capture(std::string_view(&c, 1));
        ++pos;
        ++line_bytes_;
        continue;
      }
      token_ = Token::kNone;
      if (number && !NumberEndsWell()) {
        expect_ = Expect::kBroken;
        continue;
      }
      EndScalar();
      if (expect_ == Expect::kBroken) continue;
    }
    // A byte order mark may open the line, as the strict reader allows; not a part of one.
    if (line_bytes_ == bom_bytes_ && bom_bytes_ < kByteOrderMark.size()) {
      if (c == kByteOrderMark[bom_bytes_]) {
        ++bom_bytes_;
        ++pos;
        ++line_bytes_;
        continue;
      }
      if (bom_bytes_ > 0) {
        expect_ = Expect::kBroken;
        continue;
      }
    }
    // Between tokens: `c` is looked at afresh, whatever ended the token before it.
    const uint64_t offset = line_bytes_;
    ++pos;
    ++line_bytes_;
    if (IsWhitespace(c)) continue;
    bool message_closed = false;
    switch (expect_) {
      case Expect::kValueOrCloseArray:
        if (c == ']') {
          message_closed = CloseContainer(false);
          break;
        }
        [[fallthrough]];
      case Expect::kValue:
        StartValue(c, offset);
        break;
      case Expect::kKeyOrClose:
      case Expect::kKey:
        if (c == '"') {
          StartKey();
        } else if (c == '}' && expect_ == Expect::kKeyOrClose) {
          message_closed = CloseContainer(true);
        } else {
          expect_ = Expect::kBroken;
        }
        break;
      case Expect::kColon:
        expect_ = c == ':' ? Expect::kValue : Expect::kBroken;
        break;
      case Expect::kCommaOrCloseObject:
      case Expect::kCommaOrCloseArray: {
        const bool object = expect_ == Expect::kCommaOrCloseObject;
        if (c == ',') {
          expect_ = object ? Expect::kKey : Expect::kValue;
        } else if (c == (object ? '}' : ']')) {
          message_closed = CloseContainer(object);
        } else {
          expect_ = Expect::kBroken;
        }
        break;
      }
      case Expect::kEnd:
      case Expect::kBroken:
        expect_ = Expect::kBroken;
        break;
    }
    if (message_closed) return Event::kMessage;
  }
  return Event::kNone;
}

void MessageScanner::StartLine() {
  expect_ = Expect::kValue;
  token_ = Token::kNone;
  escape_ = false;
  unicode_digits_ = 0;
  high_surrogate_ = 0;
  utf8_ = {};
  bom_bytes_ = 0;
  literal_size_ = 0;
  depth_ = 0;
  top_is_array_ = false;
  message_open_ = false;
  followed_count_ = 0;
  key_member_ = -1;
  scalar_member_ = -1;
  capturing_ = false;
  line_bytes_ = 0;
  line_done_ = false;
}

void MessageScanner::FinishLine() {
  // A token that broke the line stays broken: ending it would look like a value.
  if (expect_ != Expect::kBroken && (token_ == Token::kNumber || token_ == Token::kLiteral)) {
    const bool number = token_ == Token::kNumber;
    token_ = Token::kNone;
    if (number && !NumberEndsWell()) {
      expect_ = Expect::kBroken;
    } else {
      EndScalar();
    }
  }
  line_well_formed_ = expect_ == Expect::kEnd && token_ == Token::kNone;
  line_was_batch_ = top_is_array_;
}

namespace {

// The objects of a message whose members are looked for.
enum class Node : uint8_t { kNone, kMessage, kParams, kParamsMeta, kResult, kResultMeta, kError };
constexpr size_t kNodeCount = 7;

// What is kept of a member's value: nothing but its presence (or, for an object, the members
// looked for in it), a string decoded, the raw text of a string or a number as of an id, the
// raw text of a number, whether it is `true`.
enum class Kind : uint8_t { kAny, kString, kRaw, kNumber, kTrue };

struct Member {
  Node parent = Node::kNone;
  std::string_view key;
  Kind kind = Kind::kAny;
  // An object value is followed in its turn as this node.
  Node child = Node::kNone;
  // The most of the value's text kept.
  size_t limit = 0;
  // Where the value's text goes, for the kinds that keep one.
  std::string MessageFacts::*text = nullptr;
  // Set when the member is there, whatever its value.
  bool MessageFacts::*present = nullptr;
  // Set when the value is of the kind (kTrue: literally true), however long.
  bool MessageFacts::*fits = nullptr;
  // For a text too long: when there, its head is kept and this marks it cut; else it is dropped.
  bool MessageFacts::*cut = nullptr;
};

using F = MessageFacts;
constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";

// Grouped by the object they are members of, in the order of Node.
constexpr Member kMembers[] = {
    {.parent = Node::kMessage,
     .key = "id",
     .kind = Kind::kRaw,
     .limit = kMaxSpelledIdBytes,
     .text = &F::id,
     .present = &F::has_id},
    {.parent = Node::kMessage,
     .key = "method",
     .kind = Kind::kString,
     .limit = kMaxMethodBytes,
     .text = &F::method,
     .fits = &F::has_method},
    {.parent = Node::kMessage, .key = "result", .child = Node::kResult, .present = &F::has_result},
    {.parent = Node::kMessage, .key = "error", .child = Node::kError, .present = &F::has_error},
    {.parent = Node::kMessage, .key = "params", .child = Node::kParams},
    {.parent = Node::kParams,
     .key = "requestId",
     .kind = Kind::kRaw,
     .limit = kMaxSpelledIdBytes,
     .text = &F::request_id},
    {.parent = Node::kParams,
     .key = "name",
     .kind = Kind::kString,
     .limit = kMaxNameBytes,
     .text = &F::params_name},
    {.parent = Node::kParams,
     .key = "protocolVersion",
     .kind = Kind::kString,
     .limit = kMaxNameBytes,
     .text = &F::params_protocol_version},
    {.parent = Node::kParams,
     .key = "progressToken",
     .kind = Kind::kRaw,
     .limit = kMaxSpelledIdBytes,
     .text = &F::params_progress_token},
    {.parent = Node::kParams, .key = "_meta", .child = Node::kParamsMeta},
    {.parent = Node::kParamsMeta,
     .key = "progressToken",
     .kind = Kind::kRaw,
     .limit = kMaxSpelledIdBytes,
     .text = &F::meta_progress_token},
    {.parent = Node::kParamsMeta,
     .key = "traceparent",
     .kind = Kind::kString,
     .limit = kMaxNameBytes,
     .text = &F::meta_traceparent},
    {.parent = Node::kParamsMeta,
     .key = kProtocolVersionKey,
     .kind = Kind::kString,
     .limit = kMaxNameBytes,
     .text = &F::meta_protocol_version},
    {.parent = Node::kParamsMeta,
     .key = kSubscriptionIdKey,
     .kind = Kind::kRaw,
     .limit = kMaxSpelledIdBytes,
     .text = &F::meta_subscription_id},
    {.parent = Node::kResult,
     .key = "protocolVersion",
     .kind = Kind::kString,
     .limit = kMaxNameBytes,
     .text = &F::result_protocol_version},
    {.parent = Node::kResult, .key = "isError", .kind = Kind::kTrue, .fits = &F::result_is_error},
    {.parent = Node::kResult, .key = "_meta", .child = Node::kResultMeta},
    {.parent = Node::kResultMeta,
     .key = kSubscriptionIdKey,
     .kind = Kind::kRaw,
     .limit = kMaxSpelledIdBytes,
     .text = &F::result_subscription_id},
    {.parent = Node::kError,
     .key = "code",
     .kind = Kind::kNumber,
     .limit = kMaxSpelledIdBytes,
     .text = &F::error_code},
    {.parent = Node::kError,
     .key = "message",
     .kind = Kind::kString,
     .limit = kMaxErrorMessageBytes,
     .text = &F::error_message,
     .cut = &F::error_message_cut},
};
constexpr int kMemberCount = static_cast<int>(std::size(kMembers));
static_assert(kMemberCount <= 32, "a bit of MessageScanner::members_set_ each");

// A longer key is none of those looked for.
constexpr size_t kMaxKeyBytes = [] {
  size_t longest = 0;
  for (const Member& member : kMembers) longest = std::max(longest, member.key.size());
  return longest;
}();

struct MemberRange {
  int first = 0;
  int end = 0;
};
constexpr std::array<MemberRange, kNodeCount> kMembersOf = [] {
  std::array<MemberRange, kNodeCount> ranges{};
  for (int i = kMemberCount - 1; i >= 0; --i) {
    MemberRange& range = ranges[static_cast<size_t>(kMembers[i].parent)];
    if (range.end == 0) range.end = i + 1;
    range.first = i;
  }
  return ranges;
}();
static_assert(
    [] {
      for (size_t node = 0; node < kNodeCount; ++node) {
        for (int i = kMembersOf[node].first; i < kMembersOf[node].end; ++i) {
          if (kMembers[i].parent != static_cast<Node>(node)) return false;
        }
      }
      return true;
    }(),
    "the members of each object are listed together");

// How many objects deep the members of `node` are followed, `node` included.
constexpr int LevelsFrom(Node node) {
  int below = 0;
  const MemberRange range = kMembersOf[static_cast<size_t>(node)];
  for (int i = range.first; i < range.end; ++i) {
    if (kMembers[i].child != Node::kNone) below = std::max(below, LevelsFrom(kMembers[i].child));
  }
  return 1 + below;
}

// The members of `node` and of the objects below it, a bit each.
constexpr uint32_t MembersUnder(Node node) {
  uint32_t members = 0;
  const MemberRange range = kMembersOf[static_cast<size_t>(node)];
  for (int i = range.first; i < range.end; ++i) {
    members |= uint32_t{1} << i;
    if (kMembers[i].child != Node::kNone) members |= MembersUnder(kMembers[i].child);
  }
  return members;
}
constexpr std::array<uint32_t, kNodeCount> kMembersUnder = [] {
  std::array<uint32_t, kNodeCount> members{};
  for (size_t node = 0; node < kNodeCount; ++node) {
    members[node] = MembersUnder(static_cast<Node>(node));
  }
  return members;
}();

// The member of `node` the key names, or -1.
int FindMember(uint8_t node, std::string_view key) {
  const MemberRange range = kMembersOf[node];
  for (int i = range.first; i < range.end; ++i) {
    const std::string_view candidate = kMembers[i].key;
    if (candidate.size() == key.size() && candidate[0] == key[0] && candidate == key) return i;
  }
  return -1;
}

// The length of `text` without a UTF-8 sequence that its end cuts.
size_t WholeSequencesEnd(std::string_view text) {
  for (size_t back = 1; back <= std::min<size_t>(4, text.size()); ++back) {
    const auto byte = static_cast<uint8_t>(text[text.size() - back]);
    if (byte < 0x80) break;
    if (byte >= 0xC0) {
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      return back < length ? text.size() - back : text.size();
    }
  }
  return text.size();
}

}  // namespace

// Undoes what the members in `members` have set; of members with equal keys the last wins, as in
// the reader, and a message starts with nothing set.
void MessageScanner::ClearMembers(uint32_t members) {
  for (uint32_t set = members_set_ & members; set != 0; set &= set - 1) {
    const Member& member = kMembers[std::countr_zero(set)];
    if (member.text != nullptr) (facts_.*member.text).clear();
    if (member.present != nullptr) facts_.*member.present = false;
    if (member.fits != nullptr) facts_.*member.fits = false;
    if (member.cut != nullptr) facts_.*member.cut = false;
  }
  members_set_ &= ~members;
}

void MessageScanner::StartMember(int index, uint64_t offset) {
  const Member& member = kMembers[index];
  const uint32_t bit = uint32_t{1} << index;
  ClearMembers(bit | kMembersUnder[static_cast<size_t>(member.child)]);
  members_set_ |= bit;
  if (member.present != nullptr) facts_.*member.present = true;
  if (member.text == &MessageFacts::id) facts_.id_begin = offset;
}

void MessageScanner::EndMember(std::string_view literal) {
  const Member& member = kMembers[scalar_member_];
  if (member.kind == Kind::kTrue) {
    facts_.*member.fits = literal == "true";
    return;
  }
  if (member.fits != nullptr) facts_.*member.fits = true;
  if (member.cut != nullptr) facts_.*member.cut = capture_overflow_;
  if (member.text == &MessageFacts::id) facts_.id_end = line_bytes_;
}

bool MessageScanner::DecodesCapture() const {
  return string_is_key_ || kMembers[scalar_member_].kind == Kind::kString;
}

bool MessageScanner::KeepsRawString() const { return kMembers[scalar_member_].kind == Kind::kRaw; }

void MessageScanner::StartKey() {
  token_ = Token::kString;
  string_is_key_ = true;
  capturing_ = InFollowed();
  capture_overflow_ = false;
  capture_.clear();
  capture_field_ = nullptr;
  capture_limit_ = kMaxKeyBytes;
}

void MessageScanner::Capture(std::string_view bytes) {
  if (capture_overflow_) return;
  std::string& to = capture_field_ != nullptr ? facts_.*capture_field_ : capture_;
  const size_t limit = capture_limit_;
  if (to.size() + bytes.size() <= limit) {
    to += bytes;
    return;
  }
  capture_overflow_ = true;
  if (string_is_key_ || kMembers[scalar_member_].cut == nullptr) {
    to.clear();
    return;
  }
  // A text people read keeps its head, cut where a character begins.
  to += bytes.substr(0, limit - to.size());
  to.erase(WholeSequencesEnd(to));
}

void MessageScanner::StartValue(char c, uint64_t offset) {
  const int member = InFollowed() ? key_member_ : -1;
  if (member >= 0) StartMember(member, offset);
  capturing_ = false;
  scalar_member_ = -1;
  if (c == '{' || c == '[') {
    OpenContainer(c == '{', member);
    return;
  }
  if (c == '"') {
    token_ = Token::kString;
    string_is_key_ = false;
  } else if (c == '-' || IsDigit(c)) {
    token_ = Token::kNumber;
    StartNumber(c);
  } else if (c >= 'a' && c <= 'z') {
    token_ = Token::kLiteral;
    literal_size_ = 0;
    literal_[literal_size_++] = c;
  } else {
    expect_ = Expect::kBroken;
    return;
  }
  if (member < 0) return;
  const Member& looked_for = kMembers[member];
  bool kept = false;
  switch (looked_for.kind) {
    case Kind::kAny:
      return;
    case Kind::kString:
      kept = token_ == Token::kString;
      break;
    case Kind::kRaw:
      kept = token_ != Token::kLiteral;
      break;
    case Kind::kNumber:
      kept = token_ == Token::kNumber;
      break;
    case Kind::kTrue:
      kept = token_ == Token::kLiteral;
      break;
  }
  if (!kept) return;
  scalar_member_ = member;
  if (looked_for.text == nullptr) return;
  capturing_ = true;
  capture_overflow_ = false;
  capture_field_ = looked_for.text;
  capture_limit_ = looked_for.limit;
  // A raw text keeps the quotation mark or the character that opened it.
  if (looked_for.kind != Kind::kString) facts_.*capture_field_ += c;
}

void MessageScanner::EndKey() {
  string_is_key_ = false;
  key_member_ =
      capturing_ && !capture_overflow_ ? FindMember(followed_[followed_count_ - 1], capture_) : -1;
  capturing_ = false;
  expect_ = Expect::kColon;
}

void MessageScanner::EndScalar() {
  std::string_view literal;
  if (literal_size_ > 0) {
    literal = std::string_view(literal_.data(), literal_size_);
    literal_size_ = 0;
    if (literal != "true" && literal != "false" && literal != "null") {
      expect_ = Expect::kBroken;
      return;
    }
  }
  if (scalar_member_ >= 0) {
    EndMember(literal);
    scalar_member_ = -1;
    capturing_ = false;
  }
  AfterValue();
}

bool MessageScanner::EndEscape(char c) {
  if (c == 'u') {
    unicode_digits_ = 4;
    unicode_value_ = 0;
    return true;
  }
  // After a high surrogate only the escape of a low one may come.
  if (high_surrogate_ != 0) return false;
  char decoded = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      decoded = c;
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    default:
      return false;
  }
  if (capturing_ && DecodesCapture()) Capture(std::string_view(&decoded, 1));
  return true;
}

bool MessageScanner::EndUnicodeEscape() {
  const uint32_t value = unicode_value_;
  const bool high = value >= 0xD800 && value <= 0xDBFF;
  const bool low = value >= 0xDC00 && value <= 0xDFFF;
  if (high_surrogate_ != 0) {
    if (!low) return false;
    const uint32_t code_point = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (value - 0xDC00);
    high_surrogate_ = 0;
    CaptureCodePoint(code_point);
    return true;
  }
  if (low) return false;
  if (high) {
    high_surrogate_ = value;
    return true;
  }
  CaptureCodePoint(value);
  return true;
}

void MessageScanner::CaptureCodePoint(uint32_t code_point) {
  if (!capturing_ || !DecodesCapture()) return;
  char bytes[4];
  size_t size = 0;
  if (code_point < 0x80) {
    bytes[size++] = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    bytes[size++] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[size++] = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    bytes[size++] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[size++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    bytes[size++] = static_cast<char>(0xF0 | (code_point >> 18));
    bytes[size++] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  Capture(std::string_view(bytes, size));
}

void MessageScanner::StartNumber(char c) {
  number_part_ = NumberPart::kSign;
  number_significant_ = false;
  number_lead_exponent_ = 0;
  number_exponent_ = 0;
  number_exponent_negative_ = false;
  number_order_ = 0;
  number_compared_ = 0;
  if (c != '-') TakeNumberChar(c);
}

// One more character of a number, as RFC 8259's grammar has it; false when it breaks the
// grammar. Digits also go to the overflow test.
bool MessageScanner::TakeNumberChar(char c) {
  const bool digit = IsDigit(c);
  const bool exponent_mark = c == 'e' || c == 'E';
  const auto significant_digit = [this](char d) {
    if (number_order_ != 0) return;
    if (number_compared_ < kOverflowDigits.size()) {
      const char bound = kOverflowDigits[number_compared_++];
      if (d != bound) number_order_ = d < bound ? -1 : 1;
    } else if (d != '0') {
      number_order_ = 1;
    }
  };
  switch (number_part_) {
    case NumberPart::kSign:
      if (!digit) return false;
      number_part_ = c == '0' ? NumberPart::kZero : NumberPart::kInteger;
      break;
    case NumberPart::kZero:
      if (c == '.') {
        number_part_ = NumberPart::kPoint;
        return true;
      }
      if (!exponent_mark) return false;
      number_part_ = NumberPart::kExponentMark;
      return true;
    case NumberPart::kInteger:
      if (c == '.') {
        number_part_ = NumberPart::kPoint;
        return true;
      }
      if (exponent_mark) {
        number_part_ = NumberPart::kExponentMark;
        return true;
      }
      if (!digit) return false;
      break;
    case NumberPart::kPoint:
    case NumberPart::kFraction:
      if (exponent_mark && number_part_ == NumberPart::kFraction) {
        number_part_ = NumberPart::kExponentMark;
        return true;
      }
      if (!digit) return false;
      number_part_ = NumberPart::kFraction;
      if (!number_significant_) {
        if (c == '0') {
          --number_lead_exponent_;
          return true;
        }
        number_significant_ = true;
      }
      significant_digit(c);
      return true;
    case NumberPart::kExponentMark:
      if (c == '+' || c == '-') {
        number_exponent_negative_ = c == '-';
        number_part_ = NumberPart::kExponentSign;
        return true;
      }
      [[fallthrough]];
    case NumberPart::kExponentSign:
    case NumberPart::kExponent:
      if (!digit) return false;
      number_part_ = NumberPart::kExponent;
      number_exponent_ = std::min(number_exponent_ * 10 + (c - '0'), kExponentCap);
      return true;
  }
  // An integer digit.
  if (!number_significant_ && c != '0') number_significant_ = true;
  if (number_significant_) {
    ++number_lead_exponent_;
    significant_digit(c);
  }
  return true;
}

// Whether the number is complete and a double holds it: the reader takes no infinity.
bool MessageScanner::NumberEndsWell() const {
  switch (number_part_) {
    case NumberPart::kZero:
    case NumberPart::kInteger:
    case NumberPart::kFraction:
    case NumberPart::kExponent:
      break;
    default:
      return false;
  }
  if (!number_significant_) return true;
  // The decimal exponent of the first significant digit.
  const int64_t exponent = number_lead_exponent_ - 1 +
                           (number_exponent_negative_ ? -number_exponent_ : number_exponent_);
  if (exponent != 308) return exponent < 308;
  return number_order_ < 0 || (number_order_ == 0 && number_compared_ < kOverflowDigits.size());
}

void MessageScanner::OpenContainer(bool object, int member) {
  if (depth_ + 1 >= kMaxDepth) {
    expect_ = Expect::kBroken;
    return;
  }
  is_object_[depth_] = object;
  ++depth_;
  if (depth_ == 1) top_is_array_ = !object;
  if (object && !message_open_ && (depth_ == 1 || (depth_ == 2 && top_is_array_))) {
    message_open_ = true;
    message_depth_ = depth_;
    followed_[0] = static_cast<uint8_t>(Node::kMessage);
    followed_count_ = 1;
    // Field by field, so that the strings keep their room from one message to the next.
    ClearMembers(~uint32_t{0});
    facts_.id_begin = facts_.id_end = 0;
  } else if (object && member >= 0 && kMembers[member].child != Node::kNone) {
    static_assert(LevelsFrom(Node::kMessage) <= kFollowedLevels);
    followed_[followed_count_++] = static_cast<uint8_t>(kMembers[member].child);
  }
  expect_ = object ? Expect::kKeyOrClose : Expect::kValueOrCloseArray;
}

bool MessageScanner::CloseContainer(bool object) {
  if (depth_ == 0 || is_object_[depth_ - 1] != object) {
    expect_ = Expect::kBroken;
    return false;
  }
  const bool message_closed = message_open_ && object && depth_ == message_depth_;
  if (InFollowed()) --followed_count_;
  --depth_;
  if (message_closed) message_open_ = false;
  AfterValue();
  return message_closed;
}

void MessageScanner::AfterValue() {
  if (depth_ == 0) {
    expect_ = Expect::kEnd;
  } else {
    expect_ = is_object_[depth_ - 1] ? Expect::kCommaOrCloseObject : Expect::kCommaOrCloseArray;
  }
}

}  // namespace halvoren
