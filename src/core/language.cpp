#include "core/language.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/names.hpp"
#include "core/feature.hpp"
#include "core/messages/messages.hpp"
#include "platform/paths.hpp"

namespace core::language {

namespace {

constexpr std::string_view kFallbackLocale = "en";

constexpr base::Names<LanguageChoice, 3> kChoices{"enum LanguageChoice", {{
    {LanguageChoice::Auto, "auto"}, {LanguageChoice::Zh, "zh"}, {LanguageChoice::En, "en"},
}}};

// The message locale: a pointer to an interned text that lives until the
// process ends, swapped atomically. Readers take one load and never wait;
// only set_message_locale takes the interning lock. The texts, like the
// tables below, are never destroyed: a thread of the runtime may still
// translate while a process's static objects go away at its exit.
const std::string& kInitialLocale = *new std::string(kFallbackLocale);
std::atomic<const std::string*> g_locale{&kInitialLocale};

const std::string* intern_locale(std::string_view locale) {
  static std::mutex lock;
  static auto& interned = *new std::vector<std::unique_ptr<const std::string>>();
  if (locale == kInitialLocale) return &kInitialLocale;
  std::lock_guard guard(lock);
  for (const auto& text : interned) {
    if (*text == locale) return text.get();
  }
  interned.push_back(std::make_unique<const std::string>(locale));
  return interned.back().get();
}

// ASCII lower-casing is what the locale rule needs: language tags are ASCII,
// and a non-ASCII byte never makes a text begin with "zh".
std::string normalise_tag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

MessageTable build_table() {
  MessageTable table;
  auto& en = table["en"];
  auto& zh = table["zh-CN"];
  std::vector<std::span<const core::messages::MessageEntry>> areas = {core::messages::core_messages(),
                                                                      core::messages::deps_messages()};
  for (const auto& module : core::feature::modules()) areas.push_back(module.messages);
  for (auto area : areas) {
    for (const auto& entry : area) en[entry.key] = entry.en;
  }
  for (auto area : areas) {
    for (const auto& entry : area) zh[entry.key] = entry.zh_cn;
  }
  return table;
}

std::optional<std::string_view> find_in(const MessageTable& table, std::string_view locale,
                                        std::string_view key) {
  auto loc = table.find(std::string(locale));
  if (loc == table.end()) return std::nullopt;
  auto hit = loc->second.find(key);
  if (hit == loc->second.end()) return std::nullopt;
  return hit->second;
}

std::string translate_with(std::string_view key, std::span<const std::string_view> names,
                           std::span<const std::string_view> values) {
  std::string_view locale = message_locale();
  std::string_view tmpl = try_translate(locale, key).value_or(key);
  if (names.empty()) return std::string(tmpl);
  return fill_placeholders(tmpl, names, values);
}

// Any sequence of (name, value) pairs whose members view as text.
template <class Pairs>
std::string translate_pairs(std::string_view key, const Pairs& args) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  names.reserve(args.size());
  values.reserve(args.size());
  for (const auto& [name, value] : args) {
    names.push_back(name);
    values.push_back(value);
  }
  return translate_with(key, names, values);
}

}  // namespace

std::string_view language_choice_text(LanguageChoice choice) { return kChoices.name(choice); }

base::Result<LanguageChoice> language_choice_from_json(const base::Json& value) { return kChoices.read(value); }

void to_json(base::Json& out, LanguageChoice choice) {
  out = std::string(language_choice_text(choice));
}

void from_json(const base::Json& in, LanguageChoice& choice) {
  auto read = language_choice_from_json(in);
  if (!read) throw std::invalid_argument(read.error());
  choice = *read;
}

std::string locale_for_choice(LanguageChoice choice, const std::vector<std::string>& preferred) {
  switch (choice) {
    case LanguageChoice::Zh: return "zh-CN";
    case LanguageChoice::En: return "en";
    case LanguageChoice::Auto: break;
  }
  std::string first = preferred.empty() || preferred.front().empty() ? std::string(kFallbackLocale)
                                                                     : preferred.front();
  return normalise_tag(first).starts_with("zh") ? "zh-CN" : "en";
}

void apply_language(LanguageChoice choice) {
  std::vector<std::string> preferred;
  if (choice == LanguageChoice::Auto) preferred = platform::paths::preferred_languages();
  set_message_locale(locale_for_choice(choice, preferred));
}

std::string_view message_locale() { return *g_locale.load(std::memory_order_acquire); }

void set_message_locale(std::string_view locale) {
  g_locale.store(intern_locale(locale), std::memory_order_release);
}

const MessageTable& message_table() {
  // Built at the first lookup after the feature modules were installed, and
  // again only when another list is installed (tests); a reader takes one
  // load and locks only while a table is built. Every table built stays
  // alive, so a reference handed out earlier never dangles.
  struct Built {
    unsigned generation;
    std::unique_ptr<const MessageTable> table;
  };
  static std::mutex lock;
  static auto& built = *new std::deque<Built>();  // push_back keeps earlier elements in place
  static std::atomic<const Built*> current{nullptr};
  unsigned generation = core::feature::generation();
  const Built* now = current.load(std::memory_order_acquire);
  if (now && now->generation == generation) return *now->table;
  std::lock_guard guard(lock);
  now = current.load(std::memory_order_acquire);
  if (now && now->generation == generation) return *now->table;
  built.push_back({generation, std::make_unique<const MessageTable>(build_table())});
  now = &built.back();
  current.store(now, std::memory_order_release);
  return *now->table;
}

std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key) {
  return try_translate(message_table(), locale, key);
}

std::optional<std::string_view> try_translate(const MessageTable& table, std::string_view locale,
                                              std::string_view key) {
  if (auto text = find_in(table, locale, key)) return text;
  std::string current(locale);
  while (true) {
    auto dash = current.rfind('-');
    if (dash == std::string::npos) break;
    current.erase(dash);
    while (current.size() >= 2 && current.ends_with("-x")) current.erase(current.size() - 2);
    if (auto text = find_in(table, current, key)) return text;
  }
  return find_in(table, kFallbackLocale, key);
}

std::string fill_placeholders(std::string_view tmpl, std::span<const std::string_view> names,
                              std::span<const std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    auto start = tmpl.find("%{", i);
    if (start == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, start - i));
    auto close = tmpl.find('}', start + 2);
    bool replaced = false;
    if (close != std::string_view::npos) {
      std::string_view name = tmpl.substr(start + 2, close - start - 2);
      for (std::size_t n = 0; n < names.size() && n < values.size(); ++n) {
        if (names[n] == name) {
          out.append(values[n]);
          i = close + 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      // Copy the "%" alone and scan on from the "{", so a placeholder that
      // follows an unmatched or unclosed one is still found.
      out.push_back('%');
      i = start + 1;
    }
  }
  return out;
}

std::string translate_message(std::string_view key, std::span<const MessageArg> args) {
  return translate_pairs(key, args);
}

std::string translate_message(std::string_view key, std::initializer_list<MessageArg> args) {
  return translate_message(key, std::span<const MessageArg>(args.begin(), args.size()));
}

std::string translate_message(std::string_view key,
                              const std::vector<std::pair<std::string, std::string>>& args) {
  return translate_pairs(key, args);
}

}  // namespace core::language
