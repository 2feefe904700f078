#pragma once
// The shell's fixed configuration: identity, the two window definitions, the
// content-security policy of the pages and how a page is prepared before it is
// served. Built once at start-up on a thread of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemti {

inline constexpr std::string_view kProductName = "Zemti";
inline constexpr std::string_view kIdentifier = "com.zemti.desktop";
// The pages' scheme and host: zemti://app/index.html
inline constexpr std::string_view kPageScheme = "zemti";
inline constexpr std::string_view kPageHost = "app";
// What each page carries on its inline style element in place of a nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZEMTI_STYLE_NONCE__";

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowDefinition {
  std::string label;
  std::string page;  // path under the pages' root
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> min_size;
  bool centred = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  // Never true for a window that must leave the keyboard focus where it is.
  bool takes_focus = true;
  std::optional<Rgba> background;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  std::string description;
};

ShellConfig generate_context();

// The pages' policy with `style_nonce` added to its style sources.
std::string content_security_policy(std::string_view style_nonce);
// A fresh random nonce (base64 of 16 bytes).
std::string new_style_nonce();
// Puts `nonce` in place of every style-nonce placeholder and adds the policy
// as a meta element at the start of the document's head.
std::string prepare_page(std::string_view html, std::string_view nonce);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. When the
// thread cannot be made or `build` throws, a line goes to standard error and
// the process ends with status 101.
ShellConfig build_config_on_thread(const std::function<ShellConfig()>& build);

}  // namespace zemti
