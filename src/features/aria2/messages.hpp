#pragma once
// The texts of the torrent and link downloads in English and Simplified Chinese.

#include <span>

#include "core/messages/messages.hpp"

namespace features::aria2 {

std::span<const core::messages::MessageEntry> messages();

}  // namespace features::aria2
