#pragma once
// The texts of the media processing in English and Simplified Chinese.

#include <span>

#include "core/messages/messages.hpp"

namespace features::media {

std::span<const core::messages::MessageEntry> messages();

}  // namespace features::media
