#pragma once
// A reader of server-sent events over a body that arrives in chunks. Lines are
// buffered across chunks (so a character split between chunks stays whole);
// each event's data lines are joined by line feeds. A line, or the data of
// one event, longer than the limit is dropped with its event and reported.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/net_limits.hpp"

namespace zemti {

class SseReader {
 public:
  // Called with the data of each complete event; returning false stops the
  // reader (the rest of the body is ignored).
  using EventFn = std::function<bool(std::string_view data)>;
  // Called for an event that cannot be read, with the reason.
  using ErrorFn = std::function<void(std::string_view reason)>;

  SseReader(EventFn on_event, ErrorFn on_error, std::size_t line_limit = kSseLineLimit)
      : on_event_(std::move(on_event)), on_error_(std::move(on_error)), limit_(line_limit) {}

  // Feeds the next bytes of the body; returns false once the reader stopped.
  bool feed(std::string_view chunk);
  bool stopped() const { return stopped_; }

 private:
  void line(std::string_view l);
  void dispatch();
  void drop_event(std::string_view reason);

  EventFn on_event_;
  ErrorFn on_error_;
  std::size_t limit_;
  std::string pending_;  // bytes of an unfinished line
  std::string data_;     // data of the event being read
  bool has_data_ = false;
  bool started_ = false;  // the optional byte-order mark is behind us
  bool after_cr_ = false;
  bool overlong_ = false;    // the rest of an over-long line is being dropped
  bool skip_event_ = false;  // the event being read lost a line: it is dropped
  bool stopped_ = false;
};

}  // namespace zemti
