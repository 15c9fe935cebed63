#pragma once
// The texts of the bilibili downloads and account login in English and Simplified Chinese.

#include <span>

#include "core/messages/messages.hpp"

namespace features::bilibili {

std::span<const core::messages::MessageEntry> messages();

}  // namespace features::bilibili
