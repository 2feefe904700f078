#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_windows/windows.hpp"

namespace zemti {
namespace {

TEST(Placement, CentredAboveTheBottomEdge) {
  struct Case {
    PixelRect monitor;
    std::optional<PixelSize> window;
    PixelPoint expected;
  };
  const Case cases[] = {
      {{0, 0, 800, 600}, PixelSize{260, 108}, {270, 396}},
      // An odd difference (271) drops the remainder toward zero.
      {{0, 0, 531, 600}, PixelSize{260, 108}, {135, 396}},
      // A window wider than the monitor: a difference of -3 gives -1, not -2.
      {{0, 0, 257, 600}, PixelSize{260, 108}, {-1, 396}},
      // A monitor that is not at the origin.
      {{1920, -200, 1280, 800}, PixelSize{300, 100}, {2410, 404}},
      // No window size: 260 x 108.
      {{0, 0, 800, 600}, std::nullopt, {270, 396}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_indicator(c.monitor, c.window), c.expected) << c.monitor.width << " " << c.monitor.x;
  }
}

// Records the operations; the windows and their visibility are set by the test.
struct FakeHost : WindowHost {
  std::map<std::string, bool, std::less<>> visible;  // the windows that exist
  std::optional<PixelRect> monitor = PixelRect{0, 0, 800, 600};
  bool visibility_fails = false;
  std::vector<std::string> calls;

  bool exists(std::string_view label) override { return visible.count(label) > 0; }
  std::optional<PixelSize> outer_size(std::string_view) override { return std::nullopt; }
  std::optional<PixelRect> primary_monitor() override { return monitor; }
  void set_position(std::string_view label, PixelPoint p) override {
    calls.push_back(std::string(label) + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  void show(std::string_view label) override {
    calls.push_back("show " + std::string(label));
    visible.find(label)->second = true;
  }
  void hide(std::string_view label) override {
    calls.push_back("hide " + std::string(label));
    visible.find(label)->second = false;
  }
  void focus(std::string_view label) override { calls.push_back("focus " + std::string(label)); }
  void unminimize(std::string_view label) override {
    calls.push_back("unminimize " + std::string(label));
    minimized.erase(std::string(label));
  }
  std::optional<bool> is_visible(std::string_view label) override {
    if (visibility_fails) return std::nullopt;
    return visible.find(label)->second;
  }
  std::optional<bool> is_minimized(std::string_view label) override {
    if (visibility_fails) return std::nullopt;
    return minimized.count(std::string(label)) > 0;
  }
  std::set<std::string> minimized;
};

TEST(WindowOperations, IndicatorPlacedThenShown) {
  FakeHost host;
  host.visible = {{"mic-indicator", false}};
  update_mic_indicator_window(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"mic-indicator at 270,396", "show mic-indicator"}));

  host.calls.clear();
  host.monitor = std::nullopt;  // no primary monitor: shown where it is
  update_mic_indicator_window(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"show mic-indicator"}));
}

// Showing the main window always takes it out of the minimized state first,
// so that it is on screen, then gives it the focus.
TEST(WindowOperations, ToggleHidesAWindowOnScreenAndShowsAnyOther) {
  FakeHost host;
  host.visible = {{"main", true}};
  toggle_main_window(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"hide main"}));
  const std::vector<std::string> shown = {"unminimize main", "show main", "focus main"};
  host.calls.clear();
  toggle_main_window(host);
  EXPECT_EQ(host.calls, shown);
  // Minimized: shown, not hidden.
  host.calls.clear();
  host.minimized = {"main"};
  toggle_main_window(host);
  EXPECT_EQ(host.calls, shown);
  EXPECT_TRUE(host.minimized.empty());
  host.calls.clear();
  host.visibility_fails = true;  // unknown visibility: show and focus
  toggle_main_window(host);
  EXPECT_EQ(host.calls, shown);
}

TEST(WindowOperations, ShowingTheMainWindowUnminimizesIt) {
  for (const bool visible : {true, false}) {
    FakeHost host;
    host.visible = {{"main", visible}};
    host.minimized = {"main"};
    show_main_window_now(host);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main"})) << visible;
    EXPECT_TRUE(host.minimized.empty());
  }
}

TEST(WindowOperations, AbsentWindowsAreLeftAlone) {
  FakeHost host;  // no windows at all
  update_mic_indicator_window(host);
  show_main_window_now(host);
  toggle_main_window(host);
  hide_main_window(host);
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace zemti
