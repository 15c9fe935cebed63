#pragma once
// Keys, signatures and packages for the update tests, made by Debian's
// minisign and tar in the test's own folders.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "support/env.hpp"

namespace update_test {

namespace fs = std::filesystem;

inline std::string shq(const fs::path& p) { return "'" + p.string() + "'"; }

inline void run(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

using kelvaro_test::read_file;
using kelvaro_test::write_file;

inline std::string base64(const std::string& bytes) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair without a password.
struct SigningKey {
  fs::path pub;
  fs::path sec;

  static SigningKey make(const std::string& name) {
    fs::path dir = kelvaro_test::fresh_dir("key-" + name);
    SigningKey k{dir / "key.pub", dir / "key.sec"};
    run("minisign -G -W -p " + shq(k.pub) + " -s " + shq(k.sec) + " >/dev/null");
    return k;
  }

  // The key's setting form: base64 of the whole .pub file.
  std::string public_setting() const { return base64(read_file(pub)); }

  // The manifest form of a signature of `file`: base64 of the whole .minisig.
  std::string sign(const fs::path& file, const std::string& trusted_comment = "timestamp:1 file:package",
                   bool legacy = false) const {
    fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shq(sec) + " -m " + shq(file) + " -x " +
        shq(sig) + " -t '" + trusted_comment + "' >/dev/null");
    return base64(read_file(sig));
  }
};

}  // namespace update_test

namespace update_test {

// Writes a gzip tar whose entries are given one per argument, in order:
// "f:NAME:CONTENT" (mode 0755 when NAME starts with "bin/"), "d:NAME",
// "l:NAME:TARGET" (symbolic link), "h:NAME:TARGET" (hard link). Names are
// written exactly as given.
inline void make_tar(const fs::path& out, const std::vector<std::string>& entries) {
  fs::path script = out.parent_path() / "make_tar.py";
  write_file(script, R"(import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as t:
    for spec in sys.argv[2:]:
        kind, name, rest = (spec.split(":", 2) + [""])[:3]
        info = tarfile.TarInfo(name)
        info.mtime = 1700000000
        data = None
        if kind == "f":
            data = rest.encode()
            info.size = len(data)
            info.mode = 0o755 if name.lstrip("./").startswith("bin/") else 0o644
        elif kind == "d":
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
        elif kind == "l":
            info.type = tarfile.SYMTYPE
            info.linkname = rest
        elif kind == "h":
            info.type = tarfile.LNKTYPE
            info.linkname = rest
        t.addfile(info, io.BytesIO(data) if data is not None else None)
)");
  std::string command = "python3 " + shq(script) + " " + shq(out);
  for (const auto& e : entries) command += " " + shq(e);
  run(command);
}

}  // namespace update_test

namespace update_test {

// Every entry below root: file contents, "-> target" for links, "<dir>".
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

}  // namespace update_test
