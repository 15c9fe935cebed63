#include "core/registry.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using base::Json;
using core::registry::ParamMeta;

constexpr std::array<ParamMeta, 4> kTable{{
    {"url", "", false},
    {"proxy", "--proxy", true},
    {"cookie", "-c", true},
    {"token", "", true},  // sensitive with no option: blanked, never an option
}};

TEST(Registry, SensitiveFlagsAreTheSensitiveRowsWithAnOptionInTableOrder) {
  auto flags = core::registry::sensitive_flags(kTable);
  EXPECT_EQ(flags, (std::vector<std::string_view>{"--proxy", "-c"}));
}

TEST(Registry, SensitiveKeysAreEverySensitiveRowInTableOrderWithOrWithoutAnOption) {
  EXPECT_EQ(core::registry::sensitive_keys(kTable), (std::vector<std::string_view>{"proxy", "cookie", "token"}));
  EXPECT_TRUE(core::registry::sensitive_keys(std::span<const ParamMeta>{}).empty());
}

TEST(Registry, BlanksPresentSensitiveKeysOnlyAndLeavesOtherValuesAlone) {
  struct Case {
    Json form;
    Json stored;
  } cases[] = {
      {Json{{"url", "u"}, {"proxy", "http://a:b@h"}, {"token", "t"}}, Json{{"url", "u"}, {"proxy", ""}, {"token", ""}}},
      {Json{{"url", "u"}}, Json{{"url", "u"}}},  // a missing key is not added
      {Json{{"cookie", 5}}, Json{{"cookie", ""}}},
      {Json::array({"proxy"}), Json::array({"proxy"})},
      {Json(nullptr), Json(nullptr)},
  };
  for (auto& c : cases) {
    Json form = c.form;
    core::registry::blank_sensitive_keys(form, kTable);
    EXPECT_EQ(form, c.stored) << c.form.dump();
  }
}

}  // namespace
