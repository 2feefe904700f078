#pragma once
// What the core asks of the indicator window; the shell implements it.

namespace zemti {

class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Makes the indicator transparent again, places it and shows it.
  virtual void update_mic_indicator_window() = 0;
};

class NullWindowPort final : public WindowPort {
 public:
  void update_mic_indicator_window() override {}
};

}  // namespace zemti
