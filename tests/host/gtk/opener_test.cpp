// The Exec line of the desktop's application for folders, as the opener
// runs it when the session bus does not answer: its field codes, quoting
// and escapes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/gtk/opener.hpp"

namespace {

using Args = std::vector<std::string>;

// Runs expand_exec on one Exec line and one path at a time and compares the argument list it
// returns with the expected one. The rows cover what a code becomes, which codes vanish, how
// quotes and backslashes group text, and which lines give no arguments.
TEST(ExpandExec, FieldCodesQuotingAndEscapes) {
  struct Case {
    const char* what;
    const char* exec;
    // Given as a plain path, not as a file: URI; %u and %U are expected to put it in unchanged.
    std::string path;
    // The program comes first; an empty list means that nothing is to be run.
    Args argv;
  } cases[] = {
      {"%f: the file", "fm %f", "/tmp/out", {"fm", "/tmp/out"}},
      {"%F: the list of one file", "fm %F", "/tmp/out", {"fm", "/tmp/out"}},
      {"%u: the path stands for its URI", "fm %u", "/tmp/out", {"fm", "/tmp/out"}},
      {"%U: the list of one URI", "fm %U", "/tmp/out", {"fm", "/tmp/out"}},
      {"a code inside an argument", "fm --select=%u", "/tmp/out", {"fm", "--select=/tmp/out"}},
      {"%% is one percent sign, not a code", "fm --zoom=100%% %%f %f", "/tmp/out",
       {"fm", "--zoom=100%", "%f", "/tmp/out"}},
      {"icon, name and entry codes are left out", "fm %i %c %k %f", "/tmp/out", {"fm", "/tmp/out"}},
      {"deprecated codes are left out", "fm %d %D %n %N %v %m %u", "/tmp/out", {"fm", "/tmp/out"}},
      {"a quoted argument with a blank is one argument", "\"/opt/File Manager/fm\" --title \"New window\" %u",
       "/tmp/out", {"/opt/File Manager/fm", "--title", "New window", "/tmp/out"}},
      {"escapes inside quotes", R"(fm "say \"hi\" \\ \$HOME \`x\`" %f)", "/tmp/out",
       {"fm", R"(say "hi" \ $HOME `x`)", "/tmp/out"}},
      {"a path with blanks stays one argument", "fm %f", "/tmp/My Videos/out", {"fm", "/tmp/My Videos/out"}},
      {"a path's own percent signs are not codes", "fm %f", "/tmp/100%u done", {"fm", "/tmp/100%u done"}},
      {"an unclosed quote runs nothing", "fm \"/tmp %f", "/tmp/out", {}},
      {"an empty line runs nothing", "", "/tmp/out", {}},
      {"no line runs nothing", nullptr, "/tmp/out", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole lists also catches a wrong split: "/tmp/My Videos/out" cut at its blank
    // would give three entries where two are expected.
    EXPECT_EQ(host::gtk::expand_exec(c.exec, c.path), c.argv);
  }
}

}  // namespace
