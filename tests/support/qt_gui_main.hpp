#pragma once
// The main() of test and benchmark programs that need a Qt GUI application:
// the GUI event loop runs on the main thread, the tests on a thread of their
// own, and work can be handed to the GUI thread with a bounded wait.
#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace zemti::testing {

// Starts a QGuiApplication on the xcb platform and runs `body` on a second
// thread once the event loop is up; returns body's result when the loop ends.
int run_with_gui_app(int argc, char** argv, const std::function<int()>& body);

// A user who copied something in another application and then clicks in a
// window of this program (as before the paste of a copy button): the click
// gives the toolkit a time later than the other owner's claim on the
// clipboard, so that this program can take the clipboard over. False when the
// click did not arrive.
bool click_own_window();

// Runs `f` on the GUI thread and waits for its result; none when the GUI
// thread did not get to it within `timeout`.
template <class F>
auto on_gui_thread(F f, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto done = std::make_shared<std::promise<Out>>();
  auto answer = done->get_future();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [done, f = std::move(f)]() mutable {
        if constexpr (std::is_void_v<R>) {
          f();
          done->set_value(true);
        } else {
          done->set_value(f());
        }
      },
      Qt::QueuedConnection);
  if (answer.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace zemti::testing
