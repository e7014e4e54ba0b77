// Reading goes through the library's SAX interface: the library supplies the RFC 8259 grammar,
// UTF-8 validation, the surrogate rules and the byte-order-mark skip; this handler adds the
// nesting limit, the integer/floating split and the building of our own values.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace halvoren {
namespace {

// Walks the text for the library and remembers how far it has read. The library hands every
// integer over as a number, so "-0" and "0" look alike; only the position tells them apart.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *furthest_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

class ValueBuilder {
 public:
  using Json = nlohmann::json;

  ValueBuilder(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  std::optional<JsonValue> TakeResult() {
    if (!done_) return std::nullopt;
    return std::move(result_);
  }

  bool null() { return Add(JsonValue(nullptr)); }
  bool boolean(bool value) { return Add(JsonValue(value)); }

  bool number_integer(Json::number_integer_t value) {
    if (value == 0 && ZeroWasNegative()) return Add(JsonValue(-0.0));
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
      return Add(JsonValue(static_cast<double>(value)));
    return Add(JsonValue(static_cast<int32_t>(value)));
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    if (value == 0 && ZeroWasNegative()) return Add(JsonValue(-0.0));
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return Add(JsonValue(static_cast<double>(value)));
    return Add(JsonValue(static_cast<int32_t>(value)));
  }

  bool number_float(Json::number_float_t value, const std::string& /*text*/) {
    if (!std::isfinite(value)) return false;
    return Add(JsonValue(value));
  }

  bool string(std::string& value) { return Add(JsonValue(std::move(value))); }
  bool binary(Json::binary_t& /*value*/) { return false; }

  bool start_object(std::size_t /*size*/) { return Open(true); }
  bool key(std::string& key) {
    stack_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }

  bool start_array(std::size_t /*size*/) { return Open(false); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

 private:
  // The library reads one character past a number before reporting it, except at the end of
  // the text. A zero-valued integer token is "0" or "-0": find its digit and look before it.
  bool ZeroWasNegative() const {
    const size_t read = static_cast<size_t>(*furthest_ - text_.data());
    size_t digit = 0;
    if (read == text_.size() && read > 0 && text_[read - 1] == '0') {
      digit = read - 1;
    } else if (read >= 2) {
      digit = read - 2;
    } else {
      return false;
    }
    return digit > 0 && text_[digit - 1] == '-';
  }

  // A container being read. An object's members are collected in the order of the text and
  // sorted once at its end: inserting each into sorted order moved, for keys in descending
  // order, every member already there, which made a large object cost quadratic time.
  struct Frame {
    bool is_object;
    std::vector<JsonObject::Member> members;
    JsonArray entries;
    std::string key;
  };

  bool Open(bool is_object) {
    if (static_cast<int>(stack_.size()) + 1 >= kJsonMaxDepth) return false;
    stack_.push_back(Frame{is_object, {}, {}, {}});
    return true;
  }

  bool Close() {
    Frame finished = std::move(stack_.back());
    stack_.pop_back();
    if (finished.is_object)
      return Add(JsonValue(JsonObject::FromMembers(std::move(finished.members))));
    return Add(JsonValue(std::move(finished.entries)));
  }

  bool Add(JsonValue value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      done_ = true;
      return true;
    }
    Frame& open = stack_.back();
    if (open.is_object) {
      open.members.emplace_back(std::move(open.key), std::move(value));
    } else {
      open.entries.push_back(std::move(value));
    }
    return true;
  }

  std::string_view text_;
  const char** furthest_;
  std::vector<Frame> stack_;
  JsonValue result_;
  bool done_ = false;
};

}  // namespace

std::optional<JsonValue> ParseJson(std::string_view text) {
  // The library takes a NUL byte for the end of the text and would ignore whatever follows it.
  // No valid text holds one: a raw NUL is not even allowed inside a string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const char* furthest = text.data();
  ValueBuilder builder(text, &furthest);
  TrackingIterator first(text.data(), &furthest);
  TrackingIterator last(text.data() + text.size(), &furthest);
  const bool parsed =
      nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) return std::nullopt;
  return builder.TakeResult();
}

}  // namespace halvoren
