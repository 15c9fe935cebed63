/*
 * Checks how a language choice becomes a message locale and how a message text is found and filled
 * in. A choice, together with the system's preferred languages for Auto, resolves to `zh-CN` or
 * `en`, and apply_language makes the result the current locale. translate_message then looks a key
 * up in that locale, falling back to English, and puts the arguments into the placeholders. The
 * current locale is shared by the whole process, threads included, so each test that changes it
 * holds a LocaleGuard.
 */
#include "core/language.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"

using base::Json;
using core::language::LanguageChoice;
using core::language::MessageTable;

namespace {

// Restores the message locale a test changed.
struct LocaleGuard {
  // Held as a separate string, so later locale changes do not alter it.
  std::string saved{core::language::message_locale()};
  // Runs on an early return from a failed ASSERT too, so the next test starts from the earlier
  // locale.
  ~LocaleGuard() { core::language::set_message_locale(saved); }
};

using kelvaro_test::ScopedEnv;

}  // namespace

TEST(LanguageChoiceTest, ChoiceGivesItsLocale) {
  // Zh and En ignore the preferred list, which is why their rows pass the opposite language. Auto
  // looks at the first entry only: `en_GB` before `zh_CN` gives English. Case and the separator do
  // not matter, and any region or script after `zh` leads to `zh-CN`, but `zh` must come first, so
  // `x-zh` gives English, as do an empty list and an empty entry.
  struct Case {
    LanguageChoice choice;
    std::vector<std::string> preferred;
    const char* locale;
  } cases[] = {
      {LanguageChoice::Zh, {"en_US"}, "zh-CN"},
      {LanguageChoice::En, {"zh_CN"}, "en"},
      {LanguageChoice::Auto, {"zh_CN"}, "zh-CN"},
      {LanguageChoice::Auto, {"zh-Hant-TW"}, "zh-CN"},
      {LanguageChoice::Auto, {"ZH_tw"}, "zh-CN"},
      {LanguageChoice::Auto, {"Zh-HK", "en"}, "zh-CN"},
      {LanguageChoice::Auto, {"zh"}, "zh-CN"},
      {LanguageChoice::Auto, {"en_GB", "zh_CN"}, "en"},
      {LanguageChoice::Auto, {"fr_FR"}, "en"},
      {LanguageChoice::Auto, {"ja"}, "en"},
      {LanguageChoice::Auto, {"x-zh"}, "en"},
      {LanguageChoice::Auto, {}, "en"},
      {LanguageChoice::Auto, {""}, "en"},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, so the row with no languages gets a label of its
    // own.
    std::string first = c.preferred.empty() ? "(none)" : c.preferred.front();
    EXPECT_EQ(core::language::locale_for_choice(c.choice, c.preferred), c.locale) << first;
  }
}

TEST(LanguageChoiceTest, AutoFollowsTheSystemLanguage) {
  LocaleGuard guard;
  ScopedEnv env;
  // LC_ALL and LC_MESSAGES outrank LANG under POSIX, and LANGUAGE does so in gettext, so values
  // from the machine running the test could otherwise decide the outcome.
  env.set("LC_ALL", nullptr);
  env.set("LC_MESSAGES", nullptr);
  env.set("LANGUAGE", nullptr);
  env.set("LANG", "zh_TW.UTF-8");
  core::language::apply_language(LanguageChoice::Auto);
  EXPECT_EQ(core::language::message_locale(), "zh-CN");
  env.set("LANG", "de_DE.UTF-8");
  // Auto has to consult the environment on each call: an answer remembered from the first call
  // would still be `zh-CN` here.
  core::language::apply_language(LanguageChoice::Auto);
  EXPECT_EQ(core::language::message_locale(), "en");
  env.set("LANG", "C");
  // An explicit choice wins over the system language, and the Auto call after it shows that the
  // choice leaves nothing behind.
  core::language::apply_language(LanguageChoice::Zh);
  EXPECT_EQ(core::language::message_locale(), "zh-CN");
  core::language::apply_language(LanguageChoice::Auto);
  EXPECT_EQ(core::language::message_locale(), "en");
}

TEST(LanguageChoiceTest, ReadsOnlyTheThreeChoices) {
  // nullopt marks input that must be refused. As an object, a choice needs exactly one key, a
  // known name, with null as its value, so `{"zh":1}` and an object with two names both fail.
  struct Case {
    const char* json;
    std::optional<LanguageChoice> choice;
  } cases[] = {
      {R"("auto")", LanguageChoice::Auto},
      {R"("zh")", LanguageChoice::Zh},
      {R"("en")", LanguageChoice::En},
      {R"({"zh":null})", LanguageChoice::Zh},
      {R"("fr")", std::nullopt},
      {R"("ZH")", std::nullopt},
      {R"("zh-CN")", std::nullopt},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {"1", std::nullopt},
      {R"(["zh"])", std::nullopt},
      {R"({"zh":1})", std::nullopt},
      {R"({"fr":null})", std::nullopt},
      {R"({"zh":null,"en":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = core::language::language_choice_from_json(Json::parse(c.json));
    // Must stop the test on a mismatch, since the lines below take either the value or the error.
    ASSERT_EQ(read.ok(), c.choice.has_value()) << c.json;
    if (c.choice) {
      EXPECT_EQ(*read, *c.choice) << c.json;
    } else {
      EXPECT_FALSE(read.error().empty());
    }
  }
  EXPECT_EQ(Json(LanguageChoice::Zh).dump(), R"("zh")");
  // get has no result through which to hand back an error, so the same refusal arrives as an
  // exception.
  EXPECT_THROW((void)Json::parse(R"("fr")").get<LanguageChoice>(), std::invalid_argument);
}

TEST(MessageLookupTest, FallsBackThroughShorterLocalesToEnglish) {
  // The texts name the table they come from, so an answer shows where the search stopped. `k.zh`
  // is in both `zh` and `en`: getting `zh` for it proves that the shorter locale is tried before
  // English.
  const MessageTable table = {
      {"en", {{"k.all", "en all"}, {"k.en", "en only"}, {"k.zh", "en zh"}}},
      {"zh", {{"k.zh", "zh"}}},
      {"zh-CN", {{"k.all", "zh-CN all"}}},
      {"pt", {{"k.pt", "pt"}}},
  };
  struct Case {
    const char* locale;
    const char* key;
    std::optional<std::string_view> text;
  } cases[] = {
      {"zh-CN", "k.all", "zh-CN all"},
      {"zh-CN", "k.zh", "zh"},            // zh-CN -> zh
      {"zh-CN", "k.en", "en only"},       // zh-CN -> zh -> en
      {"zh-Hant-TW", "k.zh", "zh"},       // zh-Hant-TW -> zh-Hant -> zh
      {"pt-BR-x-foo", "k.pt", "pt"},      // -> pt-BR-x (trailing -x dropped) -> pt-BR -> pt
      {"pt-x-y", "k.pt", "pt"},
      {"de", "k.all", "en all"},
      {"", "k.all", "en all"},
      {"en", "k.missing", std::nullopt},
      {"zh-CN", "K.ALL", std::nullopt},   // keys match exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::language::try_translate(table, c.locale, c.key), c.text)
        << c.locale << " " << c.key;
  }
}

TEST(MessageLookupTest, TranslatesInTheCurrentLocaleOrAnswersTheKey) {
  LocaleGuard guard;
  // `zh-Hant` shortens to `zh` and then falls to English without trying `zh-CN`, so such a locale
  // has to pass through locale_for_choice first to get Chinese texts. An argument that is not
  // given leaves its placeholder in the text, and an unknown key is returned as it is, with its
  // arguments unused.
  struct Case {
    const char* locale;
    const char* key;
    std::vector<std::pair<std::string, std::string>> args;
    const char* text;
  } cases[] = {
      {"en", "backend.task.preparing", {}, "Preparing task"},
      {"zh-CN", "backend.task.preparing", {}, "正在准备任务"},
      {"zh-Hant", "backend.task.preparing", {}, "Preparing task"},
      {"zh-CN", "backend.task.startFailed", {{"error", "No such file"}}, "启动失败: No such file"},
      {"en", "backend.task.processExited", {{"status", "failed"}, {"code", "2"}},
       "Process exited (exit code 2) → failed"},
      {"en", "backend.task.processExited", {{"code", "2"}}, "Process exited (exit code 2) → %{status}"},
      {"en", "backend.no.such.key", {{"e", "x"}}, "backend.no.such.key"},
      {"zh-CN", "backend.no.such.key", {}, "backend.no.such.key"},
  };
  for (const auto& c : cases) {
    core::language::set_message_locale(c.locale);
    EXPECT_EQ(core::translate_message(c.key, c.args), c.text) << c.locale << " " << c.key;
  }
  core::language::set_message_locale("en");
  // Passes a string variable in a braced list, where the table above passes a ready-made vector.
  std::string error = "gone";
  EXPECT_EQ(core::translate_message("backend.task.startFailed", {{"error", error}}), "Failed to start: gone");
}

TEST(MessageLookupTest, FillsOnlyGivenPlaceholders) {
  // The two lists run in parallel: a placeholder with the name at index i gets the value at index
  // i. Inserted values are not scanned again, so a value of `%{error}` stays as text. In `%{b%{a}`
  // the outer opening is kept as text and the inner placeholder is still filled, giving `%{bx`.
  // Names match by exact case, and an empty name is a name like any other.
  struct Case {
    const char* tmpl;
    std::vector<std::string_view> names;
    std::vector<std::string_view> values;
    const char* out;
  } cases[] = {
      {"%{a} and %{a}", {"a"}, {"x"}, "x and x"},
      {"%{format}%{profile}", {"format", "profile"}, {"AVC", " / High"}, "AVC / High"},
      {"code %{code}", {"error"}, {"x"}, "code %{code}"},
      {"e: %{error}", {"error"}, {"%{error}"}, "e: %{error}"},
      {"50% done %{n}", {"n"}, {"1"}, "50% done 1"},
      {"open %{a", {"a"}, {"x"}, "open %{a"},
      {"%{b%{a}", {"a"}, {"x"}, "%{bx"},
      {"%{createdAt} %{createdat}", {"createdAt"}, {"t"}, "t %{createdat}"},
      {"%{}", {""}, {"empty"}, "empty"},
      {"", {"a"}, {"x"}, ""},
      {"%", {}, {}, "%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::language::fill_placeholders(c.tmpl, c.names, c.values), c.out) << c.tmpl;
  }
}

TEST(MessageLookupTest, LocaleSetBeforeTheFirstLookupStands) {
  LocaleGuard guard;
  // Run alone (as ctest does) this is the process's first lookup.
  core::language::set_message_locale("zh-CN");
  // Were the first lookup to pick a locale by itself, it could replace the one just set and answer
  // in English.
  EXPECT_EQ(core::translate_message("backend.task.diagnostics.none"), "无");
}

TEST(MessageLookupTest, LanguageSwitchIsSeenByLookupsOnOtherThreads) {
  LocaleGuard guard;
  core::language::set_message_locale("en");
  const std::string en = "Failed to start: x";
  const std::string zh = "启动失败: x";

  // A lookup on another thread, after the switch, answers in the new language.
  core::language::set_message_locale("zh-CN");
  std::string seen;
  // Joining before the comparison orders the thread's write to `seen` ahead of the read.
  std::thread([&] { seen = core::translate_message("backend.task.startFailed", {{"error", "x"}}); }).join();
  EXPECT_EQ(seen, zh);

  // While the locale flips back and forth, every lookup gives a whole text in
  // one language or the other, and both languages are seen.
  std::atomic<bool> stop{false};
  // `bad` counts texts equal to neither whole message, such as one mixed from two languages. The
  // counters are atomic because all four readers add to them while the main thread polls two of
  // them.
  std::atomic<int> bad{0}, saw_en{0}, saw_zh{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string text = core::translate_message("backend.task.startFailed", {{"error", "x"}});
        if (text == en) ++saw_en;
        else if (text == zh) ++saw_zh;
        else ++bad;
      }
    });
  }
  // Makes at least 20000 switches, then goes on until the readers have met both languages, since a
  // slow start could let the first switches pass unseen.
  for (int i = 0; i < 20000 || saw_en.load() == 0 || saw_zh.load() == 0; ++i) {
    core::language::set_message_locale(i % 2 ? "zh-CN" : "en");
    // Caps the wait, so a language that never shows up ends in a failed check below instead of a
    // hang.
    if (i > 2000000) break;
  }
  // Must come before the joins, because the readers loop until they see it. The joins in turn must
  // come before the vector goes away, as destroying a joinable thread terminates the program.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(saw_en.load(), 0);
  EXPECT_GT(saw_zh.load(), 0);
}
