/*
 * Parses a server-sent event stream pushed in chunks: `feed` drops a leading byte-order mark,
 * splits on CR, LF or CR LF and buffers an unfinished line in `pending_` across chunks. `line`
 * reads each field, joining the values of "data" lines, and a blank line calls `dispatch`, which
 * hands the event to the callback. A line or an event's data over the limit drops that event until
 * the next blank line and reports it. Once the event callback returns false, every later `feed`
 * returns false at once.
 */
#include "cleanup/sse.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace zemti {

bool SseReader::feed(std::string_view chunk) {
  if (stopped_) return false;
  if (chunk.empty()) return true;  // nothing arrived: a pending CR stays pending
  if (!started_) {
    pending_.append(chunk);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    // Bytes that could still be the start of a mark are held until they can be told apart, e.g. a
    // first chunk of only "\xEF".
    if (pending_.size() < bom.size() && bom.substr(0, pending_.size()) == pending_) return true;
    started_ = true;
    std::string head = std::move(pending_);
    pending_.clear();
    if (std::string_view(head).substr(0, bom.size()) == bom) head.erase(0, bom.size());
    // The recursive call runs with `started_` set, so this branch is taken once per reader.
    return head.empty() || feed(head);
  }
  std::size_t i = 0;
  // A CR that ended the previous chunk and an LF that starts this one end a single line.
  if (after_cr_ && chunk[0] == '\n') i = 1;  // the rest of a CR LF
  after_cr_ = false;
  while (i < chunk.size() && !stopped_) {
    const std::size_t end = chunk.find_first_of("\r\n", i);
    const std::string_view part = chunk.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // Checked before appending, so the buffer never grows past the limit; the swap frees its
    // memory.
    if (!overlong_ && pending_.size() + part.size() > limit_) {
      overlong_ = true;
      std::string().swap(pending_);
      drop_event(fmt::format("a line longer than {}", limit_text(limit_)));
    }
    if (end == std::string_view::npos) {
      if (!overlong_) pending_.append(part);
      break;
    }
    // The end of an over-long line is discarded, and its event stays skipped until the next blank
    // line.
    if (overlong_) {
      overlong_ = false;  // the over-long line ends here, unread
    } else if (pending_.empty()) {
      // A line lying wholly in this chunk is read straight from it without copying.
      line(part);
    } else {
      pending_.append(part);
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole);
    }
    std::size_t next = end + 1;
    if (chunk[end] == '\r') {
      if (next < chunk.size()) {
        if (chunk[next] == '\n') ++next;
      } else {
        // A CR at the chunk's end may be the first half of CR LF, so the next chunk decides.
        after_cr_ = true;
      }
    }
    i = next;
  }
  return !stopped_;
}

void SseReader::drop_event(std::string_view reason) {
  std::string().swap(data_);
  has_data_ = false;
  // Later data lines are ignored until `dispatch` clears this flag at the blank line.
  skip_event_ = true;
  if (on_error_) on_error_(reason);
}

void SseReader::line(std::string_view l) {
  if (l.empty()) {
    dispatch();
    return;
  }
  if (l.front() == ':') return;  // a comment
  std::string_view field = l;
  std::string_view value;
  // A line without a colon is a field name with an empty value, so a bare "data" adds an empty
  // data line.
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data" && !skip_event_) {
    // The one counts the line feed that joins this value to earlier data.
    if (data_.size() + value.size() + 1 > limit_) {
      drop_event(fmt::format("event data longer than {}", limit_text(limit_)));
      return;
    }
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
  // event, id and retry play no part here.
}

void SseReader::dispatch() {
  // The skip ends at every blank line, even when the dropped event had no data left.
  skip_event_ = false;
  if (!has_data_) return;
  std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  // An event whose joined data is not valid UTF-8 is reported and not delivered.
  if (!text::is_valid_utf8(data)) {
    if (on_error_) on_error_("invalid UTF-8 in event data");
    return;
  }
  if (!on_event_(data)) stopped_ = true;
}

}  // namespace zemti
