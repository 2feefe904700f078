#pragma once
// Two pastes asked for at once from the GUI thread, as two test_injection
// commands do.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "injection/inject.hpp"
#include "support/qt_gui_main.hpp"

namespace zemti::testing {

// Their reports, in the order asked; none when one did not answer within 30 s.
inline std::optional<std::pair<InjectionReport, InjectionReport>> paste_twice_at_once(const InjectionPorts& ports,
                                                                                      const std::string& first,
                                                                                      const std::string& second) {
  auto injector = std::make_shared<Injector>(ports);
  auto a = std::make_shared<std::promise<InjectionReport>>();
  auto b = std::make_shared<std::promise<InjectionReport>>();
  if (!on_gui_thread([&] {
        injector->paste_later(first, [a](InjectionReport rep) { a->set_value(rep); });
        injector->paste_later(second, [b](InjectionReport rep) { b->set_value(rep); });
      }))
    return std::nullopt;
  auto got_a = a->get_future();
  auto got_b = b->get_future();
  if (got_a.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
      got_b.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return std::nullopt;
  return std::make_pair(got_a.get(), got_b.get());
}

}  // namespace zemti::testing
