#pragma once
// Minisign public keys and signatures, checked with libsodium (Ed25519).
// A signature is either over the file itself ("Ed", legacy) or over its
// BLAKE2b-512 digest ("ED", prehashed); either way the key id must be the
// key's, and the trusted comment is covered by the global signature.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace core::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits, most
// significant byte first (the stored bytes are little-endian).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// A public key given as the base64 of the whole .pub file (comment line and
// key line), as the build setting and --update-public-key take it.
base::Result<MinisignKey> parse_public_key(std::string_view base64_of_pub_file);

// A signature given as the base64 of the whole .minisig file. Blanks and
// line breaks inside the base64 are ignored.
base::Result<MinisignSignature> parse_signature(std::string_view base64_of_minisig);

// Checks the file against the signature and key; the error says which
// check failed.
base::Status verify_file(const MinisignKey& key, const MinisignSignature& signature,
                         const std::filesystem::path& file);

}  // namespace core::update
