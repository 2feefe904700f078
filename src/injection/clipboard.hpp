#pragma once
// Putting the user's clipboard back after a paste.
#include <optional>

#include "injection/ports.hpp"

namespace zemti {

// Puts `saved` back as the clipboard's content: all its formats; an empty
// clipboard is cleared again. Unknown content (`saved` none: it could not be
// read) is left alone rather than wiped.
void restore_clipboard(Clipboard& clipboard, std::optional<ClipboardContent> saved);

}  // namespace zemti
