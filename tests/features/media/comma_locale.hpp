#pragma once
// A locale whose decimal separator is a comma, for the length of a scope:
// the C++ global locale gets a comma numpunct (what streams would use), and
// the C locale becomes German when the system has it (what printf would use).

#include <clocale>
#include <locale>
#include <string>

namespace media_test {

class CommaLocale {
 public:
  CommaLocale() : saved_c_(current()), saved_cpp_(std::locale::global(std::locale(std::locale::classic(), new Comma))) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
      if (std::setlocale(LC_ALL, name)) break;
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, saved_c_.c_str());
    std::locale::global(saved_cpp_);
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

 private:
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  static std::string current() {
    const char* c = std::setlocale(LC_ALL, nullptr);
    return c ? c : "C";
  }
  std::string saved_c_;
  std::locale saved_cpp_;
};

}  // namespace media_test
