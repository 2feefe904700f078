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
  // Called once, on the event thread, when the connection to the server is
  // lost; the service has logged it and answers nothing more.
  using LostHandler = std::function<void()>;

  static Result<std::unique_ptr<X11ShortcutService>> open(const std::string& display_name = "", Poster post = {},
                                                          LostHandler on_lost = {});
  ~X11ShortcutService() override;

  Status unregister_all() override;
  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  // The event thread tells the release of the grab pressed last: its key's
  // release event and the keyboard's modifier state (Xkb state events); one
  // look at the server's keys when the wait begins.
  bool wait_pressed_keys_released(std::chrono::milliseconds bound) override;

  struct Impl;

 private:
  explicit X11ShortcutService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemti
