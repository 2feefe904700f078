#include "platform/linux/x11/x11_key_registry.hpp"

#include <map>
#include <mutex>

namespace zemti::x11 {

namespace {

struct Registry {
  std::mutex mu;
  std::map<const void*, std::vector<KeyGrab>> grabs;
  std::map<const void*, std::set<KeyCode>> spare;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: adapters may outlive static destruction
  return *r;
}

constexpr unsigned kLockMods = LockMask | Mod2Mask;

}  // namespace

void set_key_grabs(const void* owner, std::vector<KeyGrab> grabs) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (grabs.empty()) {
    r.grabs.erase(owner);
  } else {
    r.grabs[owner] = std::move(grabs);
  }
}

bool key_grabbed(KeyCode code, unsigned state) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const unsigned mods = state & 0xff & ~kLockMods;
  for (const auto& [owner, grabs] : r.grabs) {
    for (const KeyGrab& g : grabs)
      if (g.code == code && g.modifiers == mods) return true;
  }
  return false;
}

void set_bound_spare_codes(const void* owner, std::set<KeyCode> codes) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (codes.empty()) {
    r.spare.erase(owner);
  } else {
    r.spare[owner] = std::move(codes);
  }
}

KeyCode keycode_for(Display* d, KeySym sym) {
  std::set<KeyCode> ours;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [owner, codes] : r.spare) ours.insert(codes.begin(), codes.end());
  }
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!syms) return 0;
  KeyCode found = 0;
  // Column by column, like XKeysymToKeycode.
  for (int col = 0; col < per && !found; ++col) {
    for (int code = min; code <= max; ++code) {
      if (syms[(code - min) * per + col] == sym && !ours.count(static_cast<KeyCode>(code))) {
        found = static_cast<KeyCode>(code);
        break;
      }
    }
  }
  XFree(syms);
  return found;
}

}  // namespace zemti::x11
