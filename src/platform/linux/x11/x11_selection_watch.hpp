#pragma once
// Follows whether a manager selection of the default screen has an owner
// (a compositing manager's "_NET_WM_CM_S<n>", a tray host's
// "_NET_SYSTEM_TRAY_S<n>"), as the X server reports each change of its owner
// (XFixes selection events), on a connection and a thread of its own.
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace zemti::x11 {

class SelectionWatch {
 public:
  // Called on the watch's thread with whether the selection has an owner now,
  // after every change of its owner (a new owner, the owner's window
  // destroyed, the owner's connection closed). Changes in a quick row may be
  // told as one call with the last state.
  using Handler = std::function<void(bool owned)>;

  // Watches `<prefix><n>`, n being the default screen of `display_name`
  // (empty: the DISPLAY variable). Fails without the XFixes extension.
  static Result<std::unique_ptr<SelectionWatch>> open(const std::string& display_name, const std::string& prefix,
                                                      Handler on_change);
  ~SelectionWatch();
  SelectionWatch(const SelectionWatch&) = delete;
  SelectionWatch& operator=(const SelectionWatch&) = delete;

  // Whether the selection had an owner when the watch began or at its last
  // reported change.
  bool owned() const;

  struct Impl;

 private:
  explicit SelectionWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemti::x11
