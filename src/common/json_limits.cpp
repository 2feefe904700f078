/*
 * Validates outside JSON text in a SAX pass that tracks only nesting depth, and builds a value
 * only after that pass succeeds. DepthCheck receives the parser's events, counting containers
 * opened and closed and keeping the first error. check_json_text runs it, and parse_bounded calls
 * check_json_text before parsing into json or ordered_json. json_depth measures an already built
 * value with an explicit stack instead of recursion.
 */
#include "common/json_limits.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/net_limits.hpp"

namespace zemti {
namespace {

// Reads the events of a parse, keeping only the depth; stops the parse at
// the first container past the bound.
class DepthCheck {
 public:
  explicit DepthCheck(std::size_t max_depth) : max_(max_depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  // Returning false ends sax_parse; the message kept is shortened by cut_for_display with a bound
  // of 256.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The parser's text quotes the token it stopped at, which may be long.
    error_ = cut_for_display(ex.what(), 256);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // With a bound of 64, the 64th nested container is accepted and the 65th records the error and
    // stops the parse.
    if (++depth_ > max_) {
      error_ = fmt::format("nesting deeper than {} levels", max_);
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t max_;
  std::size_t depth_ = 0;
  std::string error_;
};

template <class J>
Result<J> parse_bounded(std::string_view text, std::size_t max_depth) {
  if (auto checked = check_json_text(text, max_depth); !checked) return err(checked.error());
  // The text is parsed a second time; with exceptions off, a failure yields a discarded value
  // rather than a throw.
  J value = J::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return err("the text is not valid JSON");
  return value;
}

}  // namespace

Status check_json_text(std::string_view text, std::size_t max_depth) {
  DepthCheck check(max_depth);
  bool ok = json::sax_parse(text, &check);
  if (!ok) return err(check.error().empty() ? std::string("the text is not valid JSON") : check.error());
  return {};
}

Result<json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<json>(text, max_depth);
}

Result<ordered_json> parse_ordered_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<ordered_json>(text, max_depth);
}

std::size_t json_depth(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    // A container counts one level above its position, so [[1]] has depth 2 and an empty {} has
    // depth 1.
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace zemti
