/*
 * Checks KeybindManager's matching: a binding pairs an exact modifier set with a scan code, and
 * handle_key_event runs the callback on each matching key-down and returns what the callback
 * returns. Modifier state is built from the event stream itself, so each case starts a fresh
 * manager and feeds presses and releases in order. Other tests cover the accepted key range and
 * how ids are assigned. They also check that clear drops bindings and their callbacks while
 * keeping the tracked modifiers.
 */
#include "keybind/keybind_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenvara::keybind {
namespace {

// Scan codes serve both as a binding's key and as an event's scan field; non-modifier events below
// carry virtual key 0, so a match has to come from the scan code.
constexpr std::uint32_t kE = 0x12;
constexpr std::uint32_t kControlScan = 0x1D;
constexpr std::uint32_t kShiftLeftScan = 0x2A;
constexpr std::uint32_t kShiftRightScan = 0x36;
constexpr std::uint32_t kAltScan = 0x38;
constexpr std::uint32_t kMetaScan = 0x5B;
constexpr std::uint32_t kNum8OrUp = 0x48;

KeyEvent down(std::uint32_t virtual_key, std::uint32_t scan) { return {KeyMessage::KeyDown, virtual_key, scan}; }
KeyEvent sys_down(std::uint32_t virtual_key, std::uint32_t scan) { return {KeyMessage::SysKeyDown, virtual_key, scan}; }
KeyEvent up(std::uint32_t virtual_key, std::uint32_t scan) { return {KeyMessage::KeyUp, virtual_key, scan}; }

// Left and right control share kControlScan and both alts share kAltScan, so only the virtual key
// tells the two sides of those pairs apart.
const KeyEvent kLeftShiftDown = down(vk::kLeftShift, kShiftLeftScan);
const KeyEvent kRightShiftDown = down(vk::kRightShift, kShiftRightScan);
const KeyEvent kRightShiftUp = up(vk::kRightShift, kShiftRightScan);
const KeyEvent kLeftControlDown = down(vk::kLeftControl, kControlScan);
const KeyEvent kRightControlDown = down(vk::kRightControl, kControlScan);
const KeyEvent kLeftAltDown = down(vk::kLeftAlt, kAltScan);
const KeyEvent kRightAltDown = down(vk::kRightAlt, kAltScan);
const KeyEvent kEDown = down(0, kE);

// Argument order follows KeybindModifiers' fields, e.g. mods(false, false, true, true) is
// alt+shift.
KeybindModifiers mods(bool ctrl, bool meta, bool alt, bool shift) { return {ctrl, meta, alt, shift}; }

// One scenario: the binding to register, the events fed in order, and how many times its callback
// should run.
struct MatchCase {
  std::string name;
  Keybind binding;
  std::vector<KeyEvent> events;
  int expected_fires;
  // Lets gtest print a failing case by its name rather than as raw bytes.
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};

class KeybindMatching : public testing::TestWithParam<MatchCase> {};

// Callbacks return false, so no event is consumed and every handle_key_event must return false;
// fires counts the matches, e.g. three for three auto-repeated E presses.
TEST_P(KeybindMatching, FiresOnlyForExactModifierSets) {
  const MatchCase& c = GetParam();
  KeybindManager manager;
  int fires = 0;
  ASSERT_TRUE(manager.register_keybind(c.binding, [&] {
    ++fires;
    return false;
  }).ok());
  for (const KeyEvent& event : c.events) EXPECT_FALSE(manager.handle_key_event(event));
  EXPECT_EQ(fires, c.expected_fires);
}

const Keybind kAltShiftE{mods(false, false, true, true), kE};

INSTANTIATE_TEST_SUITE_P(
    Cases, KeybindMatching,
    testing::Values(
        MatchCase{"ExactSet", kAltShiftE, {kLeftAltDown, kLeftShiftDown, kEDown}, 1},
        MatchCase{"ExtraModifier", kAltShiftE, {kLeftAltDown, kLeftShiftDown, kLeftControlDown, kEDown}, 0},
        MatchCase{"MissingModifier", kAltShiftE, {kLeftAltDown, kEDown}, 0},
        MatchCase{"CtrlOnlyWithShiftHeld", {mods(true, false, false, false), kE},
                  {kLeftControlDown, kLeftShiftDown, kEDown}, 0},
        MatchCase{"NoModifiers", {mods(false, false, false, false), kE}, {kEDown}, 1},
        MatchCase{"NoModifiersWithShiftHeld", {mods(false, false, false, false), kE}, {kLeftShiftDown, kEDown}, 0},
        MatchCase{"ReleasedModifierNoLongerCounts", kAltShiftE,
                  {kLeftAltDown, kLeftShiftDown, up(vk::kLeftShift, kShiftLeftScan), kEDown}, 0},
        // One flag per modifier: releasing the right shift clears shift while the left is still down.
        MatchCase{"OneFlagPerModifier", {mods(false, false, false, true), kE},
                  {kLeftShiftDown, kRightShiftDown, kRightShiftUp, kEDown}, 0},
        // A modifier held before the first event counts as released: only its key-up is seen.
        MatchCase{"StrayReleaseOfModifier", {mods(false, false, false, false), kE}, {kRightShiftUp, kEDown}, 1},
        MatchCase{"GenericShiftCode", {mods(false, false, false, true), kE}, {down(vk::kShift, 0x2A), kEDown}, 1},
        MatchCase{"Meta", {mods(false, true, false, false), kE}, {down(vk::kLeftMeta, kMetaScan), kEDown}, 1},
        MatchCase{"RightMeta", {mods(false, true, false, false), kE}, {down(vk::kRightMeta, kMetaScan), kEDown}, 1},
        // The extended-key prefix plays no part: both control keys are 0x1D, both alt keys 0x38.
        MatchCase{"LeftControlKey", {mods(true, false, false, false), kControlScan}, {kLeftControlDown}, 1},
        MatchCase{"RightControlKey", {mods(true, false, false, false), kControlScan}, {kRightControlDown}, 1},
        MatchCase{"RightAltKey", {mods(false, false, true, false), kAltScan}, {kRightAltDown}, 1},
        MatchCase{"UpArrowIsNum8", {mods(false, false, false, false), kNum8OrUp}, {down(0, kNum8OrUp)}, 1},
        // Pressing a control key sets ctrl before matching.
        MatchCase{"ModifierKeyWithoutItsFlag", {mods(false, false, false, false), kControlScan},
                  {kLeftControlDown}, 0},
        MatchCase{"AutoRepeat", kAltShiftE, {kLeftAltDown, kLeftShiftDown, kEDown, kEDown, kEDown}, 3},
        MatchCase{"SysKeyDown", kAltShiftE,
                  {sys_down(vk::kLeftAlt, kAltScan), sys_down(vk::kLeftShift, kShiftLeftScan), sys_down(0, kE)}, 1},
        MatchCase{"KeyUpNeverMatches", {mods(false, false, false, false), kE}, {up(0, kE)}, 0},
        MatchCase{"OtherMessagesChangeNothing", {mods(false, false, false, true), kE},
                  {{static_cast<KeyMessage>(258), vk::kLeftShift, kShiftLeftScan}, kEDown}, 0}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

TEST(KeybindManager, ConsumingCallbackStopsTheEvent) {
  KeybindManager manager;
  int passes = 0;
  // Empty braces give a binding with no modifiers; this callback consumes, so handle_key_event
  // reports true, while the other passes the event on and reports false.
  ASSERT_TRUE(manager.register_keybind({{}, 0x1E}, [] { return true; }).ok());
  ASSERT_TRUE(manager.register_keybind({{}, 0x1F}, [&] {
    ++passes;
    return false;
  }).ok());
  EXPECT_TRUE(manager.handle_key_event(down(0, 0x1E)));
  EXPECT_FALSE(manager.handle_key_event(down(0, 0x1F)));
  EXPECT_EQ(passes, 1);
}

// Keys from 0 to 255 inclusive are accepted; 256 and -1 are refused with an error.
TEST(KeybindManager, RefusesKeysOutsideZeroTo255AndDropsTheirCallback) {
  struct Case {
    std::int32_t key;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{255, true}, Case{256, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.key);
    KeybindManager manager;
    // The use count shows whether the manager kept a copy of the callback: 2 while stored
    // alongside this pointer, 1 once dropped.
    auto owned = std::make_shared<int>(0);
    auto id = manager.register_keybind({{}, c.key}, [owned] { return false; });
    ASSERT_EQ(id.ok(), c.accepted);
    if (c.accepted) {
      // Ids start at 1 in a fresh manager.
      EXPECT_EQ(*id, 1u);
      EXPECT_EQ(owned.use_count(), 2);
    } else {
      EXPECT_EQ(id.error().to_string(), "Invalid key code for hotkey");
      EXPECT_EQ(owned.use_count(), 1);  // the refused callback is gone
      EXPECT_EQ(manager.binding_count(), 0u);
      // A refusal does not use up an id.
      EXPECT_EQ(*manager.register_keybind({{}, 1}, [] { return false; }), 1u);
    }
  }
}

// Ids run 1, 2, 3 and continue with 4 after clear, so a clear does not restart the count; clear
// also releases every stored callback.
TEST(KeybindManager, IdsKeepCountingAcrossClearAndClearDropsCallbacks) {
  KeybindManager manager;
  auto owned = std::make_shared<int>(0);
  std::vector<KeybindId> ids;
  for (std::int32_t key : {0x12, 0x21, 0x1F}) {
    ids.push_back(*manager.register_keybind({{}, key}, [owned] { return false; }));
  }
  EXPECT_EQ(ids, (std::vector<KeybindId>{1, 2, 3}));

  // Shift stays pressed across a clear: the manager keeps tracking the keyboard.
  manager.handle_key_event(kLeftShiftDown);
  manager.clear();
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(manager.binding_count(), 0u);

  int fires = 0;
  // Shift was pressed before the clear and no release followed, so this shift+E binding fires on
  // the first E.
  EXPECT_EQ(*manager.register_keybind({mods(false, false, false, true), kE}, [&] {
    ++fires;
    return false;
  }),
            4u);
  manager.handle_key_event(kEDown);
  EXPECT_EQ(fires, 1);
}

}  // namespace
}  // namespace quenvara::keybind
