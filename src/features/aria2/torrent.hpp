#pragma once
// Checking torrent metadata before aria2c reads it. The bytes come from the
// user's file or from peers (a magnet link's metadata), so the reader trusts
// no length in them: every length is checked against the bytes that remain
// before anything is taken, and a length that overflows is refused. Nothing
// is copied; the reader only walks the bytes.

#include <cstddef>
#include <optional>
#include <string_view>

namespace features::aria2::torrent {

inline constexpr std::size_t kMaxDepth = 64;

enum class Privacy { Public, Private };

// The privacy of a torrent file's bytes: one bencoded dictionary and nothing
// after it, holding an "info" dictionary whose "private" (when present) is
// the integer written exactly 0 or 1. Nothing for anything else: malformed
// bencode at any depth, containers nested deeper than kMaxDepth, a top-level
// value that is no dictionary, no "info", a bad "private", trailing bytes.
std::optional<Privacy> check_torrent(std::string_view bytes);

}  // namespace features::aria2::torrent
