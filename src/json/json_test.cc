#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvoren {
namespace {

using namespace std::string_view_literals;

// The compact text alone tells 1 from 1.0 only by kind, so failures name the kind too.
std::string Describe(const std::optional<JsonValue>& value) {
  if (!value) return "nothing";
  static constexpr const char* kKinds[] = {"null",   "boolean", "integer", "floating",
                                           "string", "array",   "object"};
  return std::string(kKinds[value->storage.index()]) + " " +
         WriteJson(*value).value_or("(not writable)");
}

JsonObject ObjectOf(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonObject object;
  for (auto& [key, value] : members) SetMember(object, std::move(key), std::move(value));
  return object;
}

// Containers nested `levels` deep, the kind at each level taken in turn from `kinds` ('o' for
// an object holding "a", 'a' for an array), with a 0 at the bottom.
JsonValue Nested(std::string_view kinds, int levels) {
  JsonValue value = int32_t{0};
  for (int level = levels - 1; level >= 0; --level) {
    if (kinds[level % kinds.size()] == 'o') {
      value = ObjectOf({{"a", std::move(value)}});
    } else {
      value = JsonArray{std::move(value)};
    }
  }
  return value;
}

std::string NestedText(std::string_view kinds, int levels) {
  std::string opening;
  std::string closing;
  for (int level = 0; level < levels; ++level) {
    const bool object = kinds[level % kinds.size()] == 'o';
    opening += object ? "{\"a\":" : "[";
    closing += object ? "}" : "]";
  }
  return opening + "0" + std::string(closing.rbegin(), closing.rend());
}

struct OrderCase {
  std::vector<std::string_view> keys_in_setting_order;
  std::string_view expected_text;
};

TEST(JsonWriterTest, MembersFollowUnsignedByteKeyOrder) {
  const OrderCase kCases[] = {
      {{"a", "B", "aa", "_"}, R"({"B":1,"_":3,"a":0,"aa":2})"},
      {{"ok", "error", "message"}, R"({"error":1,"message":2,"ok":0})"},
      // A byte of 0x80 or above sorts after every ASCII byte, as if unsigned.
      {{"\xC3\xA9", "z", "\x7F"}, "{\"z\":1,\"\x7F\":2,\"\xC3\xA9\":0}"},
      {{"ab", "a", "", "b"}, R"({"":2,"a":1,"ab":0,"b":3})"},
      {{}, "{}"},
  };
  for (const OrderCase& c : kCases) {
    JsonObject object;
    int32_t position = 0;
    for (std::string_view key : c.keys_in_setting_order) {
      SetMember(object, std::string(key), position++);
    }
    EXPECT_EQ(WriteJson(JsonValue(std::move(object))), c.expected_text)
        << "keys set in order: " << testing::PrintToString(c.keys_in_setting_order);
  }
}

TEST(JsonWriterTest, WritesEveryKindCompactly) {
  JsonObject object = ObjectOf({
      {"t", true},
      {"f", false},
      {"n", nullptr},
      {"max", int32_t{2147483647}},
      {"min", int32_t{-2147483647 - 1}},
      {"zero", int32_t{0}},
      {"e", JsonObject()},
      {"o", ObjectOf({{"k", "v"}})},
  });
  EXPECT_EQ(ToJsonLine(JsonValue(std::move(object))),
            R"({"e":{},"f":false,"max":2147483647,"min":-2147483648,"n":null,"o":{"k":"v"},)"
            R"("t":true,"zero":0})"
            "\n");
  EXPECT_EQ(ToJsonLine(JsonObject()), "{}\n");
}

struct EscapeCase {
  std::string_view content;
  std::string_view written;  // Between the quotation marks.
};

TEST(JsonWriterTest, EscapesStringContent) {
  const EscapeCase kCases[] = {
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"</>&'", "\\u003C/>&'"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\0"sv, "\\u0000"},
      {"\x01\x0B\x1B\x1F", "\\u0001\\u000B\\u001B\\u001F"},
      {"\x7F", "\x7F"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // Each maximal ill-formed subpart becomes one U+FFFD.
      {"\xC3\x28", "\xEF\xBF\xBD\x28"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\n", "\xEF\xBF\xBD\\n"},
  };
  for (const EscapeCase& c : kCases) {
    EXPECT_EQ(WriteJson(JsonValue(std::string(c.content))), '"' + std::string(c.written) + '"')
        << "content: " << testing::PrintToString(c.content);
  }
}

TEST(JsonWriterTest, EscapesKeysLikeValues) {
  EXPECT_EQ(ToJsonLine(JsonValue(ObjectOf({{"<\n\xFF", "<\n\xFF"}}))),
            "{\"\\u003C\\n\xEF\xBF\xBD\":\"\\u003C\\n\xEF\xBF\xBD\"}\n");
}

struct DepthCase {
  std::string_view kinds;
  int levels;
  bool within_limit;
};

TEST(JsonDepthTest, OneHundredNinetyNineLevelsPassAndTwoHundredFail) {
  const DepthCase kCases[] = {
      {"o", 199, true},  {"o", 200, false},  {"a", 199, true},  {"a", 200, false},
      {"oa", 199, true}, {"oa", 200, false}, {"ao", 199, true}, {"ao", 200, false},
  };
  for (const DepthCase& c : kCases) {
    const std::string text = NestedText(c.kinds, c.levels);
    const std::optional<JsonValue> parsed = ParseJson(text);
    const std::string line = ToJsonLine(Nested(c.kinds, c.levels));
    if (c.within_limit) {
      EXPECT_EQ(Describe(parsed), Describe(Nested(c.kinds, c.levels)))
          << c.kinds << " x " << c.levels;
      EXPECT_EQ(line, text + "\n") << c.kinds << " x " << c.levels;
    } else {
      EXPECT_FALSE(parsed) << c.kinds << " x " << c.levels;
      EXPECT_EQ(line, "{}\n") << c.kinds << " x " << c.levels;
    }
  }
}

TEST(JsonDepthTest, VeryDeepTextFailsWithoutExhaustingTheStack) {
  EXPECT_FALSE(ParseJson(std::string(1000000, '[')));
  EXPECT_FALSE(ParseJson(NestedText("oa", 100000)));
}

TEST(JsonReaderTest, Rejects) {
  const std::string huge_integer = "1" + std::string(400, '0');
  const std::string_view kTexts[] = {
      "",
      "   ",
      "\t\r\n",
      R"({"a":1,})",
      "[1,2,]",
      "[,]",
      "/* c */ {}",
      "{} // c",
      "# c\n{}",
      R"({"a":"\v"})",
      R"({"a":"\x41"})",
      R"({"a":"\'"})",
      "{\"a\":\"\t\"}",
      "{\"a\":\"\n\"}",
      "{\"a\":\"\r\"}",
      "{\"a\":\"\0\"}"sv,
      "{\"a\":\"\x1F\"}",
      "{'a':1}",
      "['a']",
      "{a:1}",
      "{1:2}",
      R"({"a" 1})",
      "[1 2]",
      R"({"a":1)",
      R"("abc)",
      "01",
      "-01",
      "+1",
      "1.",
      ".5",
      "1e",
      "1e+",
      "-",
      "0x10",
      "{} {}",
      "1 2",
      "{}x",
      "{}\0"sv,
      "{}\0{"sv,
      "\0"sv,
      "NaN",
      "Infinity",
      "-Infinity",
      "True",
      "NULL",
      "\v{}",
      "\f{}",
      "\xC2\xA0{}",
      "1e400",
      "-1e400",
      "[1e400]",
      "1.8e308",
      huge_integer,
      R"("\uD800")",
      R"("\uDC00")",
      R"("\uDBFF\uDBFF")",
      R"("\uD800\u0041")",
      R"("\uD800x")",
      R"("\uDE00\uD83D")",
      R"("\u12")",
      R"("\U0041")",
      "\"\xC3\x28\"",
      "\"\xFF\"",
      "\"\x80\"",
      "\"\xE2\x82\"",
      "\"\xED\xA0\x80\"",
      "\"\xC0\xAF\"",
      "\"\xF4\x90\x80\x80\"",
      "{\"\xFF\":1}",
      "\xEF\xBB\xBF",
      "\xEF\xBB{}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      " \xEF\xBB\xBF{}",
  };
  for (std::string_view text : kTexts) {
    const std::optional<JsonValue> parsed = ParseJson(text);
    EXPECT_FALSE(parsed) << testing::PrintToString(text) << " gave " << Describe(parsed);
  }
}

struct AcceptCase {
  std::string_view text;
  JsonValue expected;
};

TEST(JsonReaderTest, Accepts) {
  const AcceptCase kCases[] = {
      {"{}\r", JsonObject()},
      {"{\"id\":\"x\"}\r", ObjectOf({{"id", "x"}})},
      {"\xEF\xBB\xBF{\"a\":1}", ObjectOf({{"a", int32_t{1}}})},
      {" \t\n\r[] \t\n\r", JsonArray()},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF\x7F\"", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF\x7F"},
      {"42", int32_t{42}},
      {"null", nullptr},
      {"false", false},
      {R"([1,"a",null,true,{}])", JsonArray{int32_t{1}, "a", nullptr, true, JsonObject()}},
      {R"({"id":"a","id":"b"})", ObjectOf({{"id", "b"}})},
      {R"({"b":1,"a":2,"b":3})", ObjectOf({{"a", int32_t{2}}, {"b", int32_t{3}}})},
      {R"({"a":{"x":1},"a":2})", ObjectOf({{"a", int32_t{2}}})},
      {R"({"o":{"k":1,"k":null}})", ObjectOf({{"o", ObjectOf({{"k", nullptr}})}})},
  };
  for (const AcceptCase& c : kCases) {
    EXPECT_EQ(Describe(ParseJson(c.text)), Describe(c.expected)) << testing::PrintToString(c.text);
    EXPECT_TRUE(ParseJson(c.text) == c.expected) << testing::PrintToString(c.text);
  }
}

// The reader collects an object's members and sorts them once; the result must be the object
// that setting each member in the order of the text gives, whatever the order and however many
// keys repeat.
TEST(JsonReaderTest, ObjectIsAsIfEachMemberWereSetInTextOrder) {
  const auto key_at = [](std::string_view shape, int i, int count) -> std::string {
    if (shape == "ascending") return 'k' + std::to_string(100000 + i);
    if (shape == "descending") return 'k' + std::to_string(100000 + count - i);
    if (shape == "one key") return "same";
    if (shape == "few keys") return std::string(1, static_cast<char>('a' + (i * 7) % 5));
    // Prefixes of each other, the empty key, bytes from 0x7F up, and one key written both raw
    // and escaped, in a scrambled order.
    static constexpr std::string_view kKeys[] = {"",    "a",    "ab", "\xC3\xA9",  "B",         "_",
                                                 "abc", "\x7F", "a",  R"(\u00e9)", R"(\u0061b)"};
    return std::string(kKeys[static_cast<size_t>(i * 5 + i / 8) % std::size(kKeys)]);
  };
  for (const std::string_view shape : {"ascending", "descending", "one key", "few keys", "mixed"}) {
    for (const int count : {1, 2, 3, 17, 1000}) {
      SCOPED_TRACE(std::string(shape) + ", " + std::to_string(count) + " members");
      std::string text = "{";
      JsonObject expected;
      for (int i = 0; i < count; ++i) {
        const std::string key = key_at(shape, i, count);
        if (i > 0) text += ',';
        text += '"' + key + "\":" + std::to_string(i);
        const std::optional<JsonValue> read_key = ParseJson('"' + key + '"');
        ASSERT_TRUE(read_key);
        SetMember(expected, std::get<std::string>(read_key->storage), int32_t{i});
      }
      text += "}";
      const std::optional<JsonValue> parsed = ParseJson(text);
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(*parsed == JsonValue(expected))
          << WriteJson(*parsed).value_or("?") << " instead of "
          << WriteJson(JsonValue(expected)).value_or("?");
    }
  }
}

struct NumberCase {
  std::string_view text;
  JsonValue expected;
};

TEST(JsonReaderTest, IntegersOnlyForThirtyTwoBitLiteralsWithoutFractionOrExponent) {
  const NumberCase kCases[] = {
      {"0", int32_t{0}},
      {"2147483647", int32_t{2147483647}},
      {"-2147483648", int32_t{-2147483647 - 1}},
      {"-10", int32_t{-10}},
      {"2147483648", 2147483648.0},
      {"-2147483649", -2147483649.0},
      {"99999999999999999999", 1e20},
      {"-99999999999999999999", -1e20},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"1E-2", 0.01},
      {"0.0", 0.0},
      {"0e0", 0.0},
      {"-0", -0.0},
      {"-0\r", -0.0},
      {"-0 ", -0.0},
      {"\xEF\xBB\xBF-0", -0.0},
      {"\xEF\xBB\xBF"
       "0",
       int32_t{0}},
      {"[-0]", JsonArray{-0.0}},
      {"[0,-0,0]", JsonArray{int32_t{0}, -0.0, int32_t{0}}},
      {"[-1,0,-0]", JsonArray{int32_t{-1}, int32_t{0}, -0.0}},
      {R"({"a":-0,"b":0})", ObjectOf({{"a", -0.0}, {"b", int32_t{0}}})},
  };
  for (const NumberCase& c : kCases) {
    EXPECT_EQ(Describe(ParseJson(c.text)), Describe(c.expected)) << testing::PrintToString(c.text);
  }
}

TEST(JsonRoundTripTest, ParseWriteParseKeepsTheValueAndWritingIsIdempotent) {
  const std::string_view kTexts[] = {
      R"({"b":[1,-2,"x",null,true,false,{}],"a":{"c":"\u003c\u2028\n\u0000"}})",
      " [ ] ",
      R"("\uD83D\uDE00 \u00e9 \/")",
      R"({"k":-2147483648,"f":0.5,"z":-0,"big":2147483648,"tiny":1.5e-7})",
      // Floating values whose shortest text looks like an integer must still read back as such.
      "[1.0,1e2,-3.0,0.0,0.1,1e300,-2.2250738585072014e-308,12345678901234567890]",
      "\xEF\xBB\xBF{\"\xE2\x80\xA8\":\"\x7F<>&\"}\r",
  };
  for (std::string_view text : kTexts) {
    const std::optional<JsonValue> first = ParseJson(text);
    ASSERT_TRUE(first) << text;
    const std::optional<std::string> written = WriteJson(*first);
    ASSERT_TRUE(written) << text;
    const std::optional<JsonValue> second = ParseJson(*written);
    ASSERT_TRUE(second) << *written;
    EXPECT_TRUE(*second == *first) << text << " became " << *written;
    EXPECT_EQ(WriteJson(*second), written) << text;
  }
}

TEST(JsonLookupTest, AsObjectOnlyForObjects) {
  EXPECT_EQ(AsObject(*ParseJson("42")), nullptr);
  EXPECT_EQ(AsObject(*ParseJson("[]")), nullptr);
  EXPECT_EQ(AsObject(*ParseJson(R"("{}")")), nullptr);
  EXPECT_NE(AsObject(*ParseJson("{}")), nullptr);
}

TEST(JsonLookupTest, MemberLookupsNeverConvertBetweenKinds) {
  const std::optional<JsonValue> document =
      ParseJson(R"({"null":null,"false":false,"int":7,"one":1.0,"huge":3000000000,"text":"7",)"
                R"("object":{},"array":[]})");
  ASSERT_TRUE(document);
  const JsonObject& object = *AsObject(*document);

  EXPECT_TRUE(MemberOf(object, "null") && *MemberOf(object, "null") == JsonValue(nullptr));
  EXPECT_TRUE(MemberOf(object, "false") && *MemberOf(object, "false") == JsonValue(false));
  EXPECT_EQ(MemberOf(object, "absent"), nullptr);
  EXPECT_EQ(MemberOf(object, "Int"), nullptr);

  EXPECT_EQ(IntMemberOf(object, "int"), 7);
  for (std::string_view key : {"one", "huge", "text", "null", "false", "object", "absent"}) {
    EXPECT_EQ(IntMemberOf(object, key), std::nullopt) << key;
  }

  ASSERT_NE(StringMemberOf(object, "text"), nullptr);
  EXPECT_EQ(*StringMemberOf(object, "text"), "7");
  EXPECT_EQ(StringMemberOf(object, "int"), nullptr);
  EXPECT_EQ(StringMemberOf(object, "null"), nullptr);

  EXPECT_NE(ObjectMemberOf(object, "object"), nullptr);
  EXPECT_EQ(ObjectMemberOf(object, "array"), nullptr);
  EXPECT_EQ(ObjectMemberOf(object, "null"), nullptr);
}

struct PathCase {
  std::string_view path;
  std::optional<std::string_view> found;  // The compact text of the value found.
};

TEST(JsonLookupTest, ValueAtPathWalksObjectsOnly) {
  const std::optional<JsonValue> document = ParseJson(
      R"({"result":{"tools":[1,2],"browserVersion":"1.2","none":null,"inner":{"x":"deep"}},)"
      R"("text":"abc","array":[{"x":1}],"a.b":1,"":{"":5}})");
  ASSERT_TRUE(document);
  const JsonObject& object = *AsObject(*document);
  const PathCase kCases[] = {
      {"result.tools", "[1,2]"},
      {"result.browserVersion", R"("1.2")"},
      {"result.none", "null"},
      {"result.inner.x", R"("deep")"},
      {"result", R"({"browserVersion":"1.2","inner":{"x":"deep"},"none":null,"tools":[1,2]})"},
      {"result.absent", std::nullopt},
      {"absent.tools", std::nullopt},
      {"text.length", std::nullopt},
      {"array.x", std::nullopt},
      {"array.0", std::nullopt},
      {"result.tools.0", std::nullopt},
      {"result.none.x", std::nullopt},
      {"a.b", std::nullopt},
      {"result.", std::nullopt},
      {".", "5"},
  };
  for (const PathCase& c : kCases) {
    const JsonValue* value = ValueAtPath(object, c.path);
    const std::optional<std::string> text =
        value ? WriteJson(*value) : std::optional<std::string>();
    EXPECT_EQ(text, c.found) << c.path;
  }

  EXPECT_EQ(*StringAtPath(object, "result.browserVersion"), "1.2");
  EXPECT_EQ(StringAtPath(object, "result.tools"), nullptr);
  EXPECT_EQ(ArraySize(*ArrayAtPath(object, "result.tools")), 2u);
  EXPECT_EQ(ArrayAtPath(object, "result.inner"), nullptr);
}

TEST(JsonLookupTest, ResultThatIsAnArrayHoldsNoTools) {
  const std::optional<JsonValue> document = ParseJson(R"({"result":[]})");
  ASSERT_TRUE(document);
  EXPECT_EQ(ValueAtPath(*AsObject(*document), "result.tools"), nullptr);
  EXPECT_EQ(ArrayAtPath(*AsObject(*document), "result.tools"), nullptr);
}

TEST(JsonLookupTest, SetMemberReplacesInPlace) {
  JsonObject object = ObjectOf({{"c", int32_t{1}}, {"b", int32_t{2}}, {"a", int32_t{3}}});
  SetMember(object, "b", "new");
  EXPECT_EQ(object.size(), 3u);
  EXPECT_EQ(WriteJson(JsonValue(object)), R"({"a":3,"b":"new","c":1})");

  JsonValue hello = ObjectOf({{"params", ObjectOf({{"client", ObjectOf({{"name", "x"}})}})}});
  // The object built just above, so each step of the way is there.
  JsonObject* params = AsObject(*AsObject(hello)->Find("params"));
  JsonObject* client = AsObject(*params->Find("client"));
  SetMember(*client, "name", "halvoren-browser-check");
  EXPECT_EQ(WriteJson(hello), R"({"params":{"client":{"name":"halvoren-browser-check"}}})");
}

}  // namespace
}  // namespace halvoren
