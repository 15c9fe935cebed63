// Writes the page's copy of every tool form the features declare: for each
// installed module with forms, web/src/features/<id>/form.generated.ts with
// the form's type, the form a new page starts with, the names of its
// enumerations, its whole-number fields and the fields that hold
// credentials, all taken from the form's columns in the core, so the page
// never writes them a second time. Called with the folder of the page's
// features; prints the path of each module it wrote, relative to it.
// tools/generate-form-tables.sh runs it over web/src/features; the
// form_tables_current test fails when a committed module is stale.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/features.hpp"
#include "base/json.hpp"
#include "core/feature.hpp"
#include "core/form.hpp"

namespace {

// A key as a property name: bare where it is an identifier, quoted otherwise.
std::string property_name(std::string_view key) {
  auto word = [](char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || (!first && c >= '0' && c <= '9');
  };
  bool identifier = !key.empty();
  for (std::size_t i = 0; i < key.size() && identifier; ++i) identifier = word(key[i], i == 0);
  return identifier ? std::string(key) : base::dump_json(base::Json(std::string(key)));
}

std::string quoted(std::string_view text) { return base::dump_json(base::Json(std::string(text))); }

// "NETWORK" and "Network" for the form "network".
std::string constant_prefix(std::string_view name) {
  std::string out;
  for (char c : name) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : (c == '-' ? '_' : c);
  return out;
}
std::string type_prefix(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out += (upper && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// The page's type of a column, from its kind: the union of an
// enumeration's names, or the type its default value has on the page; false
// when the default is not of that type.
bool field_type(const core::form::Spec& column, const base::Json& value, std::string& out) {
  using core::form::Kind;
  switch (column.kind) {
    case Kind::choice:
      out.clear();
      for (auto name : column.choices) out += (out.empty() ? "" : " | ") + quoted(name);
      return value.is_string();
    case Kind::text: out = "string"; return value.is_string();
    case Kind::boolean: out = "boolean"; return value.is_boolean();
    case Kind::whole: out = "number"; return value.is_number_unsigned();
    case Kind::number: out = "number"; return value.is_number();
  }
  return false;
}

// One form's part of the module, or false with an error text.
bool write_form(std::ostream& out, const core::form::Table& form, std::string& error) {
  const std::string type = type_prefix(form.name) + "FormFields";
  const std::string prefix = constant_prefix(form.name);
  std::ostringstream fields, defaults, choices, whole, sensitive;
  for (const auto& column : form.columns) {
    if (column.page == core::form::Page::hidden) continue;
    auto value = form.defaults.find(std::string(column.key));
    std::string ts;
    if (value == form.defaults.end() || !field_type(column, *value, ts)) {
      error = "the form \"" + std::string(form.name) + "\" writes no page value for \"" + std::string(column.key) + "\"";
      return false;
    }
    const std::string name = property_name(column.key);
    fields << "  " << name << ": " << ts << ";\n";
    defaults << "  " << name << ": " << base::dump_json(*value) << ",\n";
    if (!column.choices.empty()) {
      choices << "  " << name << ": [";
      const char* separator = "";
      for (auto choice : column.choices) {
        choices << separator << quoted(choice);
        separator = ", ";
      }
      choices << "],\n";
    }
    if (column.kind == core::form::Kind::whole) whole << (whole.tellp() > 0 ? ", " : "") << quoted(column.key);
    if (column.stored != core::form::Stored::keep) sensitive << (sensitive.tellp() > 0 ? ", " : "") << quoted(column.key);
  }
  out << "/** The " << form.name << " form's fields as the page holds them, in the core's order. */\n"
      << "export interface " << type << " {\n"
      << fields.str() << "}\n\n"
      << "/** The form a new page starts with. */\n"
      << "export const " << prefix << "_FORM_DEFAULTS: Readonly<" << type << "> = Object.freeze({\n"
      << defaults.str() << "});\n\n";
  if (choices.tellp() > 0)
    out << "/** The names each enumeration field takes, in the core's order. */\n"
        << "export const " << prefix << "_FORM_CHOICES = {\n"
        << choices.str() << "} as const;\n\n";
  if (whole.tellp() > 0)
    out << "/** The whole-number fields (unsigned, 32 bits): the core refuses a fraction or a negative number. */\n"
        << "export const " << prefix << "_WHOLE_NUMBER_FIELDS = [" << whole.str() << "] as const satisfies readonly (keyof "
        << type << ")[];\n\n";
  // Named FIELDS: the page's constants named *_KEYS hold translation keys.
  out << "/** The fields that hold credentials. */\n"
      << "export const " << prefix << "_SENSITIVE_FIELDS = [" << sensitive.str() << "] as const satisfies readonly (keyof "
      << type << ")[];\n";
  return true;
}

bool write_module(std::ostream& out, const core::feature::Module& module, std::string& error) {
  out << "// Generated by tools/form_tables from the " << module.id
      << " feature's forms in the core;\n"
         "// do not edit. Regenerate with tools/generate-form-tables.sh.\n";
  for (const auto& form : module.forms) {
    out << "\n";
    if (!write_form(out, form, error)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kelvaro-form-tables FEATURES_FOLDER\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  app::install_features();
  for (const auto& module : core::feature::modules()) {
    if (module.forms.empty()) continue;
    std::ostringstream text;
    std::string error;
    if (!write_module(text, module, error)) {
      std::cerr << "form tables: " << error << "\n";
      return 1;
    }
    const std::filesystem::path relative = std::filesystem::path(std::string(module.id)) / "form.generated.ts";
    const std::filesystem::path target = root / relative;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << text.str();
    file.close();
    if (!file) {
      std::cerr << "form tables: cannot write " << target.string() << "\n";
      return 1;
    }
    std::cout << relative.generic_string() << "\n";
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
