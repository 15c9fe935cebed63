// How both hosts read a call: the byte-order mark, the JSON checks and the
// rules for "cmd" and "args".

#include "core/request.hpp"

#include <gtest/gtest.h>

namespace {

using base::Json;

TEST(Request, ReadsACallByTheSameRulesForEveryHost) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::string cmd;    // empty: refused
    std::string args;   // the arguments as JSON text, or the refusal
  };
  const Case cases[] = {
      {R"({"cmd":"a","args":{"k":1}})", "a", R"({"k":1})"},
      {bom + R"({"cmd":"a","args":{"k":1}})", "a", R"({"k":1})"},
      {R"({"cmd":"a"})", "a", "{}"},
      {R"({"cmd":"a","args":null})", "a", "{}"},
      {R"({"cmd":"a","args":[]})", "", "invalid request: \"args\" must be an object"},
      {R"({"cmd":"a","args":"{}"})", "", "invalid request: \"args\" must be an object"},
      {R"({"cmd":"a","args":false})", "", "invalid request: \"args\" must be an object"},
      {R"({"args":{}})", "", "invalid request: \"cmd\" must be a text"},
      {R"({"cmd":null})", "", "invalid request: \"cmd\" must be a text"},
      {"[]", "", "invalid request: not a JSON object"},
      {"", "", "invalid request: not a JSON value"},
      {bom, "", "invalid request: not a JSON value"},
      {bom + bom + R"({"cmd":"a"})", "", "invalid request: not a JSON value"},
      {"{\"cmd\":\"a\"} x", "", "invalid request: not a JSON value"},
      {"{\"cmd\":\"a\"}" + std::string(1, '\0') + " x", "", "invalid request: not a JSON value"},
      {"{\"cmd\":\"a\"}" + std::string(1, '\0'), "", "invalid request: not a JSON value"},
      {"{\"cmd\":\"a\",\"args\":" + std::string(600, '[') + std::string(600, ']') + "}", "",
       "invalid request: JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto object = core::request::parse_object(c.text);
    base::Result<core::request::Call> call = object ? core::request::read_call(*object)
                                                    : base::Result<core::request::Call>(base::err(object.error()));
    if (c.cmd.empty()) {
      ASSERT_FALSE(call.ok()) << c.text;
      EXPECT_EQ(call.error(), c.args) << c.text;
    } else {
      ASSERT_TRUE(call.ok()) << c.text << ": " << call.error();
      EXPECT_EQ(call->cmd, c.cmd);
      EXPECT_EQ(base::dump_json(call->args), c.args) << c.text;
    }
  }
  EXPECT_EQ(core::request::without_bom(bom + "x"), "x");
  EXPECT_EQ(core::request::without_bom("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
