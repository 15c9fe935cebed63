#pragma once
// The texts of the music search and download in English and Simplified Chinese.

#include <span>

#include "core/messages/messages.hpp"

namespace features::music {

std::span<const core::messages::MessageEntry> messages();

}  // namespace features::music
