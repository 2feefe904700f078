#pragma once
// The typer's note of the spare key codes it has bound, kept in the runtime
// folder while they last (x11_key_record.hpp), and the giving back of those
// that a run which ended without doing so (a crash, SIGKILL) left bound.
#include "platform/linux/x11/x11_includes.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "platform/linux/x11/x11_spare_keys.hpp"

namespace zemti::x11 {

class BoundKeysFile {
 public:
  // Writes down the codes `keys` has bound now and `more`, which are about
  // to be bound (their key repeat read before: SpareKeys::read_repeat).
  void write(Display* d, const SpareKeys& keys, const std::vector<std::pair<KeyCode, KeySym>>& more = {});

  // Puts back what an earlier run on this display left: each recorded code
  // that still carries the symbol that run bound is emptied, and every
  // recorded code gets back the key repeat it had before (on, unless the
  // record says it was off; that run turned it off, whoever holds the code
  // now). Nothing while that run is still going.
  void give_back_left_over(Display* d);

 private:
  std::filesystem::path path_;
};

}  // namespace zemti::x11
