#pragma once
// The texts of the web video downloads in English and Simplified Chinese.

#include <span>

#include "core/messages/messages.hpp"

namespace features::network {

std::span<const core::messages::MessageEntry> messages();

}  // namespace features::network
