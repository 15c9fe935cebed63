#pragma once
// The language choice, the process-wide message locale and the lookup of
// every user-visible core message.
//
//   translate_message("backend.task.startFailed", {{"error", text}})
//
// The locale is "en" when the process starts; apply_language replaces it.
// Lookups on any thread read it without waiting on one another.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace core::language {

enum class LanguageChoice { Auto, Zh, En };

// "auto", "zh" or "en".
std::string_view language_choice_text(LanguageChoice choice);
// Strict reader: exactly "auto", "zh" or "en", or an object whose one key
// is one of them with the value null. The error names what was found.
base::Result<LanguageChoice> language_choice_from_json(const base::Json& value);

// nlohmann hooks: to_json writes the text; from_json throws
// std::invalid_argument with the reader's error text.
void to_json(base::Json& out, LanguageChoice choice);
void from_json(const base::Json& in, LanguageChoice& choice);

// The locale a choice gives, with the system's preferred languages (most
// preferred first) for "auto": "zh-CN" or "en".
std::string locale_for_choice(LanguageChoice choice, const std::vector<std::string>& preferred);

// Sets the message locale from a choice ("auto" asks the system).
void apply_language(LanguageChoice choice);

// The current message locale. The view stays valid for the whole process.
std::string_view message_locale();
void set_message_locale(std::string_view locale);

// MESSAGE_TABLE: locale -> key -> text, built once at the first lookup and
// read-only afterwards.
using LocaleMessages = std::unordered_map<std::string_view, std::string_view>;
using MessageTable = std::unordered_map<std::string, LocaleMessages>;
const MessageTable& message_table();

// The text of key in locale, trying shorter forms of the locale, then "en".
std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key);
// The same rule over a given table.
std::optional<std::string_view> try_translate(const MessageTable& table, std::string_view locale,
                                              std::string_view key);

// Replaces each "%{name}" whose name is given by its value (paired by
// position); everything else is copied as it stands. Values are not
// scanned again.
std::string fill_placeholders(std::string_view tmpl, std::span<const std::string_view> names,
                              std::span<const std::string_view> values);

using MessageArg = std::pair<std::string_view, std::string_view>;

// The message of key in the current locale with its placeholders filled;
// the key itself when no locale has it. Never fails.
std::string translate_message(std::string_view key, std::initializer_list<MessageArg> args = {});
std::string translate_message(std::string_view key, std::span<const MessageArg> args);
std::string translate_message(std::string_view key,
                              const std::vector<std::pair<std::string, std::string>>& args);

}  // namespace core::language

namespace core {
using language::translate_message;
}  // namespace core
