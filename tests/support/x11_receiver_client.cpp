/*
 * Spawns the receiver program with pipes on its standard input and output, waits for its READY
 * line, then drives it one command line at a time, each answer read back within a bound, while
 * received text is read from the file the receiver appends to. ReceiverWindow owns the child's pid
 * and the parent's two pipe ends. command() and read_line() share buffered_ and the answering_
 * latch, so one missed answer stops all later commands. Free helpers read or await the keyboard
 * mapping, run shell commands, find the active window and release held keys, and
 * WindowManagerStall freezes and resumes the process named in ZEMTI_WM_PID.
 */
#include "support/x11_receiver_client.hpp"

#include "support/hex_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace zemti::testing {

// Opens and closes its own display connection on each call; the vector holds `per` key symbols for
// each code from min to max, e.g. codes 8..255 with 7 symbols each give 248 * 7 = 1736 entries. An
// unreachable display gives an empty vector.
std::vector<unsigned long> keymap_now() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<unsigned long> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  XCloseDisplay(d);
  return out;
}

// Re-reads the whole mapping on each try and compares it entry for entry with `expected`.
bool keymap_becomes(const std::vector<unsigned long>& expected) {
  return eventually([&] { return keymap_now() == expected; }, std::chrono::seconds(10));
}

// Collects the output in reads of up to 256 bytes until end of file; when popen fails the result
// is empty, and the command's exit status is ignored.
std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Character i has code point 0x4e00 + 7 * i, written as three UTF-8 bytes: i = 0 gives 0x4e00,
// that is 0xE0 | 0x4, 0x80 | 0x38 and 0x80 | 0x00.
std::string cjk(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t cp = 0x4e00 + 7 * static_cast<char32_t>(i);
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

ReceiverWindow::ReceiverWindow(std::string title, ReceiverOptions options) {
  int in[2], out[2];
  // Both pipes are close-on-exec; the dup2 actions below give the child fresh descriptors 0 and 1
  // without that flag, so only those ends reach the receiver. If either pipe fails, nothing starts
  // and started() stays false.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  const std::string file = (dir_ / "received.txt").string();
  const std::string exe = ZEMTI_TEST_RECEIVER;
  std::string ping = "--ping";
  // Always passed; with the default of 0 the receiver keeps its event delay off.
  std::string delay = "--event-delay-us=" + std::to_string(options.event_delay.count());
  // The receiver takes the output file from argv[1] and the title from argv[2], and reads options
  // only from argv[3] on, so this order is fixed.
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(file.c_str()), title.data(),
                             delay.data()};
  std::string remote = "--remote";
  std::string poll_thread = "--poll-thread";
  if (options.answers_ping) argv.push_back(ping.data());
  if (options.poll_thread) argv.push_back(poll_thread.data());
  if (!options.local) argv.push_back(remote.data());
  argv.push_back(nullptr);
  // environ hands the test's own environment, DISPLAY included, to the child.
  const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed in the parent, the receiver's exit shows as end of file on
  // from_child_, and closing to_child_ gives the receiver end of file on its input, on which it
  // quits.
  to_child_ = in[1];
  from_child_ = out[0];
  // On a failed spawn the pipe ends are still kept for the destructor to close; pid_ = -1 makes
  // kill() do nothing.
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // The window manager maps it only once it has worked through what came
  // before: after many keyboard mapping changes (each makes it grab its keys
  // anew) that takes a while on a loaded machine.
  std::string line = read_line(std::chrono::seconds(60));
  // stoul with base 16 accepts the 0x prefix, e.g. "READY 0x1a00001" gives 0x1a00001; a time-out
  // or any other line leaves window_ at 0.
  if (line.rfind("READY ", 0) == 0) window_ = std::stoul(line.substr(6), nullptr, 16);
}

// Ends and reaps the child first, then closes whichever parent pipe ends are open.
ReceiverWindow::~ReceiverWindow() {
  kill();
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
}

// pid_ <= 0 covers both a failed spawn and a second call; waitpid blocks until the receiver has
// gone and reaps it.
void ReceiverWindow::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// buffered_ keeps bytes past the last newline between calls, so when one read brings two answers
// the second is returned by the next call. Time-out, end of file and read error all give an empty
// string; a poll that returns early loops back to recheck the deadline.
std::string ReceiverWindow::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Once answering_ is false every later call returns an empty string at once, without writing to
// the receiver; a short write also gives an empty string.
std::string ReceiverWindow::command(const std::string& line) {
  if (!answering_ || to_child_ < 0) return "";
  std::string l = line + "\n";
  if (::write(to_child_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
  std::string answer = read_line(std::chrono::seconds(10));
  // A late answer would be taken for the next command's: stop asking.
  if (answer.empty()) answering_ = false;
  return answer;
}

// Reads the receiver's output file afresh on each call.
std::string ReceiverWindow::received() const { return read_text_file(dir_ / "received.txt"); }

::testing::AssertionResult ReceiverWindow::wait_for(const std::string& expected,
                                                    std::chrono::milliseconds timeout) const {
  // The file only grows, so once it is longer than `expected` it can never match and the loop
  // stops early instead of waiting out the time-out; checks come every 10 ms. The waited note is
  // added only when the text never outgrew `expected`, meaning the full time-out passed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got = received();
  while (got != expected && got.size() <= expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = received();
  }
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the receiver got \"" << got << "\" instead of \"" << expected << "\""
                                       << (got.size() > expected.size() ? "" : " (waited its time)");
}

bool ReceiverWindow::activate() {
  char cmd[96];
  release_held_keys();
  // --sync waits for the activation without a limit of its own.
  std::snprintf(cmd, sizeof cmd, "timeout 10 xdotool windowactivate --sync %lu >/dev/null 2>&1", window_);
  // For window_ == 0 the || short-circuit returns false before xdotool runs.
  if (window_ == 0 || std::system(cmd) != 0) return false;
  // Success also needs active_window() to name this window within 5 s, checked every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (active_window() == window_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The bytes go hex-encoded so any content, newlines included, fits the one-line protocol; only an
// exact "OK" counts, and "FAILED" means the receiver did not end up owning the clipboard.
bool ReceiverWindow::offer(const std::string& target, const std::string& bytes) {
  return command("offer " + target + " " + to_hex(bytes)) == "OK";
}

// "NONE", an empty answer after a time-out, or any line without the "DATA " prefix gives nullopt;
// otherwise the 5 prefix characters are dropped and the rest is decoded from hex.
std::optional<std::string> ReceiverWindow::fetch(const std::string& target) {
  std::string line = command("fetch " + target);
  if (line.rfind("DATA ", 0) != 0) return std::nullopt;
  return from_hex(line.substr(5));
}

bool ReceiverWindow::destroy_window() { return command("destroy") == "OK"; }

bool ReceiverWindow::stall_reading() { return command("stall") == "OK"; }

// The stalled receiver reads any one line raw, without running it as a command, and then answers
// "OK"; "go" is simply that line.
bool ReceiverWindow::resume_reading() { return command("go") == "OK"; }

// atol of text that is no number gives 0, which the p > 0 check ignores; pid_ is set only when
// SIGSTOP was delivered, so the destructor sends SIGCONT only to a process this object stopped.
WindowManagerStall::WindowManagerStall() {
  const char* pid = std::getenv("ZEMTI_WM_PID");
  if (!pid || !*pid) return;
  const pid_t p = static_cast<pid_t>(std::atol(pid));
  if (p > 0 && ::kill(p, SIGSTOP) == 0) pid_ = p;
}

WindowManagerStall::~WindowManagerStall() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// stoul stops at the trailing newline of xdotool's output; no output, as when xdotool fails or is
// cut off after 5 s, gives 0.
unsigned long active_window() {
  std::string out = run_output("timeout 5 xdotool getactivewindow 2>/dev/null");
  if (out.empty()) return 0;
  return std::stoul(out);
}

// XQueryKeymap fills 32 bytes, one bit per key code 0..255: code c is bit c % 8 of byte c / 8,
// e.g. code 37 is bit 5 of byte 4. Codes below 8 are skipped, as X key codes start at 8. Each held
// key gets a synthetic release through XTest, and XSync has the server handle them before the
// connection closes.
void release_held_keys() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  char held[32] = {0};
  XQueryKeymap(d, held);
  for (int code = 8; code < 256; ++code) {
    if (held[code / 8] & (1 << (code % 8))) XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
  }
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace zemti::testing
