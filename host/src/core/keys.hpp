#pragma once
// The page names a key by its place on the keyboard (KeyboardEvent.code); the systems name the same place by
// their own numbers, which a global key watch needs.
#include <optional>
#include <string_view>

namespace tagarel {

struct PhysicalKey {
  int evdev;    // the Linux kernel's key code (X11 key codes are these plus 8)
  int windows;  // the set-1 scan code, 0xE000 added for the extended keys (KBDLLHOOKSTRUCT's scanCode and flags)
};

// Nothing for a code outside the table (media keys, keys of other layouts' extra rows): the page then falls back
// to watching the key itself.
std::optional<PhysicalKey> physicalKey(std::string_view domCode);

}  // namespace tagarel
