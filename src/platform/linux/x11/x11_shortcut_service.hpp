#pragma once
// Global shortcuts on X11: passive key grabs on the root window (with the
// Caps Lock and Num Lock variants), checked so that a combination another
// client holds is an error, and detectable auto-repeat so that holding a key
// gives repeated presses without releases.
#include <functional>
#include <memory>
#include <string>

#include "platform/shortcut_service.hpp"

namespace zemti {

class X11ShortcutService final : public ShortcutService {
 public:
  using Poster = platform::Poster;

  static Result<std::unique_ptr<X11ShortcutService>> open(const std::string& display_name = "", Poster post = {});
  ~X11ShortcutService() override;

  Status unregister_all() override;
  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  // Asks the server's key state (XQueryKeymap) about the key and the modifier
  // keys of the grab that was pressed last.
  bool pressed_keys_held() override;

  struct Impl;

 private:
  explicit X11ShortcutService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemti
