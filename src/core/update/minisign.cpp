/*
 * Decodes minisign keys and signatures into fixed-size fields and checks a file against them. Both
 * parsers take the same path: outer base64 to file text, text to lines, then base64 again for the
 * binary line, whose length and leading letters are tested before any bytes are copied.
 * verify_file needs the results of both parsers and succeeds only when the key ids agree, the
 * file's signature holds and the global signature holds.
 */
#include "core/update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace core::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space belongs to the prefix: what follows it is the exact text the global signature covers,
// so one byte more or less would make that check fail.
constexpr std::string_view kTrusted = "trusted comment: ";

// The static makes sodium_init run once, even with several threads, and keeps its result; a
// failure is therefore final for the process. A result of 1 means it was already initialised and
// counts as ready.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

base::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (!ensure_sodium()) return base::err("the cryptography library could not be initialised");
  // Room for the largest possible result, rounded up: 56 characters give 56 / 4 * 3 + 3 = 45 bytes
  // for at most 42 decoded ones. The surplus is cut off by the resize below.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, decoding stops quietly at the first foreign character, so success
  // also requires that the end of the text was reached.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::err("not valid base64");
  }
  out.resize(len);
  return out;
}

// The lines are views into text, whose bytes must outlive them. A final line break adds no empty
// line ("a\nb\n" gives two), but empty lines in the middle are kept, so line numbers stay true.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The id as minisign itself prints it in a key file's comment line: the
// little-endian number in upper-case hex, without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t n = 0;
  // Starts at the last stored byte, the most significant one, so bytes 01 02 00 00 00 00 00 00
  // give 0x201.
  for (int i = 7; i >= 0; --i) n = (n << 8) | key_id[static_cast<std::size_t>(i)];
  return fmt::format("{:X}", n);
}

base::Result<MinisignKey> parse_public_key(std::string_view base64_of_pub_file) {
  auto file = decode_base64(base64_of_pub_file);
  if (!file) return base::err("the update public key is not valid base64");
  auto lines = split_lines(text_of(*file));
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return base::err("the update public key is not a minisign public key file");
  }
  auto raw = decode_base64(lines[1]);
  // The layout is 2 algorithm letters, 8 bytes of key id and 32 bytes of key, 42 in all; the exact
  // size makes the fixed offsets below valid.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return base::err("the update public key is not a minisign Ed25519 key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<MinisignSignature> parse_signature(std::string_view base64_of_minisig) {
  // Caught here so that a blank signature gets its own message instead of a complaint about its
  // format.
  if (base64_of_minisig.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::err("the package has no signature");
  }
  auto file = decode_base64(base64_of_minisig);
  if (!file) return base::err("the package signature is not valid base64");
  auto lines = split_lines(text_of(*file));
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return base::err("the package signature is not a minisign signature file");
  }
  auto raw = decode_base64(lines[1]);
  // 2 letters, 8 bytes of key id and 64 bytes of signature make 74. The second letter decides how
  // verify_file treats the file: 'D' for the digest, 'd' for the file's own bytes.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
    return base::err("the package signature is not a minisign Ed25519 signature");
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return base::err("the package signature has no valid global signature");
  }
  MinisignSignature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

base::Status verify_file(const MinisignKey& key, const MinisignSignature& sig, const std::filesystem::path& file) {
  if (!ensure_sodium()) return base::err("the cryptography library could not be initialised");
  // Compared first for a clear message about the wrong key; matching ids prove nothing by
  // themselves, the signature checks below decide.
  if (sig.key_id != key.key_id) {
    return base::err(fmt::format("the package was signed with key {}, not with the update key {}",
                                 key_id_text(sig.key_id), key_id_text(key.key_id)));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::err(fmt::format("cannot read the downloaded package {}", file.string()));
  std::vector<char> chunk(1 << 16);
  int verified = -1;
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // The last read usually comes up short and sets the fail state, which ends the loop, so its
    // bytes must still be counted through gcount. Only bad() afterwards tells a read error from
    // the normal end.
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      auto n = in.gcount();
      if (n > 0) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  static_cast<unsigned long long>(n));
      }
    }
    if (in.bad()) return base::err("cannot read the downloaded package");
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    verified = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.public_key.data());
  } else {
    // The detached check wants the message in one buffer, so in this form the whole package is
    // held in memory.
    std::vector<unsigned char> whole;
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      auto n = in.gcount();
      whole.insert(whole.end(), chunk.data(), chunk.data() + n);
    }
    if (in.bad()) return base::err("cannot read the downloaded package");
    verified = crypto_sign_verify_detached(sig.signature.data(), whole.data(), whole.size(), key.public_key.data());
  }
  if (verified != 0) return base::err("the package signature does not match the package");

  // The global signature covers the 64 signature bytes followed directly by the comment text, with
  // no prefix or line break between them.
  std::vector<unsigned char> covered(sig.signature.begin(), sig.signature.end());
  covered.insert(covered.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), covered.data(), covered.size(),
                                  key.public_key.data()) != 0) {
    return base::err("the trusted comment of the package signature does not match its global signature");
  }
  return {};
}

}  // namespace core::update
