#pragma once
// The microphone list asked of the audio service one question at a time:
// whoever asks while a question is outstanding gets its answer, without a
// thread of its own waiting for it.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/devices.hpp"
#include "audio/input_service.hpp"
#include "common/result.hpp"

namespace zemti {

class DeviceListQuestion {
 public:
  using Answer = std::function<void(const Result<std::vector<InputDevice>>&)>;

  explicit DeviceListQuestion(std::shared_ptr<AudioInputService> service) : service_(std::move(service)) {}

  // When no question is outstanding, asks the service on the calling thread
  // and answers every caller that joined meanwhile, `answer` first; otherwise
  // joins the outstanding question and returns at once. Answers run on the
  // asking thread, never under a lock of this object.
  void ask(Answer answer);

 private:
  const std::shared_ptr<AudioInputService> service_;
  std::mutex mu_;
  bool asking_ = false;          // under mu_
  std::vector<Answer> waiting_;  // under mu_
};

}  // namespace zemti
