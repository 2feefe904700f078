#include "platform/linux/x11/x11_key_lookup.hpp"

#include "platform/linux/x11/x11_keysyms.hpp"

namespace zemti::x11 {

namespace {

constexpr KeySym kCapitalSharpS = 0x1001e9e;

// The two cases of a symbol (the same twice for one without case). Some
// toolkits give the sharp s a capital that Xlib does not know.
std::pair<KeySym, KeySym> cases_of(KeySym sym) {
  if (sym == XK_ssharp || sym == kCapitalSharpS) return {XK_ssharp, kCapitalSharpS};
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(sym, &lower, &upper);
  return {lower, upper};
}

}  // namespace

KeyLayout KeyLayout::from_xkb(XkbDescPtr xkb) {
  KeyLayout out;
  if (!xkb || !xkb->map) return out;
  XkbClientMapPtr map = xkb->map;
  for (int t = 0; t < map->num_types; ++t) {
    const XkbKeyTypeRec& src = map->types[t];
    KeyType type;
    type.mask = src.mods.mask;
    for (int e = 0; e < src.map_count; ++e) {
      const XkbKTMapEntryRec& entry = src.map[e];
      if (!entry.active) continue;
      type.entries.push_back({entry.mods.mask, entry.level, src.preserve ? src.preserve[e].mask : 0u});
    }
    out.types.push_back(std::move(type));
  }
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const auto kc = static_cast<KeyCode>(code);
    const int groups = XkbKeyNumGroups(xkb, kc);
    const int width = XkbKeyGroupsWidth(xkb, kc);
    KeyEntry key;
    key.group_info = XkbKeyGroupInfo(xkb, kc);
    bool any = false;
    for (int g = 0; g < groups; ++g) {
      key.types.push_back(XkbKeyKeyTypeIndex(xkb, kc, g));
      std::vector<KeySym> levels;
      const int n = XkbKeyGroupWidth(xkb, kc, g);
      for (int l = 0; l < n && l < width; ++l) {
        const KeySym sym = XkbKeySymEntry(xkb, kc, l, g);
        levels.push_back(sym);
        if (sym != NoSymbol) any = true;
      }
      key.syms.push_back(std::move(levels));
    }
    if (!any) {
      out.empty.insert(kc);
      continue;
    }
    if (!out.shift && map->modmap && (map->modmap[kc] & ShiftMask)) out.shift = kc;
    out.keys.emplace(kc, std::move(key));
  }
  return out;
}

std::optional<unsigned> KeyLayout::group_of(const KeyEntry& key, unsigned group) const {
  const unsigned n = static_cast<unsigned>(key.syms.size());
  if (n == 0) return std::nullopt;
  if (group < n) return group;
  switch (XkbOutOfRangeGroupAction(key.group_info)) {
    case XkbClampIntoRange: return n - 1;
    case XkbRedirectIntoRange: {
      const unsigned to = XkbOutOfRangeGroupNumber(key.group_info);
      return to < n ? to : 0;
    }
    default: return group % n;
  }
}

std::optional<KeySym> KeyLayout::reads(const KeyEntry& key, unsigned group, unsigned mods) const {
  const auto g = group_of(key, group);
  if (!g || key.types[*g] >= types.size()) return std::nullopt;
  const KeyType& type = types[key.types[*g]];
  const std::vector<KeySym>& levels = key.syms[*g];
  auto sym_at = [&](unsigned level) { return level < levels.size() ? levels[level] : NoSymbol; };
  const KeyType::Entry* match = nullptr;
  for (const KeyType::Entry& e : type.entries) {
    if ((mods & type.mask) == e.mods) {
      match = &e;
      break;
    }
  }
  const KeySym sym = sym_at(match ? match->level : 0);
  if (sym == NoSymbol) return std::nullopt;
  // What the key type uses up of the modifiers. Toolkits count it in two
  // ways: every modifier the type looks at (less those it preserves), or
  // only the modifiers of levels whose symbol differs from the first level's.
  // Lock that either way leaves unused may change the case in the window.
  unsigned by_type = type.mask & ~(match ? match->preserve : 0u);
  unsigned by_level = 0;
  for (const KeyType::Entry& e : type.entries) {
    const bool one_bit = e.mods != 0 && (e.mods & (e.mods - 1)) == 0;
    if (sym_at(e.level) != sym_at(0) && (&e == match || one_bit)) by_level |= e.mods & ~e.preserve;
  }
  if ((mods & LockMask) && !(by_type & by_level & LockMask)) {
    const auto [lower, upper] = cases_of(sym);
    if (lower != upper) return std::nullopt;
  }
  return sym;
}

std::vector<bool> KeyLayout::presses(const KeyboardState& state) const {
  // A held Shift is in the state already.
  if (shift == 0 || (state.mods & ShiftMask)) return {false};
  return {false, true};
}

std::optional<bool> KeyLayout::shift_for(const KeyEntry& key, KeySym sym, const KeyboardState& state) const {
  for (bool shift : presses(state)) {
    if (reads(key, state.group, state.mods | (shift ? ShiftMask : 0u)) == sym) return shift;
  }
  return std::nullopt;
}

std::map<KeySym, Stroke> KeyLayout::strokes(const KeyboardState& state) const {
  std::map<KeySym, Stroke> out;
  for (bool shift : presses(state)) {
    const unsigned mods = state.mods | (shift ? ShiftMask : 0u);
    for (const auto& [code, key] : keys) {
      if (auto sym = reads(key, state.group, mods)) out.try_emplace(char_keysym(*sym), Stroke{code, shift});
    }
  }
  return out;
}

std::vector<KeySym> spare_levels(KeySym sym, bool have_shift) {
  const auto [lower, upper] = cases_of(sym);
  if (!have_shift || lower == upper) return {sym, sym};
  return {sym == lower ? upper : lower, sym};
}

}  // namespace zemti::x11
