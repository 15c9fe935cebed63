// The forms the application's features declare, as the page's generated
// modules and the stored copies rely on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/features.hpp"
#include "core/form.hpp"

namespace {

TEST(FeatureForms, EveryDeclaredFormIsOneColumnPerKeyWithItsDefaultAndTextCredentials) {
  std::set<std::string> names;
  std::set<std::string> with_forms;
  for (const auto& module : app::features()) {
    for (const auto& form : module.forms) {
      SCOPED_TRACE(std::string(module.id) + "/" + std::string(form.name));
      with_forms.emplace(module.id);
      EXPECT_TRUE(names.emplace(form.name).second) << "two forms share a name";
      ASSERT_TRUE(form.defaults.is_object());
      ASSERT_EQ(form.defaults.size(), form.columns.size()) << "a key is written twice or not at all";
      std::size_t i = 0;
      for (auto it = form.defaults.begin(); it != form.defaults.end(); ++it, ++i) {
        const auto& column = form.columns[i];
        EXPECT_EQ(it.key(), column.key) << "defaults out of column order";
        EXPECT_EQ(form.position(column.key), i) << column.key;
        if (!column.choices.empty()) {
          ASSERT_TRUE(it.value().is_string()) << column.key;
          EXPECT_NE(std::find(column.choices.begin(), column.choices.end(), it.value().get<std::string>()),
                    column.choices.end())
              << column.key;
        }
        // A credential is a text: the page and the stored copy blank it to "".
        if (column.stored != core::form::Stored::keep) {
          EXPECT_TRUE(it.value().is_string()) << column.key;
        }
      }
      // The stored copy of the defaults keeps every key where it was.
      auto stored = form.stored_copy(form.defaults, [](std::string_view, std::string_view v) { return std::string(v); });
      EXPECT_EQ(stored.dump(), form.defaults.dump());
    }
  }
  // The tool pages' forms; music's page keeps its own.
  for (const char* id : {"network", "bilibili", "media", "aria2"}) EXPECT_TRUE(with_forms.contains(id)) << id;
}

}  // namespace
