#include "cleanup/sse.hpp"

#include "common/text.hpp"

namespace zemti {

bool SseReader::feed(std::string_view chunk) {
  if (stopped_) return false;
  if (!started_) {
    pending_.append(chunk);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (pending_.size() < bom.size() && bom.substr(0, pending_.size()) == pending_) return true;
    started_ = true;
    std::string head = std::move(pending_);
    pending_.clear();
    if (std::string_view(head).substr(0, bom.size()) == bom) head.erase(0, bom.size());
    return feed(head);
  }
  std::size_t i = 0;
  if (after_cr_ && !chunk.empty() && chunk[0] == '\n') i = 1;  // the rest of a CR LF
  after_cr_ = false;
  while (i < chunk.size() && !stopped_) {
    std::size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      pending_.append(chunk.substr(i));
      break;
    }
    std::string_view part = chunk.substr(i, end - i);
    if (pending_.empty()) {
      line(part);
    } else {
      pending_.append(part);
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole);
    }
    if (chunk[end] == '\r') {
      if (end + 1 < chunk.size()) {
        if (chunk[end + 1] == '\n') ++end;
      } else {
        after_cr_ = true;
      }
    }
    i = end + 1;
  }
  return !stopped_;
}

void SseReader::line(std::string_view l) {
  if (l.empty()) {
    dispatch();
    return;
  }
  if (l.front() == ':') return;  // a comment
  std::string_view field = l;
  std::string_view value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
  // event, id and retry play no part here.
}

void SseReader::dispatch() {
  if (!has_data_) return;
  std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  if (!text::is_valid_utf8(data)) {
    if (on_error_) on_error_("invalid UTF-8 in event data");
    return;
  }
  if (!on_event_(data)) stopped_ = true;
}

}  // namespace zemti
