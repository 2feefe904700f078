/*
 * Coalesces concurrent device-list requests: the caller finding none outstanding queries the
 * service and answers all queued meanwhile.
 */
#include "audio/device_list_question.hpp"

#include <exception>
#include <utility>

namespace zemti {

void DeviceListQuestion::ask(Answer answer) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(answer));
    if (asking_) return;
    asking_ = true;
  }
  Result<std::vector<InputDevice>> devices = err("Failed to enumerate input devices: no audio input service");
  try {
    if (service_) devices = list_input_devices(*service_);
  } catch (const std::exception& e) {
    devices = err(std::string("Failed to enumerate input devices: ") + e.what());
  }
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mu_);
    answers = std::exchange(waiting_, {});
    asking_ = false;
  }
  // Answers run after the lock is released, so one may call ask again and start a new question.
  for (const auto& a : answers) a(devices);
}

}  // namespace zemti
