#pragma once
// The command table: the 26 named commands that the pages call, their
// arguments, threads and answers. The shell carries a request (name and the
// JSON text of the argument object) to `CommandTable::invoke` and the answer
// back; nothing here knows about the shell.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zemti {

class Core;

// Called once with the answer: `ok` true with the answer's JSON text ("null"
// for none), `ok` false with the error text.
using Responder = std::function<void(bool ok, std::string payload)>;

// The shell's own operations that commands reach. Called on the main thread.
class ShellOps {
 public:
  virtual ~ShellOps() = default;
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Starts the same program again and ends this process; does not return.
  virtual void relaunch() = 0;
};

enum class CommandThread { Main, Async };

// The longest argument text a page may send with one command (the JSON text
// of the argument object, in bytes). A longer one is refused by its length
// before any of it is read, so that no argument holds the main thread with a
// long parse here; the largest real arguments (dictionary and snippet lists)
// stay far below it. (The web channel itself reads each message whole on the
// main thread before it gets here: the pages refuse such texts unsent.)
inline constexpr std::size_t kMaxCommandArgsBytes = 1024 * 1024;

// The running system and the shell; both outlive the table.
struct CommandContext {
  Core* core;
  ShellOps* shell;
};

class CommandTable {
 public:
  explicit CommandTable(CommandContext context);

  // Runs the command `name` (compared exactly) with the arguments in
  // `args_json` (a JSON object; empty text reads as no arguments). Synchronous
  // commands answer before this returns; asynchronous ones start a task on the
  // runtime and answer from it. Unknown names, argument texts longer than
  // `kMaxCommandArgsBytes` and bad arguments are answered with an error naming
  // the command (and the argument) without running anything.
  void invoke(std::string_view name, std::string_view args_json, Responder respond);

  // The command names in table order, with their threads.
  static std::vector<std::pair<std::string_view, CommandThread>> commands();

 private:
  CommandContext ctx_;
};

// {"name":"Zemti","version":"0.1.13","platform":"linux"}
std::string app_info_json();

}  // namespace zemti
