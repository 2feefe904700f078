#pragma once
// Size limits for what is read from the network. A reply past its limit is
// not read further: the transfer is ended and the caller reports a clear
// error (an error reply's text is shown cut, ending in an ellipsis).
#include <cstddef>
#include <string>
#include <string_view>

namespace zemti {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// A transcription reply: a JSON object holding the transcript (a few KB for
// minutes of speech).
inline constexpr std::size_t kTranscriptionReplyLimit = 8 * kMiB;
// The body of a reply with an error status; the rest is not read and the text
// shown ends in "…".
inline constexpr std::size_t kErrorBodyLimit = 4 * kKiB;
// One line of a server-sent event stream, and the data of one event.
inline constexpr std::size_t kSseLineLimit = 1 * kMiB;
// The whole answer of a streamed polish (asked for at most 800 tokens).
inline constexpr std::size_t kPolishAnswerLimit = 1 * kMiB;
// The updater's manifest.
inline constexpr std::size_t kUpdateManifestLimit = 1 * kMiB;

// `body` when it is at most `limit` bytes long, else its first bytes up to a
// whole UTF-8 character within `limit`, followed by "…".
std::string cut_for_display(std::string_view body, std::size_t limit);

// Outside input (a command or model name, a hotkey, a URL, a value from a
// file or a reply) quoted in an error text or a log line: at most this many
// bytes of it are shown.
inline constexpr std::size_t kQuotedInputLimit = 256;

// Outside input as it is quoted in an error text or a log line: valid UTF-8
// (faults replaced), control characters shown escaped ("\r", "\n", "\t",
// "\x1b", "\u{85}"), cut to `kQuotedInputLimit` bytes with "…".
std::string quote_input(std::string_view text);

// `text` with its control characters (C0, DEL and C1) shown escaped as in
// `quote_input`, not cut; invalid UTF-8 is replaced. With `keep_lines`, line
// feeds, CR LF pairs and tabs stay as they are (a reply's body shown in an
// error text keeps its lines).
std::string escape_controls(std::string_view text, bool keep_lines = false);

// "8 MiB", "4 KiB", "100 bytes": a limit as a person reads it.
std::string limit_text(std::size_t bytes);

}  // namespace zemti
