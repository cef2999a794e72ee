// The JSON reader: the grammar's edges, escapes into UTF-8, and the bounds
// that keep a hostile file from costing more than its own size.
#include "report/json_reader.h"

#include <gtest/gtest.h>

namespace vx::report {
namespace {

TEST(ParseJson, AcceptsJsonAndRefusesTheRestWithWhere) {
  const struct {
    std::string text;
    std::string error;  // empty when the text is JSON
  } cases[] = {
      {"{}", ""},
      {" [ 1 , -0.5e+3 , true , false , null , \"x\" ] ", ""},
      {"{\"a\": {\"b\": [[], {}]}}", ""},
      {"0", ""},
      {"", "unexpected end at byte 0"},
      {"{", "expected a member name at byte 1"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"{\"a\": 1,}", "expected a member name at byte 8"},
      {"[1 2]", "expected ',' or ']' at byte 3"},
      {"[1,]", "not a JSON value at byte 3"},
      {"{} {}", "text after the value at byte 3"},
      {"01", "text after the value at byte 1"},
      {"1.", "bad number at byte 2"},
      {"-", "not a JSON value at byte 1"},
      {"1e", "bad number at byte 2"},
      {"tru", "not a JSON value at byte 0"},
      {"\"open", "unterminated string at byte 5"},
      {"\"tab\there\"", "control character in a string at byte 4"},
      {"\"\\x\"", "bad escape at byte 3"},
      {"\"\\u12G4\"", "bad \\u escape at byte 6"},
      {"\"\\u12\"", "short \\u escape at byte 3"},
      {"'single'", "not a JSON value at byte 0"},
  };
  for (const auto& c : cases) {
    JsonValue v;
    std::string error;
    EXPECT_EQ(ParseJson(c.text, &v, &error), c.error.empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ParseJson, StringsDecodeToUtf8) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("q\" b\\ s\/ \b\f\n\r\t")", "q\" b\\ s/ \b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},              // a lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},                // a lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},      // high surrogate, then no low one
      {"\"\xD0\x9E\"", "\xD0\x9E"},                   // UTF-8 as it stands
  };
  for (const auto& c : cases) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(c.text, &v, &error)) << c.text << ": " << error;
    EXPECT_EQ(v.kind, JsonValue::Kind::kString);
    EXPECT_EQ(v.text, c.value) << c.text;
  }
}

TEST(ParseJson, ObjectsKeepTheirMembersInOrder) {
  JsonValue v;
  std::string error;
  ASSERT_TRUE(ParseJson(R"({"reports": 12, "groups": [{"count": 3, "signature": "a|b"}], "x": null, "reports": 1})",
                        &v, &error))
      << error;
  ASSERT_NE(v.Find("reports"), nullptr);
  EXPECT_EQ(v.Find("reports")->number, 12);  // the first of two members of one name
  EXPECT_EQ(v.Find("missing"), nullptr);
  const JsonValue* groups = v.Find("groups");
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->kind, JsonValue::Kind::kArray);
  ASSERT_EQ(groups->items.size(), 1u);
  EXPECT_EQ(groups->items[0].Find("signature")->text, "a|b");
  EXPECT_EQ(groups->items[0].Find("count")->number, 3);
  EXPECT_EQ(v.Find("x")->kind, JsonValue::Kind::kNull);
  EXPECT_EQ(groups->Find("count"), nullptr);  // an array has no members
}

TEST(ParseJson, DepthAndValueCountAreBounded) {
  JsonLimits limits;
  limits.max_depth = 8;
  limits.max_values = 100;
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(8, '[') + std::string(8, ']'), true},
      {std::string(9, '[') + std::string(9, ']'), false},
      {"{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":{\"g\":{\"h\":1}}}}}}}}", true},
      {"{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":{\"g\":{\"h\":{}}}}}}}}}", false},
  };
  // 99 numbers and the array are 100 values; one more passes the bound.
  std::string ninety_nine = "[0";
  for (int i = 1; i < 99; ++i) ninety_nine += ",0";
  for (const auto& c : cases) {
    JsonValue v;
    std::string error;
    EXPECT_EQ(ParseJson(c.text, &v, &error, limits), c.ok) << c.text << ": " << error;
  }
  JsonValue v;
  std::string error;
  EXPECT_TRUE(ParseJson(ninety_nine + "]", &v, &error, limits)) << error;
  EXPECT_FALSE(ParseJson(ninety_nine + ",0]", &v, &error, limits));
  EXPECT_EQ(error, "too many values at byte 199");
  EXPECT_FALSE(ParseJson(std::string(100000, '['), &v, &error));  // the default bound, long before the end
  EXPECT_EQ(error, "nested too deeply at byte 64");
}

}  // namespace
}  // namespace vx::report
