#pragma once
// A tool form as one list of columns. Each column names a field of the
// feature's intent: its key, the member it fills, the kind of its value, the
// tool's option behind it, what the copy stored with a task keeps of it and
// whether the page holds it. The reader and the writer of the form, the form
// a new page starts with, the parameter rows, the credential keys and
// options and the stored copy all follow that one list. The argument list is
// built by hand from the intent, in the tool's order, with each column's
// option taken from its column (Form::flag).
//
// A feature keeps one Form per form it serves and declares their Tables in
// its module, where the generator of the page's form modules finds them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/names.hpp"
#include "base/result.hpp"

namespace core::form {

// One row of a feature's table of command-line parameters, as the columns
// of its form give it.
struct ParamMeta {
  std::string_view key;   // form field name
  std::string_view flag;  // the tool's option; empty when the value is given without one
  bool sensitive = false; // a credential: "***" in argument lists, cleared or masked in stored forms
};

// What the copy of the form that is stored with a task holds for a column.
enum class Stored {
  keep,   // the value as sent
  blank,  // "" in place of whatever was sent (a credential the tool needs verbatim)
  mask,   // a text value passed through the feature's masking of its option's value
};

// Whether the page holds the column. A hidden column is read by the core
// (a hand-written request may carry it) but the page never sends it.
enum class Page { shown, hidden };

// What a column's value is, as the page holds it: a text, a switch, a
// whole number (unsigned, 32 bits), any number, or one of an enumeration's
// names.
enum class Kind { text, boolean, whole, number, choice };

// The kind of a column's value: how it is read and written, and for an
// enumeration the names it is written with, in order.
template <typename T>
struct Value {
  Kind kind = Kind::text;
  std::function<base::Result<T>(const base::Json&)> read;
  std::function<base::Json(const T&)> write;
  std::vector<std::string_view> choices;
};

Value<std::string> text();
Value<bool> boolean();
Value<std::uint32_t> u32();
Value<double> f64();

// An enumeration's column value, read and written by `names` (the
// enumeration's one list), which is a constant of the feature's and
// outlives it.
template <typename E, std::size_t N>
Value<E> choice(const base::Names<E, N>& names) {
  Value<E> value;
  value.kind = Kind::choice;
  value.read = [&names](const base::Json& json) { return names.read(json); };
  value.write = [&names](const E& e) { return base::Json(std::string(names.name(e))); };
  for (const auto& entry : names.values) value.choices.push_back(entry.second);
  return value;
}

// What a column is, apart from the member it fills.
struct Spec {
  std::string_view key;   // the field's key in the page's form
  std::string_view flag;  // the tool's option; empty when the value has none
  Stored stored = Stored::keep;
  Page page = Page::shown;
  Kind kind = Kind::text;
  std::vector<std::string_view> choices;  // an enumeration's names; empty otherwise
};

// A form's columns without their intent: what the core and the generator
// of the page's modules ask of a form.
struct Table {
  // The page's name of the form ("bilibili"): the generated module names
  // its type and constants after it.
  std::string_view name;
  std::vector<Spec> columns;
  // The form a new page starts with: a default intent written out, every
  // column in order (hidden ones too).
  base::Json defaults;

  // The position of a key among the columns (0 for the first), which is
  // also its element in the array form; nullopt for a key the form lacks.
  std::optional<std::size_t> position(std::string_view key) const;

  // The parameter rows, one per column in order; a column whose stored
  // copy is not kept is sensitive.
  std::vector<ParamMeta> params() const;

  // The keys of the sensitive columns, in order.
  std::vector<std::string_view> sensitive_keys() const;

  // The non-empty options of the sensitive columns, in order.
  std::vector<std::string_view> sensitive_flags() const;

  // The copy of a form's data that is stored with a task. For an object,
  // each present key of a blank column becomes "" whatever its value, and
  // the text value of each present key of a mask column becomes
  // mask(flag, value); members keep their position, missing keys are not
  // added and all else (unknown keys too) is kept. Anything but an object
  // is kept as it is.
  using Mask = std::function<std::string(std::string_view flag, std::string_view value)>;
  base::Json stored_copy(base::Json data, const Mask& mask = {}) const;
};

// One column: its spec, the reader and writer of its member, and where the
// member lies in an intent (what finds the column of a member).
template <typename Intent>
struct Column {
  Spec spec;
  std::function<base::Status(Intent&, const base::Json&)> read;
  std::function<base::Json(const Intent&)> write;
  std::function<const void*(const Intent&)> member;
};

template <typename Intent, typename T>
Column<Intent> column(std::string_view key, T Intent::*member, Value<T> value, std::string_view flag = {},
                      Stored stored = Stored::keep, Page page = Page::shown) {
  Column<Intent> c;
  c.spec = Spec{key, flag, stored, page, value.kind, value.choices};
  c.read = base::field(member, value.read);
  c.write = [member, write = std::move(value.write)](const Intent& intent) { return write(intent.*member); };
  c.member = [member](const Intent& intent) -> const void* { return &(intent.*member); };
  return c;
}

// A form: a named list of columns in their declared order, which is also
// the order of the array form. Read from an object by key (unknown keys
// skipped, missing keys keep their defaults, null or a wrong JSON type is an
// error) or from an array by position (at most one element per column);
// `expected` names the record in errors ("struct BilibiliIntent").
template <typename Intent>
class Form {
 public:
  Form(std::string_view name, std::string_view expected, std::vector<Column<Intent>> columns)
      : expected_(expected), columns_(std::move(columns)) {
    table_.name = name;
    for (const auto& c : columns_) {
      table_.columns.push_back(c.spec);
      fields_.push_back(base::Field<Intent>{c.spec.key, c.read, base::Presence::optional});
    }
    table_.defaults = write(Intent{});
  }

  base::Result<Intent> read(const base::Json& value) const {
    return base::read_record(value, base::form_rules(expected_), fields_);
  }

  // The intent as an object in the page's keys, columns in order; read
  // gives it back unchanged.
  base::Json write(const Intent& intent) const {
    base::Json out = base::Json::object();
    for (const auto& c : columns_) out[std::string(c.spec.key)] = c.write(intent);
    return out;
  }

  const Table& table() const { return table_; }

  // The option of the column that fills `member`: what the feature's
  // planner writes before that member's value, so the option is named in
  // its column alone. A member without a column, or whose column names no
  // option, is the caller's fault (std::logic_error).
  template <typename T>
  std::string_view flag(T Intent::*member) const {
    const void* wanted = &(probe_.*member);
    for (const auto& c : columns_)
      if (c.member(probe_) == wanted) {
        if (c.spec.flag.empty()) break;
        return c.spec.flag;
      }
    throw std::logic_error("the form \"" + std::string(table_.name) + "\" has no option for that member");
  }

  // The reader's fields, one per column in order (what reads an element of
  // the form given as an array).
  std::span<const base::Field<Intent>> fields() const { return fields_; }

 private:
  std::string_view expected_;
  std::vector<Column<Intent>> columns_;
  std::vector<base::Field<Intent>> fields_;
  Table table_;
  Intent probe_{};  // the intent whose members' addresses name the columns
};

}  // namespace core::form
