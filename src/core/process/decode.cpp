#include "core/process/decode.hpp"

#include "base/text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace core::process {

using base::append_utf8;
using base::is_valid_utf8;
using base::utf8_lossy;

namespace {

// UTF-16 without a mark; false on an odd length or an unpaired surrogate.
bool decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  if (bytes.size() % 2 != 0) return false;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      std::uint32_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) return false;
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

// GBK as browsers read it: GB18030 (two- and four-byte forms), with the single
// byte 0x80 as U+20AC. False when a sequence is malformed.
bool decode_gbk(std::string_view bytes, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buf(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* outp = buf.data();
  std::size_t out_left = buf.size();
  bool ok = true;
  while (in_left > 0) {
    std::size_t r = iconv(cd, &in, &in_left, &outp, &out_left);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == EILSEQ && static_cast<unsigned char>(*in) == 0x80) {
      // 0x80 is never a valid lead byte in GB18030; here it is the euro sign.
      static constexpr char euro[] = "\xE2\x82\xAC";
      if (out_left < 3) { ok = false; break; }
      std::memcpy(outp, euro, 3);
      outp += 3;
      out_left -= 3;
      ++in;
      --in_left;
      continue;
    }
    ok = false;  // EILSEQ, EINVAL (truncated at the end) or anything else
    break;
  }
  iconv_close(cd);
  if (ok) out.assign(buf.data(), static_cast<std::size_t>(outp - buf.data()));
  return ok;
}

}  // namespace

std::string decode_line(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::string out;
  bool ok;
  if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    ok = false;  // invalid after the mark too, since the whole was invalid
  } else if (bytes.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) {
    ok = decode_utf16(bytes.substr(2), false, out);
  } else if (bytes.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF) {
    ok = decode_utf16(bytes.substr(2), true, out);
  } else {
    ok = decode_gbk(bytes, out);
  }
  if (ok) return out;
  return utf8_lossy(bytes);
}

}  // namespace core::process
