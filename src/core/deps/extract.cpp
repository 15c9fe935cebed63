/*
 * Unpacks a ZIP package into a staging folder, checking the whole list of entries before the first
 * file is written. extract_package() gathers names, sizes, modes and link targets,
 * plan_extraction() turns them into split paths or refuses the package, and then directories and
 * files are made, with links last. Paths are opened part by part from the staging folder's
 * descriptor, which also makes parents the archive does not list. Names are read twice, by libzip
 * and by raw_entry_names(), and both lists must have the same length.
 */
#include "core/deps/extract.hpp"
#include "base/fd_io.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "core/language.hpp"
#include "base/errno_text.hpp"
#include "base/fd.hpp"
#include "base/fd_io.hpp"
#include "base/text.hpp"

namespace core::deps {

namespace fs = std::filesystem;

namespace {

// Longest link target read from an archive.
constexpr std::uint64_t kMaxLinkTarget = 4096;

base::Error unsafe() { return base::err(core::translate_message("backend.deps.unsafePackagePath")); }
base::Error too_large() { return base::err(core::translate_message("backend.deps.packageTooLarge")); }

// Joins only the first count parts, so {"a", "b", "c"} with 2 gives "a/b". The results serve as
// keys in the name and link sets, which works because the parts are already normalised.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) { return join(parts, parts.size()); }

base::Error fs_error(const std::string& what, int error) {
  return base::err(what + ": " + base::errno_text(error));
}

// Keeps empty pieces: "a//b/" gives "a", "", "b", "", and an empty text gives one empty piece.
// Both callers skip them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A link's target walked from the link's directory: nothing when it climbs
// out, is absolute, or goes on below another link of the archive.
bool link_stays_inside(const PlannedEntry& link, const std::set<std::string>& links) {
  const std::string& target = link.link_target;
  if (target.empty() || target.find('\0') != std::string::npos || target.front() == '/') return false;
  // Starts in the link's own folder, so parts must not be empty. For a link bin/tool to "../lib/x"
  // the walk goes {bin}, {}, {lib}, {lib, x} and is accepted; "../../x" would step up from {} and
  // is refused.
  std::vector<std::string> at(link.parts.begin(), link.parts.end() - 1);
  auto comps = split(target);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    auto c = comps[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(c);
    // What lies beyond another link is where that link points, not what the text says.
    if (i + 1 < comps.size() && links.count(join(at))) return false;
  }
  return true;
}

// Opens (making what is missing) the directory of the first `count` parts
// below root, never following a link.
base::Result<base::Fd> open_directory(int root, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate, so that replacing cur on the way down leaves the caller's root
  // descriptor open.
  base::Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return fs_error(".", errno);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    // EEXIST is no error here, since several entries share a parent. Whether the existing name
    // really is a directory is settled by the open that follows.
    if (::mkdirat(cur.get(), name, 0755) != 0 && errno != EEXIST) return fs_error(join(parts, i + 1), errno);
    // O_NOFOLLOW guards only the last part of a path, which is why each part is opened on its own,
    // relative to the one before.
    base::Fd next(::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fs_error(join(parts, i + 1), errno);
    cur = std::move(next);
  }
  return cur;
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

std::string archive_error(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

std::string file_error(zip_file_t* f) { return zip_error_strerror(zip_file_get_error(f)); }

// Built from single bytes, so the result depends neither on the host's byte order nor on
// alignment: the bytes 50 4b give 0x4b50.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// The entry names of the central directory exactly as stored (the ZIP
// reader turns a NUL inside a name into a blank).
base::Result<std::vector<std::string>> raw_entry_names(const fs::path& archive) {
  auto bad = [] { return base::err("the archive's central directory cannot be read"); };
  std::ifstream in(archive, std::ios::binary);
  if (!in) return fs_error(archive.string(), errno ? errno : EIO);
  in.seekg(0, std::ios::end);
  auto file_size = static_cast<std::uint64_t>(in.tellg());
  // The end record is 22 bytes long and may be followed by a comment of up to 65535 bytes, so its
  // start must lie within this tail.
  std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65535 + 22);
  std::vector<unsigned char> tail(tail_size);
  in.seekg(static_cast<std::streamoff>(file_size - tail_size));
  in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail_size));
  if (!in || tail_size < 22) return bad();
  // One past the last place the record can start, because the loop steps back before it looks. A
  // 22-byte tail gives 1, so offset 0 is the only one tried.
  std::size_t eocd = tail_size - 22 + 1;
  do {
    --eocd;
    if (le32(&tail[eocd]) == 0x06054b50) break;
  } while (eocd > 0);
  // The loop also ends at offset 0 without a match, so the signature is tested again.
  if (le32(&tail[eocd]) != 0x06054b50) return bad();
  std::uint64_t count = le16(&tail[eocd + 10]);
  std::uint64_t cd_size = le32(&tail[eocd + 12]);
  std::uint64_t cd_offset = le32(&tail[eocd + 16]);
  // All bits set in one of these fields is the ZIP64 sign that the real value is in the larger
  // record. That record is reached through a 20-byte locator standing right before the end record.
  if (count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    std::uint64_t eocd_abs = file_size - tail_size + eocd;
    if (eocd_abs < 20) return bad();
    unsigned char loc[20];
    in.seekg(static_cast<std::streamoff>(eocd_abs - 20));
    in.read(reinterpret_cast<char*>(loc), 20);
    if (!in || le32(loc) != 0x07064b50) return bad();
    unsigned char rec[56];
    in.seekg(static_cast<std::streamoff>(le64(loc + 8)));
    in.read(reinterpret_cast<char*>(rec), 56);
    if (!in || le32(rec) != 0x06064b50) return bad();
    count = le64(rec + 32);
    cd_size = le64(rec + 40);
    cd_offset = le64(rec + 48);
  }
  // Compared by subtraction because the sum of two 64-bit values from the file could wrap. Passing
  // this also bounds the buffer below by the file's size.
  if (cd_offset > file_size || cd_size > file_size - cd_offset) return bad();
  std::vector<unsigned char> cd(cd_size);
  in.seekg(static_cast<std::streamoff>(cd_offset));
  in.read(reinterpret_cast<char*>(cd.data()), static_cast<std::streamsize>(cd_size));
  if (!in) return bad();
  std::vector<std::string> names;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The count comes from the archive and is not used to reserve memory; a count larger than the
    // records present fails here at the first missing one.
    if (pos + 46 > cd.size() || le32(&cd[pos]) != 0x02014b50) return bad();
    std::size_t name_len = le16(&cd[pos + 28]);
    std::size_t extra_len = le16(&cd[pos + 30]);
    std::size_t comment_len = le16(&cd[pos + 32]);
    if (pos + 46 + name_len > cd.size()) return bad();
    // The explicit length keeps a NUL inside the name, which a C string would cut off.
    names.emplace_back(reinterpret_cast<const char*>(&cd[pos + 46]), name_len);
    pos += 46 + name_len + extra_len + comment_len;
  }
  return names;
}

base::Result<std::string> read_link_target(zip_t* za, zip_uint64_t index, std::uint64_t size) {
  // Tested before the buffer is made, since the size is only what the archive declares.
  if (size > kMaxLinkTarget) return unsafe();
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, index, 0), zip_fclose);
  if (!f) return base::err(archive_error(za));
  std::string target(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < target.size()) {
    zip_int64_t n = zip_fread(f.get(), target.data() + got, target.size() - got);
    if (n < 0) return base::err(file_error(f.get()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A target shorter than declared is cut to the bytes actually read, so no padding NULs are left
  // in it.
  target.resize(got);
  if (!base::is_valid_utf8(target)) return base::err("invalid UTF-8 in the target of a symbolic link");
  return target;
}

}  // namespace

// Resolves a name to its parts, starting from base, without touching the disk. With an empty base,
// "a/./b/../c" gives {"a", "c"}, while "../x" gives nothing because it climbs above the start. An
// empty list is a valid result and means the start itself.
std::optional<std::vector<std::string>> walk_relative(std::string_view name, const std::vector<std::string>& base) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && name.front() == '/') return std::nullopt;
  std::vector<std::string> parts = base;
  for (auto c : split(name)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(c);
  }
  return parts;
}

base::Result<std::vector<PlannedEntry>> plan_extraction(const std::vector<ArchiveEntry>& entries,
                                                        const PackageLimits& limits) {
  if (entries.size() > limits.max_entries) return too_large();
  std::uint64_t declared = 0;
  for (const auto& e : entries) {
    // declared never exceeds the limit here, so the subtraction cannot wrap. With a limit of 100
    // and 60 declared, a size of 50 is refused because only 40 are left.
    if (e.size > limits.max_bytes - declared) return too_large();
    declared += e.size;
  }

  std::vector<PlannedEntry> plan;
  std::set<std::string> names;
  std::set<std::string> links;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto parts = walk_relative(e.name);
    if (!parts) return unsafe();
    if (parts->empty()) {
      if (e.kind == EntryKind::Directory) continue;  // the top itself
      return unsafe();
    }
    std::string key = join(*parts);
    // Compared after normalising, so "a/b" and "a//b" clash, and so do a file "a" and a directory
    // "a/".
    if (!names.insert(key).second) return unsafe();
    if (e.kind == EntryKind::Link) links.insert(key);
    // The archive index is stored because skipped top entries make positions in the plan differ
    // from those in the archive.
    plan.push_back({i, e.kind, std::move(*parts), e.mode, e.size, e.link_target});
  }
  // A second pass, because a link may come later in the archive than an entry below it; the set of
  // links has to be complete first. Only proper prefixes are tested, so a link does not clash with
  // itself.
  for (const auto& p : plan) {
    for (std::size_t n = 1; n < p.parts.size(); ++n) {
      if (links.count(join(p.parts, n))) return unsafe();
    }
    if (p.kind == EntryKind::Link && !link_stays_inside(p, links)) return unsafe();
  }
  return plan;
}

// Reads and checks first, writes afterwards: a refusal up to the plan leaves the staging folder
// untouched. A failure during writing returns at once, and what was already unpacked stays there
// for the caller to deal with.
base::Status extract_package(const fs::path& archive, const fs::path& staging, const PackageLimits& limits) {
  int code = 0;
  Archive za(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), zip_discard);
  // libzip refuses an archive naming one entry twice as "File already
  // exists": that is a package that would overwrite one of its own files.
  if (!za && code == ZIP_ER_EXISTS) return unsafe();
  if (!za) {
    // There is no archive handle to ask when opening fails, so the text is made from the code
    // alone.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::err(text);
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return base::err(archive_error(za.get()));
  if (static_cast<std::uint64_t>(count) > limits.max_entries) return too_large();
  auto raw = raw_entry_names(archive);
  if (!raw) return base::err(raw.error());
  // The raw names are indexed by libzip's entry numbers below, so the two counts must agree.
  if (raw->size() != static_cast<std::size_t>(count)) return base::err("the archive's central directory cannot be read");

  std::vector<ArchiveEntry> entries(static_cast<std::size_t>(count));
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto& e = entries[static_cast<std::size_t>(i)];
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return base::err(archive_error(za.get()));
    const std::string& stored = (*raw)[static_cast<std::size_t>(i)];
    // A name with a NUL is taken as stored, so that walk_relative() sees the NUL and refuses it;
    // otherwise libzip's reading of the name is used.
    if (stored.find('\0') != std::string::npos || !st.name) {
      e.name = stored;
    } else {
      e.name = st.name;
    }
    // An unknown size counts as 0, and the write loop then refuses the entry as soon as it yields
    // a byte.
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (e.size > limits.max_bytes - std::min(declared, limits.max_bytes)) return too_large();
    declared += e.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Unix archives keep the file mode in the upper 16 bits: 0x81ED0000 gives 0x81ED, which is
    // octal 100755, a regular file with rwxr-xr-x. Without such a mode the kind is told from the
    // name alone.
    if (zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
      e.mode = attributes >> 16;
    }
    // The link test comes first, so an entry marked as a link stays one even if its name ends in a
    // slash.
    if (e.mode && (*e.mode & 0170000) == 0120000) {
      e.kind = EntryKind::Link;
    } else if (!e.name.empty() && e.name.back() == '/') {
      e.kind = EntryKind::Directory;
    } else if (e.mode && (*e.mode & 0170000) == 0040000) {
      e.kind = EntryKind::Directory;
    } else {
      e.kind = EntryKind::File;
    }
  }
  // Names first: a refused name costs no read of link data.
  for (const auto& e : entries) {
    if (!walk_relative(e.name)) return unsafe();
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    auto& e = entries[static_cast<std::size_t>(i)];
    if (e.kind != EntryKind::Link) continue;
    auto target = read_link_target(za.get(), static_cast<zip_uint64_t>(i), e.size);
    if (!target) return base::err(target.error());
    e.link_target = std::move(*target);
  }
  auto plan = plan_extraction(entries, limits);
  if (!plan) return base::err(plan.error());

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return base::err(staging.string() + ": " + ec.message());
  // Later opens start from this descriptor, not from the path. O_NOFOLLOW makes the open fail if
  // staging itself is a symbolic link.
  base::Fd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fs_error(staging.string(), errno);

  std::uint64_t written_total = 0;
  std::vector<char> buffer(64 * 1024);
  for (const auto& p : *plan) {
    const std::string rel = join(p.parts);
    if (p.kind == EntryKind::Directory) {
      auto dir = open_directory(root.get(), p.parts, p.parts.size());
      if (!dir) return base::err(dir.error());
      struct stat st;
      // A directory's stored mode is not applied; only the owner's full access is ensured, since
      // entries may still have to be created inside it.
      if (::fstat(dir->get(), &st) == 0 && (st.st_mode & 0700) != 0700)
        ::fchmod(dir->get(), (st.st_mode & 07777) | 0700);
      continue;
    }
    if (p.kind != EntryKind::File) continue;
    auto dir = open_directory(root.get(), p.parts, p.parts.size() - 1);
    if (!dir) return base::err(dir.error());
    // O_EXCL makes a file already present in staging an error instead of overwriting it.
    base::Fd out(
        ::openat(dir->get(), p.parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return fs_error(rel, errno);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(za.get(), p.index, 0), zip_fclose);
    if (!in) return base::err(archive_error(za.get()));
    std::uint64_t written = 0;
    while (true) {
      zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) return base::err(file_error(in.get()));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      written_total += static_cast<std::uint64_t>(n);
      // Declared sizes were checked earlier, but the data may unpack to more. Both totals are
      // tested before the chunk is written, so the excess does not reach the disk.
      if (written > p.size || written_total > limits.max_bytes) return too_large();
      if (int e = base::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        return fs_error(rel, e);
      }
    }
    // release() hands the stream over so that it is closed once, here, where the result can be
    // checked.
    if (int rc = zip_fclose(in.release()); rc != 0) {
      zip_error_t error;
      zip_error_init_with_code(&error, rc);
      std::string text = rel + ": " + zip_error_strerror(&error);
      zip_error_fini(&error);
      return base::err(text);
    }
    // A mode without type bits, such as plain 0755, counts as a regular file. The mask 0777 drops
    // the set-user-ID, set-group-ID and sticky bits.
    bool regular = p.mode && ((*p.mode & 0170000) == 0100000 || (*p.mode & 0170000) == 0);
    if (regular && ::fchmod(out.get(), *p.mode & 0777) != 0) return fs_error(rel, errno);
    // A write error may show up only at close, so its result decides whether the file counts as
    // unpacked.
    if (out.close() != 0) return fs_error(rel, errno);
  }
  // Links last: nothing above was written through one.
  for (const auto& p : *plan) {
    if (p.kind != EntryKind::Link) continue;
    auto dir = open_directory(root.get(), p.parts, p.parts.size() - 1);
    if (!dir) return base::err(dir.error());
    // The target is written as the archive gave it; the plan has already refused empty ones and
    // those holding a NUL. An existing name makes the call fail, not be replaced.
    if (::symlinkat(p.link_target.c_str(), dir->get(), p.parts.back().c_str()) != 0)
      return fs_error(join(p.parts), errno);
  }
  return {};
}

}  // namespace core::deps
