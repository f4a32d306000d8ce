/*
 * Tests the DWM attribute monitor through DwmAttributeMonitorSlot on a FakeDesktopWindows. The
 * fake records each attribute set call and hook, and it can fail sets, fail enumeration part way,
 * or panic. The tests pin down the expected behaviour. Start sets the enabled flags to TRUE on
 * ordinary windows, and stop sets only those flags back to FALSE. Update restores before it
 * applies, and shell window events re-apply to all windows. Failures and a poisoned lock leave a
 * defined state. The last test drives the process-wide start, update and stop functions and counts
 * the messages a captured log sink receives.
 */
#include "dwm_attribute/dwm_attribute_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dwm_attribute/fake_desktop_windows.hpp"
#include "util/log.hpp"

namespace quenvara::dwm_attribute {
namespace {

using SetCall = FakeDesktopWindows::SetCall;
constexpr auto kTransitions = DwmAttribute::TransitionsForceDisabled;
constexpr auto kIconic = DwmAttribute::ForceIconicRepresentation;
constexpr DwmAttributeSettings kBoth{true, true};

// Keeps the calls for one window in the order they were made, so tests can compare exact
// sequences.
std::vector<SetCall> calls_for(const FakeDesktopWindows& desktop, WindowHandle window) {
  std::vector<SetCall> calls;
  for (const auto& call : desktop.set_calls()) {
    if (call.window == window) calls.push_back(call);
  }
  return calls;
}

// The attribute values a window ends up with: nothing where never set.
struct Attributes {
  // nullopt means the fake never received a set for this attribute on the window.
  std::optional<bool> transitions;
  std::optional<bool> iconic;
  friend bool operator==(const Attributes&, const Attributes&) = default;
  // gtest uses this overload to print both sides of a failed comparison as readable text.
  friend void PrintTo(const Attributes& a, std::ostream* os) {
    auto text = [](std::optional<bool> v) { return v ? (*v ? "TRUE" : "FALSE") : "unset"; };
    *os << "{transitions " << text(a.transitions) << ", iconic " << text(a.iconic) << "}";
  }
};

Attributes attributes(const FakeDesktopWindows& desktop, WindowHandle window) {
  return {desktop.attribute(window, kTransitions), desktop.attribute(window, kIconic)};
}

TEST(DwmAttributeMonitor, StartForcesOnlyTheFlagsThatAreOnAndStopSetsThemBackToFalse) {
  struct Case {
    DwmAttributeSettings settings;
    Attributes running;
    Attributes stopped;
  };
  // Take the {true, false} row. While running, transitions are TRUE and iconic stays unset; after
  // stop, transitions are FALSE and iconic is still unset, because a flag that was off is never
  // touched.
  const Case cases[] = {
      {{true, true}, {true, true}, {false, false}},
      {{true, false}, {true, std::nullopt}, {false, std::nullopt}},
      {{false, true}, {std::nullopt, true}, {std::nullopt, false}},
      {{false, false}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.settings.disable_transitions << c.settings.enable_iconic_representation);
    FakeDesktopWindows desktop;
    const WindowHandle editor = desktop.add_window("Notepad");
    const WindowHandle other = desktop.add_window("Chrome_WidgetWin_1");
    // The tool window must get no calls at all.
    const WindowHandle tool = desktop.add_window("Palette", /*tool_window=*/true);
    DwmAttributeMonitorSlot slot(desktop);

    ASSERT_TRUE(slot.start(c.settings).ok());
    // The hooks are installed even when both flags are off, so a later update can turn flags on.
    EXPECT_EQ(desktop.hook_count(), 2u);  // hooks even when both flags are off
    EXPECT_EQ(attributes(desktop, editor), c.running);
    EXPECT_EQ(attributes(desktop, other), c.running);

    slot.stop();
    EXPECT_EQ(desktop.hook_count(), 0u);
    EXPECT_EQ(attributes(desktop, editor), c.stopped);
    EXPECT_EQ(attributes(desktop, other), c.stopped);
    EXPECT_TRUE(calls_for(desktop, tool).empty());

    // The second stop must add no set calls to the ones already counted.
    const std::size_t calls = desktop.set_calls().size();
    slot.stop();  // stopping a stopped monitor does nothing
    EXPECT_EQ(desktop.set_calls().size(), calls);
  }
}

TEST(DwmAttributeMonitor, UpdateRestoresWhatWasForcedThenAppliesTheNewFlags) {
  FakeDesktopWindows desktop;
  const WindowHandle window = desktop.add_window("Notepad");
  DwmAttributeMonitorSlot slot(desktop);
  ASSERT_TRUE(slot.start(kBoth).ok());

  desktop.clear_set_calls();
  // The update goes from both flags to {false, true}. The expected order is to restore transitions
  // and iconic to FALSE first and then set iconic to TRUE. Transitions are not set again.
  ASSERT_TRUE(slot.update({false, true}).ok());
  EXPECT_EQ(calls_for(desktop, window),
            (std::vector<SetCall>{{window, kTransitions, false}, {window, kIconic, false}, {window, kIconic, true}}));

  // Transitions are no longer forced, so stop leaves them alone.
  desktop.clear_set_calls();
  slot.stop();
  EXPECT_EQ(desktop.set_calls(), (std::vector<SetCall>{{window, kIconic, false}}));
}

TEST(DwmAttributeMonitor, SecondStartFailsAndLeavesTheRunningMonitorAsItWas) {
  FakeDesktopWindows desktop;
  const WindowHandle window = desktop.add_window("Notepad");
  DwmAttributeMonitorSlot slot(desktop);
  ASSERT_TRUE(slot.start(kBoth).ok());
  desktop.clear_set_calls();

  // A second start with different flags fails. It adds no hooks and makes no set calls, and the
  // first start's state stays in charge.
  auto again = slot.start({false, false});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "DWM attribute monitor is already running");
  EXPECT_EQ(desktop.hook_count(), 2u);
  EXPECT_TRUE(desktop.set_calls().empty());

  // The first start's flags and windows are still what stop restores.
  slot.stop();
  EXPECT_EQ(attributes(desktop, window), (Attributes{false, false}));
}

TEST(DwmAttributeMonitor, UpdateWithoutARunningMonitorChangesNothing) {
  FakeDesktopWindows desktop;
  const WindowHandle window = desktop.add_window("Notepad");
  DwmAttributeMonitorSlot slot(desktop);

  // An update while stopped returns ok, makes no calls, and does not start the monitor.
  ASSERT_TRUE(slot.update({true, false}).ok());
  EXPECT_TRUE(desktop.set_calls().empty());
  EXPECT_FALSE(slot.running());

  // The start reads its own flags, not the ones the update brought.
  ASSERT_TRUE(slot.start({false, true}).ok());
  EXPECT_EQ(attributes(desktop, window), (Attributes{std::nullopt, true}));
  slot.stop();

  desktop.clear_set_calls();
  // After a stop, an update is ignored in the same way.
  ASSERT_TRUE(slot.update(kBoth).ok());
  EXPECT_TRUE(desktop.set_calls().empty());
}

TEST(DwmAttributeMonitor, ShellWindowsTriggerAReapplyToAllWindows) {
  struct Case {
    std::string name;
    std::function<void(FakeDesktopWindows&)> trigger;
    bool reapplies;
  };
  std::vector<Case> cases;
  // Each shell class fragment is embedded between a prefix and a suffix, so these cases expect a
  // substring match. The "case differs" case below expects the match to be case-sensitive.
  for (const char* fragment : kShellClassFragments) {
    cases.push_back({std::string("created ") + fragment,
                     [fragment](FakeDesktopWindows& d) { d.create_window(std::string("Shell_") + fragment + "_1"); },
                     true});
  }
  cases.push_back({"shown AltTabFrame", [](FakeDesktopWindows& d) { d.show_window(d.add_window("AltTabFrame")); }, true});
  cases.push_back({"case differs", [](FakeDesktopWindows& d) { d.create_window("alttabframe"); }, false});
  cases.push_back({"ordinary window", [](FakeDesktopWindows& d) { d.create_window("Notepad"); }, false});
  // The destruction event while the window can still name its class.
  cases.push_back({"shell window destroyed",
                   [](FakeDesktopWindows& d) {
                     // The destroy event is emitted for a window that still exists, and it must
                     // not trigger a re-apply even though the class matches.
                     d.emit({kEventObjectDestroy, d.add_window("TaskListThumbnailWnd"), kObjectIdWindow, kChildIdSelf});
                   },
                   false});
  cases.push_back({"not the window object",
                   [](FakeDesktopWindows& d) {
                     // Only the window object itself (object 0, child kChildIdSelf) counts. Here
                     // the object id is not 0, and in the next case the child id is not
                     // kChildIdSelf.
                     d.emit({kEventObjectShow, d.add_window("AltTabFrame"), /*object_id=*/-4, kChildIdSelf});
                   },
                   false});
  cases.push_back({"a child element",
                   [](FakeDesktopWindows& d) { d.emit({kEventObjectShow, d.add_window("AltTabFrame"), 0, 3}); },
                   false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktopWindows desktop;
    const WindowHandle early = desktop.add_window("Notepad");
    DwmAttributeMonitorSlot slot(desktop);
    ASSERT_TRUE(slot.start(kBoth).ok());

    // Windows created while running are not handled one by one.
    const WindowHandle late = desktop.create_window("Chrome_WidgetWin_1");
    // A window created after start stays unset until some trigger re-applies to all windows.
    EXPECT_EQ(attributes(desktop, late), Attributes{});

    desktop.clear_set_calls();
    c.trigger(desktop);
    EXPECT_EQ(attributes(desktop, late), (c.reapplies ? Attributes{true, true} : Attributes{}));
    // A re-apply sets again without restoring first.
    for (const auto& call : desktop.set_calls()) EXPECT_TRUE(call.value);
    // On a re-apply the early window gets exactly one set per flag, two in all, and no restoring
    // calls.
    EXPECT_EQ(calls_for(desktop, early).size(), c.reapplies ? 2u : 0u);
  }
}

TEST(DwmAttributeMonitor, DestroyedWindowsAreForgotten) {
  FakeDesktopWindows desktop;
  const WindowHandle kept = desktop.add_window("Notepad");
  const WindowHandle closed = desktop.add_window("Chrome_WidgetWin_1");
  DwmAttributeMonitorSlot slot(desktop);
  ASSERT_TRUE(slot.start(kBoth).ok());
  // The window is destroyed while the monitor runs, and stop must then make no call for it.
  desktop.destroy_window(closed);

  desktop.clear_set_calls();
  slot.stop();
  EXPECT_TRUE(calls_for(desktop, closed).empty());
  EXPECT_EQ(attributes(desktop, kept), (Attributes{false, false}));
}

TEST(DwmAttributeMonitor, FailedAttributeCallsStillCountAsForced) {
  FakeDesktopWindows desktop;
  const WindowHandle window = desktop.add_window("Notepad");
  DwmAttributeMonitorSlot slot(desktop);
  // Every set fails, yet stop still issues both restores, so a window counts as forced whether or
  // not its set succeeded.
  desktop.fail_attribute_sets(true);
  ASSERT_TRUE(slot.start(kBoth).ok());
  desktop.clear_set_calls();
  slot.stop();
  EXPECT_EQ(desktop.set_calls(), (std::vector<SetCall>{{window, kTransitions, false}, {window, kIconic, false}}));
}

TEST(DwmAttributeMonitor, EnumerationFailures) {
  const std::string expected =
      "Failed to update all windows: Failed to enumerate windows for updating: Access is denied. (os error 5)";

  // At start: the windows touched so far are restored and the monitor does not run.
  {
    FakeDesktopWindows desktop;
    const WindowHandle first = desktop.add_window("Notepad");
    const WindowHandle second = desktop.add_window("Chrome_WidgetWin_1");
    DwmAttributeMonitorSlot slot(desktop);
    // Enumeration fails after the first window. The first window was set and is restored to FALSE,
    // the second is never touched, and the hooks are removed.
    desktop.fail_enumeration_after(1);
    auto started = slot.start(kBoth);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), expected);
    EXPECT_EQ(attributes(desktop, first), (Attributes{false, false}));
    EXPECT_EQ(attributes(desktop, second), Attributes{});
    EXPECT_EQ(desktop.hook_count(), 0u);
    EXPECT_FALSE(slot.running());

    desktop.fail_enumeration_after(std::nullopt);
    // A second start succeeds, which shows the failed start left the slot not running.
    EXPECT_TRUE(slot.start(kBoth).ok());
  }
  // At update: the monitor runs on with the new flags and the windows reached.
  {
    FakeDesktopWindows desktop;
    const WindowHandle first = desktop.add_window("Notepad");
    const WindowHandle second = desktop.add_window("Chrome_WidgetWin_1");
    DwmAttributeMonitorSlot slot(desktop);
    ASSERT_TRUE(slot.start(kBoth).ok());
    // The restore reaches both windows, but applying {false, true} reaches only the first. Stop
    // then resets only the first window's iconic flag, and the second keeps the FALSE values from
    // the restore.
    desktop.fail_enumeration_after(1);
    auto updated = slot.update({false, true});
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().to_string(), expected);
    EXPECT_TRUE(slot.running());

    desktop.clear_set_calls();
    slot.stop();
    EXPECT_EQ(desktop.set_calls(), (std::vector<SetCall>{{first, kIconic, false}}));
    EXPECT_EQ(attributes(desktop, second), (Attributes{false, false}));
  }
}

TEST(DwmAttributeMonitor, APanicUnderTheLockPoisonsTheMonitor) {
  FakeDesktopWindows desktop;
  desktop.add_window("Notepad");
  DwmAttributeMonitorSlot slot(desktop);
  ASSERT_TRUE(slot.start(kBoth).ok());
  desktop.panic_on_next_enumeration();
  // The panic escapes update while the monitor's lock is held, and after that every stop throws
  // instead of returning.
  EXPECT_THROW((void)slot.update(kBoth), Panic);
  try {
    slot.stop();
    FAIL() << "stop on a poisoned monitor returned";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "DWM attribute monitor mutex is poisoned");
  }
}

// A log sink that keeps each message text, in order, for counting.
struct CapturedLog : log::Sink {
  std::vector<std::string> messages;
  void write(const log::Event& event) override { messages.push_back(event.message); }
};

TEST(DwmAttributeMonitor, ThisPlatformsMonitorRunsAndSaysOnceThatItHasNothingToDo) {
  auto log = std::make_shared<CapturedLog>();
  // The previous sink is saved so it can be put back at 695 before the checks, leaving later
  // tests' logging as it was.
  auto previous = log::set_sink(log);
  auto count = [&](const std::string& text) {
    return std::count(log->messages.begin(), log->messages.end(), text);
  };

  ASSERT_TRUE(start_dwm_attribute_monitor(kBoth).ok());
  // The monitor here is process-wide, so a second start fails while the first is running.
  EXPECT_EQ(start_dwm_attribute_monitor(kBoth).error().to_string(), "DWM attribute monitor is already running");
  EXPECT_TRUE(update_dwm_attribute_monitor({false, false}).ok());
  stop_dwm_attribute_monitor();
  // The second stop is on a stopped monitor.
  stop_dwm_attribute_monitor();
  log::set_sink(previous);

  // Both start attempts log the starting message, but the platform message appears once across all
  // the calls.
  EXPECT_EQ(count("Starting DWM attribute monitor"), 2);
  EXPECT_EQ(count("Window attributes are not available on this platform"), 1);
}

}  // namespace
}  // namespace quenvara::dwm_attribute
