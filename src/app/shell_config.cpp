/*
 * Produces the shell's start-up configuration and prepares each page for loading. generate_context
 * describes the product and its two windows: the main one and a hidden, undecorated, always-on-top
 * indicator that never takes focus. build_config_on_thread runs such a builder on its own thread
 * with an 8 MiB stack and ends the process with code 101 if it cannot. prepare_page puts a fresh
 * nonce from new_style_nonce into every placeholder of a page and inserts a
 * Content-Security-Policy meta tag that allows styles carrying that nonce.
 */
#include "app/shell_config.hpp"

#include <pthread.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>

#include <fmt/format.h>

#include "common/log.hpp"
#include "transcription/cloud.hpp"

namespace zemti {
namespace {

constexpr std::size_t kConfigStack = 8u * 1024u * 1024u;
// The model repository the downloads come from.
constexpr std::string_view kModelRepositoryOrigin = "https://huggingface.co";

// Standard base64 with '=' padding: each 3 input bytes give 4 characters. The 16-byte nonce is 5
// full groups plus 1 byte, so it encodes to 24 characters ending in "==".
std::string base64(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= std::uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// _Exit skips destructors and atexit handlers, so the log and stderr are flushed by hand first.
[[noreturn]] void config_failed(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  log::flush();
  std::fflush(stderr);
  std::_Exit(101);
}

struct ThreadJob {
  const std::function<ShellConfig()>* build;
  std::optional<ShellConfig> result;
  std::string failure;
};

// Exceptions are caught inside the thread and kept as failure text, so the caller can report them
// after joining.
void* config_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

ShellConfig generate_context() {
  ShellConfig c;
  c.product_name = std::string(kProductName);
  c.version = ZEMTI_VERSION;
  c.identifier = std::string(kIdentifier);
  c.description = "AI voice dictation that works everywhere";

  WindowDefinition main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Zemti";
  main.width = 480;
  main.height = 680;
  main.min_size = std::pair{420, 560};
  main.centred = true;
  main.background = Rgba{0x0A, 0x0A, 0x0B, 0xFF};

  WindowDefinition indicator;
  indicator.label = "mic-indicator";
  indicator.page = "mic-indicator.html";
  indicator.width = 260;
  indicator.height = 108;
  indicator.resizable = false;
  indicator.decorations = false;
  indicator.transparent = true;
  indicator.always_on_top = true;
  indicator.skip_taskbar = true;
  indicator.visible = false;
  indicator.focused = false;
  indicator.takes_focus = false;

  c.windows = {main, indicator};
  return c;
}

std::string content_security_policy(std::string_view style_nonce) {
  // The page source is allowed both as the bare scheme and as the scheme's host URL; connections
  // may also reach the cloud API and the model repository.
  const std::string self = fmt::format("{}: {}://{}", kPageScheme, kPageScheme, kPageHost);
  return fmt::format(
      "default-src 'self' {0}; img-src 'self' {0} data:; style-src 'self' 'unsafe-inline' 'nonce-{1}'; "
      "font-src 'self' data:; connect-src 'self' {0} {2} {3}",
      self, style_nonce, kCloudApiBase, kModelRepositoryOrigin);
}

std::string new_style_nonce() {
  std::random_device rd;
  std::array<unsigned char, 16> bytes{};
  for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  return base64(bytes.data(), bytes.size());
}

std::string prepare_page(std::string_view html, std::string_view nonce) {
  std::string out;
  out.reserve(html.size() + 512);
  for (std::size_t at = 0;;) {
    // Every occurrence of the placeholder is replaced, with the text between occurrences copied
    // unchanged; a page without one is copied whole.
    const auto hit = html.find(kStyleNoncePlaceholder, at);
    out.append(html.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    out.append(nonce);
    at = hit + kStyleNoncePlaceholder.size();
  }
  const std::string meta = fmt::format(R"(<meta http-equiv="Content-Security-Policy" content="{}">)",
                                       content_security_policy(nonce));
  // After the opening head tag (any case, any attributes); else at the start.
  std::string lower(out);
  // A lowered copy is searched; lowering goes byte for byte, so its indices match out and serve
  // for the insert.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t head = lower.find("<head");
  while (head != std::string::npos) {
    const char next = head + 5 < lower.size() ? lower[head + 5] : '\0';
    // The tag must be "<head" followed by '>' or whitespace, so "<header" is skipped; at the very
    // end of the text, next is '\0' and the search moves on.
    if (next == '>' || std::isspace(static_cast<unsigned char>(next))) break;
    head = lower.find("<head", head + 5);
  }
  if (head != std::string::npos) {
    const auto close = lower.find('>', head);
    if (close != std::string::npos) {
      out.insert(close + 1, meta);
      return out;
    }
  }
  // With no fitting head tag, or one never closed by '>', the meta tag goes at the very start.
  return meta + out;
}

ShellConfig build_config_on_thread(const std::function<ShellConfig()>& build) {
  // job lives on this stack and holds a pointer to build; both stay valid because the thread is
  // joined before this returns.
  ThreadJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) config_failed(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "zemti-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    config_failed(fmt::format("the generated shell configuration failed during its creation: {}", job.failure));
  }
  return std::move(*job.result);
}

}  // namespace zemti
