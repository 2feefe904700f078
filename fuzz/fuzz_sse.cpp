// The server-sent event reader, fed the same body in random pieces (empty
// ones included), checked against a reader that sees the body whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/sse.hpp"
#include "common/text.hpp"

namespace {

constexpr std::size_t kLimit = 24;  // small, so that the limit is reached often

// What one reader produced: each event's data in order and the number of errors reported, compared
// whole by the defaulted equality.
struct Outcome {
  std::vector<std::string> events;
  std::size_t errors = 0;
  bool operator==(const Outcome&) const = default;
};

// Line by line over the whole body: the rules of the format, plainly.
Outcome reference(std::string_view body) {
  Outcome out;
  // A leading UTF-8 byte order mark is dropped once, before any line is read.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::string data;
  bool has_data = false, skip = false;
  // Past the limit, the event in progress is thrown away, one error is counted, and further data
  // lines are ignored until the next blank line.
  auto drop = [&] {
    data.clear();
    has_data = false;
    skip = true;
    ++out.errors;
  };
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t end = body.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      if (body.size() - i > kLimit) drop();  // an unfinished line past the limit
      break;
    }
    std::string_view line = body.substr(i, end - i);
    i = end + 1;
    // A line ends at CR, LF or CR LF, and CR LF counts as one ending: "a\r\n\r\n" gives the line
    // "a" and then an empty line.
    if (body[end] == '\r' && i < body.size() && body[i] == '\n') ++i;
    // A line over 24 bytes is an error even when it is a comment or some other field.
    if (line.size() > kLimit) {
      drop();
      continue;
    }
    // A blank line ends the event: data gathered since the last one is delivered if it is valid
    // UTF-8 and counted as an error otherwise, and skipping stops.
    if (line.empty()) {
      skip = false;
      if (has_data) {
        if (zemti::text::is_valid_utf8(data)) {
          out.events.push_back(data);
        } else {
          ++out.errors;
        }
      }
      data.clear();
      has_data = false;
      continue;
    }
    if (line.front() == ':') continue;
    std::string_view field = line, value;
    // A line without a colon is a field name with an empty value; one space after the colon is
    // dropped, so "data: x" and "data:x" both give "x".
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field != "data" || skip) continue;
    // The +1 allows for the newline that joins this value to earlier data: with 20 bytes gathered,
    // a 4-byte value makes 25, over 24, so the event is dropped.
    if (data.size() + value.size() + 1 > kLimit) {
      drop();
      continue;
    }
    if (has_data) data += '\n';
    data.append(value);
    has_data = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> cuts;
  // Up to 16 cuts of 0 to 64 bytes each; a cut of 0 feeds an empty piece, and a cut past the end
  // is clamped to what remains.
  const std::size_t pieces = in.ConsumeIntegralInRange<std::size_t>(0, 16);
  for (std::size_t k = 0; k < pieces; ++k) cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  std::string body = in.ConsumeRemainingBytesAsString();

  Outcome got;
  // The event callback records the data and returns true to go on; the error callback only counts.
  zemti::SseReader reader([&](std::string_view d) { return got.events.emplace_back(d), true; },
                          [&](std::string_view) { ++got.errors; }, kLimit);
  std::string_view rest(body);
  for (std::size_t cut : cuts) {
    cut = std::min(cut, rest.size());
    reader.feed(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  // Whatever the cuts left is fed last, so the whole body reaches the reader exactly once.
  reader.feed(rest);
  // However the body was cut, both readers must agree on every event and on the error count.
  if (!(got == reference(body))) __builtin_trap();
  return 0;
}
