/*
 * Starts a real text-receiving application (GTK, Qt or Tk receiver, xterm, or Chromium on a
 * loopback page), learns its X window id and reads back what was typed into it. The constructor
 * picks how the id arrives: the receivers print "window <id>" on a pipe read by spawn, xterm
 * writes $WINDOWID to a file, and Chromium is found by its title. text() reads the receiver's file
 * in dir_ or, for Chromium, the newest body posted to Page; wait_for polls it. The destructor ends
 * the process.
 */
#include "support/real_clients/real_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "support/loopback_server.hpp"
#include "support/x11_receiver_client.hpp"

extern char** environ;

namespace zemti::testing {

namespace {

using namespace std::chrono_literals;

// Every input event posts the textarea's whole value with a rising seq, since the fetches may
// arrive out of order; TITLE is replaced by the window title.
constexpr const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>TITLE</title>
<textarea id="t" autofocus style="width:95vw;height:90vh"></textarea>
<script>
let seq = 0;
const t = document.getElementById('t');
t.addEventListener('input', () => {
  fetch('/text?seq=' + (++seq), {method: 'POST', body: t.value, headers: {'Content-Type': 'text/plain;charset=utf-8'}});
});
</script>
)";

}  // namespace

// The handlers run on the server's thread while text() reads on the test's, so posted and seq are
// held under mu; seq starts at -1 so the first post (seq 1) is kept.
struct RealClient::Page {
  LoopbackServer server;
  std::mutex mu;
  std::string posted;
  long seq = -1;
};

// Counts code points, not bytes: decode_utf8 gives each character's byte length, so the sentence
// is repeated and cut after exactly 2000 characters without splitting a multi-byte one.
std::string mixed_paragraph() {
  const std::string sentence =
      "Grüße aus Köln — naïve café, zażółć gęślą jaźń; Привет, мир; Καλημέρα κόσμε; 你好世界; こんにちは; "
      "שלום; ✓ 1½ € and plain words to keep it long. ";
  std::string out;
  std::size_t chars = 0;
  while (chars < 2000) {
    for (std::size_t pos = 0; pos < sentence.size() && chars < 2000;) {
      const auto [cp, len] = text::decode_utf8(sentence, pos);
      out.append(sentence, pos, len);
      pos += len;
      ++chars;
    }
  }
  return out;
}

std::string client_name(ClientKind kind) {
  switch (kind) {
    case ClientKind::Chromium: return "chromium";
    case ClientKind::Gtk: return "gtk";
    case ClientKind::Qt: return "qt";
    case ClientKind::Xterm: return "xterm";
    case ClientKind::Tk: return "tk";
    case ClientKind::TkTicking: return "tk_ticking";
  }
  return "?";
}

RealClient::RealClient(ClientKind kind) : kind_(kind) {
  // The process id in the title keeps windows of different test programs apart, and the anchored
  // xdotool search below needs it to be exact.
  const std::string title = "zemti-" + client_name(kind) + "-" + std::to_string(::getpid());
  const std::string out = (dir_ / "text").string();
  switch (kind) {
    case ClientKind::Gtk: spawn({ZEMTI_GTK_RECEIVER, title, out}, true); break;
    case ClientKind::Qt: spawn({ZEMTI_QT_RECEIVER, title, out}, true); break;
    case ClientKind::Tk: spawn({"/usr/bin/python3", ZEMTI_TK_RECEIVER, title, out}, true); break;
    case ClientKind::TkTicking: spawn({"/usr/bin/python3", ZEMTI_TK_RECEIVER, title, out, "--tick"}, true); break;
    case ClientKind::Xterm: {
      const std::string id = (dir_ / "window").string();
      // Raw mode without echo hands each byte to cat as typed; the id goes to a .tmp file renamed
      // into place, so the poll below never reads half a number.
      spawn({"xterm", "-T", title, "-geometry", "80x20+80+80", "-e", "sh", "-c",
             "stty raw -echo; echo \"$WINDOWID\" > '" + id + ".tmp' && mv '" + id + ".tmp' '" + id + "'; exec cat > '" +
                 out + "'"},
            false);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (window_ == 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string got = read_text_file(dir_ / "window");
        if (!got.empty()) window_ = std::stoul(got);
        std::this_thread::sleep_for(20ms);
      }
      break;
    }
    case ClientKind::Chromium: {
      std::string html = kPage;
      html.replace(html.find("TITLE"), 5, title);
      page_ = std::make_unique<Page>();
      Page& page = *page_;
      page.server.server().Get("/", [html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html;charset=utf-8");
      });
      page.server.server().Post("/text", [&page](const httplib::Request& req, httplib::Response& res) {
        const long seq = std::stol(req.get_param_value("seq"));
        std::lock_guard lock(page.mu);
        // Only a newer seq replaces the text, so a late arriving older post cannot undo a newer
        // one.
        if (seq > page.seq) {
          page.seq = seq;
          page.posted = req.body;
        }
        res.status = 204;
      });
      page.server.start();
      std::vector<std::string> argv = {"chromium",
                                       "--user-data-dir=" + (dir_ / "profile").string(),
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--disable-gpu",
                                       "--disable-features=Translate,MediaRouter",
                                       "--password-store=basic",
                                       "--window-position=80,80",
                                       "--window-size=600,400",
                                       "--app=" + page.server.url("/")};
      // Chromium will not start as root with its sandbox.
      if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
      spawn(argv, false);
      // A search can fail on a window that goes away while it looks: ask again.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (window_ == 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string found =
            run_output("timeout 10 xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
        if (!found.empty()) {
          // When several ids are printed, stoul parses the first line only.
          window_ = std::stoul(found);
        } else {
          std::this_thread::sleep_for(200ms);
        }
      }
      break;
    }
  }
}

void RealClient::spawn(const std::vector<std::string>& args, bool read_window_line) {
  // The application ends with the test program, however that ends.
  std::vector<std::string> all = {"setpriv", "--pdeathsig", "KILL"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, STDERR_FILENO);
  if (read_window_line && ::pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&fa, devnull, STDOUT_FILENO);
  }
  std::vector<std::string> env_strings;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  // env_strings holds only this one string, so the pointer taken from it stays valid until
  // posix_spawnp has copied the environment.
  env_strings.push_back("LC_ALL=C.UTF-8");
  env.push_back(env_strings.back().data());
  env.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  // With this end closed here, read gives 0 once the child exits without printing, ending the wait
  // at once instead of after 60 s.
  if (out[1] >= 0) ::close(out[1]);
  if (out[0] < 0) return;
  // "window <id>"
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Stops at the first newline, at end of file, or after 60 s, polling 100 ms at a time; a failed
  // spawn (pid_ -1) skips the wait.
  while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // stoul reads the digits after "window " and stops at the newline.
  if (line.rfind("window ", 0) == 0) window_ = std::stoul(line.substr(7));
}

// SIGTERM first, then up to 100 checks 50 ms apart (about 5 s) before SIGKILL and a blocking wait.
RealClient::~RealClient() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool RealClient::activate() {
  // Keys left held from earlier typing are released before focus moves.
  release_held_keys();
  // Each keyboard mapping change makes the window manager grab its keys
  // anew; after many (a long dictation of many distinct characters) it can
  // take a while to get to the activation.
  const std::string w = std::to_string(window_);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (active_window() != window_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    (void)std::system(("timeout 10 xdotool windowactivate --sync " + w + " >/dev/null 2>&1").c_str());
  }
  return true;
}

std::string RealClient::text() const {
  if (page_) {
    std::lock_guard lock(page_->mu);
    return page_->posted;
  }
  std::string got = read_text_file(dir_ / "text");
  if (kind_ == ClientKind::Xterm) {
    // A raw terminal passes the Return key on as a carriage return.
    for (char& c : got)
      if (c == '\r') c = '\n';
  }
  return got;
}

::testing::AssertionResult RealClient::wait_for(const std::string& expected, std::chrono::milliseconds timeout) const {
  // Polls every 20 ms; the last read is compared once more, so a match found at the deadline still
  // passes, and a failure shows both strings.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got = text();
  while (got != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    got = text();
  }
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << client_name(kind_) << " holds \"" << got << "\" instead of \"" << expected
                                       << "\"";
}

}  // namespace zemti::testing
