/*
 * Exercises the JSON codec: how dumpJSON escapes and orders output, parseJSON's first-value and
 * whole-text modes, and the kMaxJsonDepth nesting limit. It also tests JsonFields, which binds key
 * names to typed destinations and reports through apply whether every present value had the right
 * type. OrderedJson keeps insertion order and SortedJson sorts keys.
 */
#include "json_codec.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(JsonCodecTest, DumpEscapesHtmlCharactersAndLineSeparators) {
  OrderedJson v = {{"a<b>", "x & y \xE2\x80\xA8 \xE2\x80\xA9 é"}};
  EXPECT_EQ(dumpJSON(v), R"({"a\u003cb\u003e":"x \u0026 y \u2028 \u2029 é"})");
}

TEST(JsonCodecTest, DumpReplacesInvalidUtf8) {
  OrderedJson v = {{"name", std::string("a\xFF"
                                        "b")}};
  // The invalid byte becomes U+FFFD, which is three bytes in UTF-8, and the bytes around it are
  // kept.
  EXPECT_EQ(dumpJSON(v),
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(JsonCodecTest, RecordsKeepFieldOrderMapsSortByKey) {
  OrderedJson record = OrderedJson::object();
  record["id"] = "1";
  record["name"] = "n";
  record["kind"] = "pdf";
  EXPECT_EQ(dumpJSON(record), R"({"id":"1","name":"n","kind":"pdf"})");
  SortedJson map = {{"version", "1.0.0"}, {"pinSet", false}, {"Z", 1}};
  // Keys sort by byte value, so upper-case Z comes before lower-case keys.
  EXPECT_EQ(dumpJSON(map), R"({"Z":1,"pinSet":false,"version":"1.0.0"})");
}

TEST(JsonCodecTest, IndentedFormUsesTwoSpacesAndNoTrailingNewline) {
  OrderedJson v = OrderedJson::object();
  v["a"] = OrderedJson::array({1});
  v["b"] = nullptr;
  EXPECT_EQ(dumpJSON(v, 2), "{\n  \"a\": [\n    1\n  ],\n  \"b\": null\n}");
}

TEST(JsonCodecTest, ParseTakesTheFirstValueOrTheWholeText) {
  // With the flag false, only the first value must be well formed and the text after it is
  // ignored; with true, anything but white space after it fails.
  EXPECT_TRUE(parseJSON(R"({"a":1} trailing)", false));
  EXPECT_FALSE(parseJSON(R"({"a":1} trailing)", true));
  EXPECT_TRUE(parseJSON(" {\"a\":1}\n ", true));
  // Empty or blank text, unclosed or cut values, a partial literal and invalid UTF-8 inside a
  // string all yield no value.
  for (const char* bad : {"", "   ", "{", R"({"a":})", "nul", "{\"a\":\"\xFF\"}"}) {
    EXPECT_FALSE(parseJSON(bad, false)) << bad;
  }
}

// Nesting `depth` levels of arrays or objects around a number.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  // An object level costs five bytes to open and one to close, so depth*6+1 covers either form.
  text.reserve(depth * 6 + 1);
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

struct DepthCase {
  std::size_t depth;
  bool objects;
  bool accepted;
};

class DepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DepthTest, NestingDeeperThanTheLimitIsRefused) {
  const DepthCase& c = GetParam();
  std::string text = nested(c.depth, c.objects);
  std::optional<OrderedJson> value = parseJSON(text, true);
  // Depth counts every array or object, so nested(64) is the deepest text accepted and nested(65)
  // is refused.
  ASSERT_EQ(value.has_value(), c.accepted) << c.depth << (c.objects ? " objects" : " arrays");
  if (!value) return;
  // What is accepted can be copied and dumped back to the same text.
  OrderedJson copy = *value;
  EXPECT_EQ(dumpJSON(copy), text);
  // The same depth counted from an enclosing object, with text after the first value, is read.
  EXPECT_TRUE(parseJSON("{\"k\":" + nested(c.depth - 1, c.objects) + "} tail", false));
}

TEST_P(DepthTest, DeepValueInsideAFieldIsRefusedWhateverFollows) {
  const DepthCase& c = GetParam();
  std::string inner = nested(c.depth - 1, c.objects);
  // The object and the array add two levels to inner's depth-1, giving depth+1: depth 63 gives 64
  // and is accepted, while depth 64 gives 65 and is refused.
  std::optional<OrderedJson> value = parseJSON("{\"jobs\":[" + inner + "]}", false);
  // One level for the object, one for the array: two more than `inner`.
  EXPECT_EQ(value.has_value(), c.depth + 1 <= kMaxJsonDepth) << c.depth;
}

INSTANTIATE_TEST_SUITE_P(Table, DepthTest,
                         ::testing::Values(DepthCase{1, false, true}, DepthCase{63, false, true},
                                           DepthCase{64, false, true}, DepthCase{65, false, false},
                                           DepthCase{200000, false, false},
                                           DepthCase{63, true, true}, DepthCase{64, true, true},
                                           DepthCase{65, true, false},
                                           DepthCase{200000, true, false}));

TEST(JsonCodecTest, DeepButUnclosedTextIsRefusedToo) {
  EXPECT_FALSE(parseJSON(std::string(200000, '['), false));
  // Sixty-four open brackets stay within the limit, yet they are refused because the text never
  // closes.
  EXPECT_FALSE(parseJSON(std::string(64, '['), false));
  // Many values side by side are not nesting.
  std::string wide = "[";
  for (int i = 0; i < 10000; ++i) wide += "[1],";
  wide += "[1]]";
  // Ten thousand and one sibling arrays sit only two levels deep, so width is not limited.
  EXPECT_TRUE(parseJSON(wide, true));
}

struct Target {
  std::string id;
  std::int64_t count = -1;
  bool flag = false;
};

JsonFields fieldsOf(Target* t) {
  JsonFields f;
  // Each name is registered as written; apply matches keys to it regardless of case, so "ID" here
  // takes the "id" key.
  f.text("ID", &t->id).integer("Count", &t->count).boolean("flag", &t->flag);
  return f;
}

struct ApplyCase {
  const char* json;
  bool ok;
  std::string id;
  std::int64_t count;
  bool flag;
};

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, FillsFieldsByNameIgnoringCase) {
  const ApplyCase& c = GetParam();
  Target t;
  auto value = parseJSON(c.json, true);
  ASSERT_TRUE(value) << c.json;
  // apply still fills the fields that have the right type when another field fails; in the
  // wrong-type row, count is written although the result is false.
  EXPECT_EQ(fieldsOf(&t).apply(*value), c.ok) << c.json;
  EXPECT_EQ(t.id, c.id) << c.json;
  EXPECT_EQ(t.count, c.count) << c.json;
  EXPECT_EQ(t.flag, c.flag) << c.json;
}

// Integers must have no fraction or exponent, even when whole, as with 150.0 or 1e2. 2^63 is one
// past the int64 maximum and is refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyTest,
    ::testing::Values(
        ApplyCase{R"({"id":"x","count":3,"flag":true})", true, "x", 3, true},
        ApplyCase{R"({"ID":"x"})", true, "x", -1, false},
        ApplyCase{R"({"iD":"x","COUNT":-7})", true, "x", -7, false},
        ApplyCase{R"({"other":1,"id":"y"})", true, "y", -1, false},       // unknown keys
        ApplyCase{R"({"id":null,"count":null})", true, "", -1, false},    // null: unchanged
        ApplyCase{R"({"id":5,"count":2})", false, "", 2, false},          // one wrong type
        ApplyCase{R"({"id":"a","count":150.0})", false, "a", -1, false},  // no fractions
        ApplyCase{R"({"count":1e2})", false, "", -1, false},
        ApplyCase{R"({"count":"150"})", false, "", -1, false},
        ApplyCase{R"({"count":9223372036854775808})", false, "", -1, false},  // overflow
        ApplyCase{R"({"count":9223372036854775807})", true, "", 9223372036854775807, false},
        ApplyCase{R"({"flag":1})", false, "", -1, false},
        ApplyCase{R"(["id","x"])", false, "", -1, false},  // not an object
        ApplyCase{R"("text")", false, "", -1, false}));

TEST(JsonCodecTest, AnOptionalIntegerStaysEmptyWhenAbsentOrNull) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
    bool typed;
  };
  const Case cases[] = {{R"({})", std::nullopt, true},
                        {R"({"n":null})", std::nullopt, true},
                        {R"({"n":-1})", -1, true},
                        {R"({"N":0})", 0, true},
                        {R"({"n":"3"})", std::nullopt, false},
                        {R"({"n":2.5})", std::nullopt, false}};
  for (const Case& c : cases) {
    std::optional<std::int64_t> n;
    // typed is false only for a present non-integer value; absence and null leave n empty and
    // still succeed.
    EXPECT_EQ(JsonFields().optionalInteger("n", &n).apply(*parseJSON(c.text, true)), c.typed)
        << c.text;
    EXPECT_EQ(n, c.expected) << c.text;
  }
}

TEST(JsonCodecTest, ExactNameWinsOverCaseInsensitiveMatch) {
  struct {
    std::string lower, upper;
  } t;
  JsonFields f;
  // Both names match "NAME" regardless of case; the exact match is preferred, so each key reaches
  // its own field.
  f.text("name", &t.lower).text("NAME", &t.upper);
  ASSERT_TRUE(f.apply(*parseJSON(R"({"NAME":"u","name":"l"})", true)));
  EXPECT_EQ(t.lower, "l");
  EXPECT_EQ(t.upper, "u");
}

}  // namespace
}  // namespace tamsel
