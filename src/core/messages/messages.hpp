#pragma once
// The constant data of MESSAGE_TABLE: every core message in English and
// Simplified Chinese, one list per area; each feature keeps its own list in
// its folder and declares it with its module. The lookup lives in
// core::language.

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

}  // namespace core::messages
