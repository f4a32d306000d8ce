// The key source hands every key event of the desktop to the manager, so a
// key-down with the program's three keybinds registered must stay cheap.

#include <benchmark/benchmark.h>

#include "keybind/keybind_manager.hpp"

namespace quenvara::keybind {
namespace {

void BM_KeyDownAndUpWithThreeKeybinds(benchmark::State& state) {
  KeybindManager manager;
  const KeybindModifiers alt_shift{false, false, true, true};
  int fired = 0;
  for (std::int32_t key : {18, 33, 31}) {
    (void)manager.register_keybind({alt_shift, key}, [&] {
      ++fired;
      return false;
    });
  }
  // An ordinary key that matches nothing, and one keybind that fires.
  const bool match = state.range(0) != 0;
  if (match) {
    manager.handle_key_event({KeyMessage::SysKeyDown, vk::kLeftAlt, 0x38});
    manager.handle_key_event({KeyMessage::SysKeyDown, vk::kLeftShift, 0x2A});
  }
  const std::uint32_t scan = match ? 18 : 0x1E;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.handle_key_event({KeyMessage::KeyDown, 0, scan}));
    benchmark::DoNotOptimize(manager.handle_key_event({KeyMessage::KeyUp, 0, scan}));
  }
  benchmark::DoNotOptimize(fired);
}
BENCHMARK(BM_KeyDownAndUpWithThreeKeybinds)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quenvara::keybind
