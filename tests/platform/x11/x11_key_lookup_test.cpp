// Which key and Shift give a symbol under the keyboard's group and locks.
#include <gtest/gtest.h>

#include "platform/linux/x11/x11_key_lookup.hpp"
#include "platform/linux/x11/x11_keysyms.hpp"

namespace zemti {
namespace {

using x11::KeyboardState;
using x11::KeyEntry;
using x11::KeyLayout;
using x11::Stroke;

// Num Lock is taken to be Mod2 here; only the Keypad type below looks at it.
constexpr unsigned kNumLock = Mod2Mask;
// Each value is an index into the layout's types, in the order they are listed; a key names one
// type per group.
enum Type : unsigned { OneLevel, TwoLevel, Alphabetic, Keypad };

// A small "us,ru"-like keymap with the four canonical key types.
KeyLayout layout() {
  KeyLayout l;
  // Each type gives the modifiers it looks at and which of them select level 1; other combinations
  // read level 0. So under Alphabetic, Shift alone or Lock alone gives the capital, while Shift
  // with Caps Lock gives the small letter, as the cases below expect.
  l.types = {
      {0, {}},
      {ShiftMask, {{ShiftMask, 1, 0}}},
      {ShiftMask | LockMask, {{ShiftMask, 1, 0}, {LockMask, 1, 0}}},
      {ShiftMask | kNumLock, {{ShiftMask, 1, 0}, {kNumLock, 1, 0}}},
  };
  // The group count is the number of symbol rows given, with one type index per row.
  auto key = [&](KeyCode code, std::vector<unsigned> types, std::vector<std::vector<KeySym>> syms) {
    l.keys[code] = KeyEntry{static_cast<unsigned char>(syms.size()), std::move(types), std::move(syms)};
  };
  // Both groups are Alphabetic, so Caps Lock flips the case of a and ef alike.
  key(38, {Alphabetic, Alphabetic}, {{XK_a, XK_A}, {XK_Cyrillic_ef, XK_Cyrillic_EF}});
  key(10, {TwoLevel, TwoLevel}, {{XK_1, XK_exclam}, {XK_1, XK_exclam}});
  // The comma exists only in group 0, which is why the case asking for it under "ru" expects
  // nothing.
  key(59, {TwoLevel, Alphabetic}, {{XK_comma, XK_less}, {XK_Cyrillic_be, XK_Cyrillic_BE}});
  key(20, {TwoLevel}, {{XK_ssharp, XK_question}});  // a "de" key: Lock leaves it alone
  key(24, {Alphabetic}, {{XK_q, XK_Q}});            // one group: the same in every group
  // Keypad reads KP_1 at level 1, so with Num Lock it needs no Shift and without it needs Shift.
  key(87, {Keypad}, {{XK_KP_End, XK_KP_1}});
  key(45, {Alphabetic, Alphabetic}, {{XK_k, XK_K}, {XK_Greek_kappa, XK_Greek_KAPPA}});
  key(46, {TwoLevel}, {{0x10000f1, 0x10000d1}});                     // Unicode keysyms for Latin-1 letters
  key(200, {Alphabetic}, {x11::spare_levels(XK_udiaeresis, true)});  // a bound spare code
  key(201, {Alphabetic}, {{XK_eacute, XK_eacute}});                  // the same symbol on both levels
  // This is the layout's Shift key; a layout whose shift is 0 is treated as having none.
  key(50, {OneLevel}, {{XK_Shift_L}});
  l.shift = 50;
  return l;
}

// Each case names the key and Shift that strokes() must give for a symbol, or no entry when no key
// of the current group types it unchanged.
TEST(X11KeyLookup, StrokeForEachSymbolUnderGroupAndLocks) {
  struct Case {
    const char* what;
    KeySym sym;
    KeyboardState state;
    std::optional<Stroke> want;
  };
  // Each state is a locked group followed by the modifiers that are set.
  const KeyboardState us{0, 0}, ru{1, 0}, caps{0, LockMask}, ru_caps{1, LockMask}, numlock{0, kNumLock},
      held_shift{0, ShiftMask};
  const std::vector<Case> cases = {
      {"plain letter", XK_a, us, Stroke{38, false}},
      {"capital", XK_A, us, Stroke{38, true}},
      {"Caps Lock: Shift for the small letter", XK_a, caps, Stroke{38, true}},
      {"Caps Lock: the capital without Shift", XK_A, caps, Stroke{38, false}},
      {"second group", x11::keysym_for_char(U'ф'), ru, Stroke{38, false}},
      {"second group capital", x11::keysym_for_char(U'Ф'), ru, Stroke{38, true}},
      {"second group capital under Caps Lock", x11::keysym_for_char(U'Ф'), ru_caps, Stroke{38, false}},
      {"second group small letter under Caps Lock", x11::keysym_for_char(U'ф'), ru_caps, Stroke{38, true}},
      {"a Greek letter", x11::keysym_for_char(U'κ'), ru, Stroke{45, false}},
      {"the second group's letter is not in the first", x11::keysym_for_char(U'ф'), us, std::nullopt},
      {"a Latin-1 letter on a Unicode keysym", XK_ntilde, us, Stroke{46, false}},
      {"its capital", XK_Ntilde, us, Stroke{46, true}},
      {"first group's letter is not in the second", XK_a, ru, std::nullopt},
      {"punctuation only in the first group", XK_comma, us, Stroke{59, false}},
      {"punctuation the second group lacks", XK_comma, ru, std::nullopt},
      {"digit in both groups", XK_1, ru, Stroke{10, false}},
      {"digit under Caps Lock", XK_1, caps, Stroke{10, false}},
      {"shifted punctuation under Caps Lock", XK_exclam, caps, Stroke{10, true}},
      {"a letter whose type leaves Lock unused", XK_ssharp, us, Stroke{20, false}},
      {"the same under Caps Lock: the window would change its case", XK_ssharp, caps, std::nullopt},
      {"one-group key in the second group", XK_q, ru, Stroke{24, false}},
      {"keypad with Num Lock", XK_KP_1, numlock, Stroke{87, false}},
      {"keypad without Num Lock", XK_KP_1, us, Stroke{87, true}},
      {"bound spare code: Shift without Caps Lock", XK_udiaeresis, ru, Stroke{200, true}},
      {"bound spare code: no Shift under Caps Lock", XK_udiaeresis, ru_caps, Stroke{200, false}},
      {"Lock selects a level like the first: the case could change", XK_eacute, caps, std::nullopt},
      {"the same key without Caps Lock", XK_eacute, us, Stroke{201, false}},
      {"a held Shift: the capital without ours", XK_A, held_shift, Stroke{38, false}},
      {"a held Shift: no small letter", XK_a, held_shift, std::nullopt},
  };
  const KeyLayout l = layout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // strokes() maps every symbol reachable in this state to its key and Shift, so a symbol that
    // is missing cannot be typed.
    const auto strokes = l.strokes(c.state);
    auto it = strokes.find(c.sym);
    if (!c.want) {
      EXPECT_EQ(it, strokes.end());
      continue;
    }
    ASSERT_NE(it, strokes.end());
    EXPECT_EQ(it->second.code, c.want->code);
    EXPECT_EQ(it->second.shift, c.want->shift);
  }
}

// A spare code bound for any symbol types exactly that symbol, in any group,
// with Caps Lock on or off, and Lock is used up by its key type both ways of
// counting (the case never changes in the window).
TEST(X11KeyLookup, SpareBindingsReadTheirSymbolUnderEveryState) {
  const KeyLayout l = layout();
  // These mix cased and uncased symbols, Latin-1, Cyrillic and Unicode keysyms, so the spare
  // binding is tried for each kind.
  const KeySym syms[] = {XK_udiaeresis,
                         XK_Udiaeresis,
                         XK_Cyrillic_u,
                         0x1001ebf /* e with circumflex and acute */,
                         0x1004f60 /* a CJK character */,
                         XK_ssharp,
                         XK_EuroSign};
  // Group 2 is out of range for a key with one group, and the last state sets both locks together.
  const KeyboardState states[] = {{0, 0}, {0, LockMask}, {1, LockMask}, {2, LockMask | kNumLock}};
  for (KeySym sym : syms) {
    for (bool have_shift : {true, false}) {
      // This is a bare spare key with one Alphabetic group, whose levels come from spare_levels
      // for this symbol.
      const KeyEntry key{1, {Alphabetic}, {x11::spare_levels(sym, have_shift)}};
      for (const KeyboardState& st : states) {
        if (!have_shift && (st.mods & LockMask)) continue;  // a cased letter needs Shift then
        SCOPED_TRACE(testing::Message() << std::hex << sym << " group " << st.group << " mods " << st.mods);
        KeyLayout without = l;
        // Without a Shift key, shift_for may only succeed when no Shift is needed.
        if (!have_shift) without.shift = 0;
        // shift_for yields whether Shift has to be held for the key to give sym, or nothing when
        // it cannot give it at all.
        const auto shift = without.shift_for(key, sym, st);
        ASSERT_TRUE(shift.has_value());
        // Round trip: with the Shift that shift_for chose added to the locks, the key has to read
        // back exactly sym.
        EXPECT_EQ(without.reads(key, st.group, st.mods | (*shift ? ShiftMask : 0u)), sym);
      }
    }
  }
}

// group_of brings a group past a key's last group back into range, following the key's XKB group
// info.
TEST(X11KeyLookup, OutOfRangeGroups) {
  KeyLayout l = layout();
  KeyEntry three{3, {TwoLevel, TwoLevel, TwoLevel}, {{XK_1}, {XK_2}, {XK_3}}};
  struct Case {
    unsigned char info_action;
    unsigned group;
    unsigned want;
  };
  // Worked values for 3 groups: wrapping 4 gives 4 mod 3 = 1, clamping 3 gives the last group, 2,
  // and redirecting to 1 gives 1.
  const std::vector<Case> cases = {
      {XkbWrapIntoRange, 4, 1},
      {XkbClampIntoRange, 3, 2},
      {XkbRedirectIntoRange | 1, 3, 1},
      {XkbRedirectIntoRange | 3, 3, 0},  // a redirect out of range goes to the first group
  };
  for (const Case& c : cases) {
    // The top two bits (0xc0) select the out-of-range action and the low four bits (0x0f) hold the
    // redirect target. For example, XkbRedirectIntoRange|3 becomes a redirect to group 3, which
    // does not exist, so group 0 results.
    three.group_info = static_cast<unsigned char>(XkbSetGroupInfo(3, c.info_action & 0xc0, c.info_action & 0x0f));
    EXPECT_EQ(l.group_of(three, c.group), c.want) << "action " << int(c.info_action) << " group " << c.group;
  }
}

}  // namespace
}  // namespace zemti
