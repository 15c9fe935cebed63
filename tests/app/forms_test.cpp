// The forms the application's features declare, as the page's generated
// modules, the stored copies and the planners rely on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/features.hpp"
#include "core/adapter.hpp"
#include "core/form.hpp"
#include "features/aria2/adapter.hpp"
#include "features/bilibili/adapter.hpp"
#include "features/network/adapter.hpp"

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

// ---------------------------------------------------------------- options

namespace {

using base::Json;
using core::adapter::AdapterPlan;
using core::adapter::PlanResult;

// A credential every feature masks where it shows it: a password in an address.
constexpr std::string_view kSecret = "s3cret";
const std::string kSecretValue = "http://user:s3cret@127.0.0.1:8080/";

// How the tests below plan one form, and what its options need.
struct Planner {
  std::function<PlanResult<AdapterPlan>(const Json& data)> plan;
  // What every plan of the form needs (its address).
  Json base;
  // Columns whose option is written only when other columns hold a value.
  std::map<std::string, Json, std::less<>> needs;
  // Columns whose option the tool is not given: the value becomes the
  // working folder instead.
  std::set<std::string, std::less<>> working_folder;
};

const std::map<std::string, Planner, std::less<>>& planners() {
  static const std::map<std::string, Planner, std::less<>> out = [] {
    std::map<std::string, Planner, std::less<>> m;
    m["network"] = {
        [](const Json& data) {
          return features::network::plan(core::task::TaskIntent::make_form(data), features::network::NetworkCtx{});
        },
        Json{{"url", "https://127.0.0.1/watch"}},
        {{"audioFormat", Json{{"mode", "audio"}}}, {"subtitleLanguages", Json{{"mode", "subtitles"}}}},
        {}};
    m["bilibili"] = {
        [](const Json& data) { return features::bilibili::plan(core::task::TaskIntent::make_form(data)); },
        Json{{"url", "https://127.0.0.1/video/BV1xx411c7mD"}},
        {},
        {}};
    m["aria2"] = {
        [](const Json& data) {
          features::aria2::adapter::Aria2Ctx ctx;
          ctx.trackers = {"udp://127.0.0.1:6969/announce"};
          return features::aria2::adapter::plan(core::task::TaskIntent::make_form(data), ctx);
        },
        Json{{"uri", "http://127.0.0.1/file.iso"}},
        {{"seedRatio", Json{{"seedAfterDownload", true}}}, {"seedTimeMinutes", Json{{"seedAfterDownload", true}}}},
        {"outputDirectory"}};
    return m;
  }();
  return out;
}

// A value of the column's kind other than its default: a credential's is a
// secret the feature must mask.
Json away_from(const core::form::Spec& column, const Json& value) {
  using core::form::Kind;
  switch (column.kind) {
    case Kind::text:
      return column.stored == core::form::Stored::keep ? Json("away-value") : Json(kSecretValue);
    case Kind::boolean: return !value.get<bool>();
    case Kind::whole: {
      auto n = value.get<std::uint32_t>();
      return n == 0 ? 3u : n - 1;
    }
    case Kind::number: return value.get<double>() + 1.5;
    case Kind::choice:
      for (auto name : column.choices)
        if (name != value.get<std::string>()) return std::string(name);
      break;
  }
  return value;
}

// Each place the option stands in an argument list: the option with the
// value after it, or "option=value" as one argument.
std::vector<std::string> occurrences(const std::vector<std::string>& argv, std::string_view flag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == flag) out.push_back(argv[i] + " " + (i + 1 < argv.size() ? argv[i + 1] : std::string()));
    else if (argv[i].starts_with(std::string(flag) + "=")) out.push_back(argv[i]);
  }
  return out;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

Json merged(Json data, const Json& more) {
  for (auto it = more.begin(); it != more.end(); ++it) data[it.key()] = it.value();
  return data;
}

}  // namespace

// The option of each column is written once, in its column: a column moved
// away from its default moves its option in the planned argument list (it
// appears, disappears or takes the new value), and a credential's value
// reaches the tool as given and what is shown only masked.
TEST(FeatureForms, EveryColumnsOptionFollowsItsValueAndACredentialIsShownMasked) {
  std::set<std::string> planned;
  for (const auto& module : app::features()) {
    for (const auto& form : module.forms) {
      const bool has_options = std::any_of(form.columns.begin(), form.columns.end(), [](const auto& c) {
        return !c.flag.empty() || c.stored != core::form::Stored::keep;
      });
      auto found = planners().find(form.name);
      if (found == planners().end()) {
        EXPECT_FALSE(has_options) << "the form \"" << form.name << "\" has options but no planner here";
        continue;
      }
      planned.emplace(form.name);
      const Planner& planner = found->second;
      for (const auto& column : form.columns) {
        if (column.flag.empty() && column.stored == core::form::Stored::keep) continue;
        const std::string key(column.key);
        SCOPED_TRACE(std::string(form.name) + "/" + key);
        Json start = planner.base;
        if (auto need = planner.needs.find(key); need != planner.needs.end()) start = merged(start, need->second);
        const Json at_default = start.contains(key) ? start.at(key) : form.defaults.at(key);
        Json moved = start;
        moved[key] = away_from(column, at_default);
        ASSERT_NE(moved[key], at_default) << "no other value for the column";

        auto before = planner.plan(start);
        auto after = planner.plan(moved);
        ASSERT_FALSE(core::adapter::plan_error(before)) << core::adapter::plan_error(before)->key;
        ASSERT_FALSE(core::adapter::plan_error(after)) << core::adapter::plan_error(after)->key;
        const auto& was = std::get<AdapterPlan>(before);
        const auto& now = std::get<AdapterPlan>(after);

        if (planner.working_folder.contains(key)) {
          EXPECT_EQ(now.working_dir, core::adapter::PlanWorkingDir::at(moved[key].get<std::string>()));
          EXPECT_TRUE(occurrences(now.argv, column.flag).empty()) << joined(now.argv);
        } else if (!column.flag.empty()) {
          EXPECT_NE(occurrences(was.argv, column.flag), occurrences(now.argv, column.flag))
              << "\"" << column.flag << "\" does not follow the column: " << joined(was.argv) << "\n  vs "
              << joined(now.argv);
        }

        if (column.stored != core::form::Stored::keep) {
          // The tool gets the credential as given; the shown list and the
          // title only its mask, the option still there.
          EXPECT_NE(std::find(now.argv.begin(), now.argv.end(), kSecretValue), now.argv.end()) << joined(now.argv);
          EXPECT_EQ(joined(now.argv_redacted).find(kSecret), std::string::npos) << joined(now.argv_redacted);
          EXPECT_EQ(now.title.find(kSecret), std::string::npos) << now.title;
          EXPECT_EQ(now.argv_redacted.size(), now.argv.size());
          if (!column.flag.empty()) {
            EXPECT_FALSE(occurrences(now.argv_redacted, column.flag).empty());
          }
        }
      }
    }
  }
  for (const auto& [name, planner] : planners()) EXPECT_TRUE(planned.contains(name)) << name << " is no form any more";
}
