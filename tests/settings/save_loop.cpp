// Saves the settings over and over until killed; the crash test runs it.
#include <cstdio>
#include <string>

#include "common/app_handle.hpp"
#include "common/log.hpp"
#include "settings/store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zemti::log::set_filter("off");
  zemti::AppOptions o;
  o.data_dir = argv[1];
  zemti::AppHandle app(std::move(o));
  auto store = zemti::settings_store(app);
  if (!store.ok()) return 1;
  (*store)->set("filler", std::string(4096, 'x'));  // makes each write span several blocks
  zemti::SettingsStore settings(app.stores());
  zemti::Settings s = zemti::default_settings();
  for (unsigned long i = 0;; ++i) {
    s.hotkey = "F" + std::to_string(i % 12 + 1);
    s.first_run = (i % 2) == 0;
    if (!settings.save(s).ok()) return 1;
  }
}
