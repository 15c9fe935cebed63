#pragma once
// The constant data of MESSAGE_TABLE: every core message in English and
// Simplified Chinese, one list per area. The lookup lives in core::language.

#include <span>
#include <string_view>

namespace core::messages {

struct MessageEntry {
  std::string_view key;
  std::string_view en;
  std::string_view zh_cn;
};

std::span<const MessageEntry> core_messages();      // task, settings, update, app
std::span<const MessageEntry> deps_messages();      // tool manager
std::span<const MessageEntry> download_messages();  // network, aria2, bilibili
std::span<const MessageEntry> media_messages();     // media, music

}  // namespace core::messages
