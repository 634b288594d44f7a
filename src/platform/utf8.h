#pragma once

// UTF-8 by hand, for the backends' code-page and path conversions.

#include <string>
#include <string_view>

namespace platform::utf8 {

void Append(std::string& out, char32_t c);
// Decodes the sequence at text[i] and moves i past it; anything malformed,
// overlong or a surrogate gives U+FFFD and moves one byte.
char32_t Next(std::string_view text, std::size_t& i);

// Whether a character is shown escaped: control characters, bidirectional
// controls (embeddings, overrides, isolates, marks) and characters that
// show nothing (zero-width spaces and joiners, fillers, tags, variation
// selectors). Shown as they are, they hide or reorder what a name holds.
bool ShownEscaped(char32_t c);
// \uXXXX, or \UXXXXXXXX beyond the first plane: plain ASCII.
void AppendEscape(std::string& out, char32_t c);
// An ordinary space, or another character that shows as one.
bool LooksBlank(char32_t c);
// Appends `c` as it is shown: escaped where ShownEscaped() names it, and
// an ordinary space that follows another blank-looking character escaped
// too, so that a run of them (which can push a name's end out of sight)
// shows at most one ordinary space. `afterBlank` carries the run from one
// character to the next; start it false.
void AppendShown(std::string& out, char32_t c, bool& afterBlank);

}  // namespace platform::utf8

namespace platform {

// UTF-8 text as it is shown to the user, in the alert list and in every
// line the monitor writes: each character that ShownEscaped() names as its
// escape. Escaped text is left as it is, so that text may pass here twice.
std::string DisplayText(std::string_view text);

// Display text (as DisplayText or PathToDisplay give it) of more than
// `units` characters, cut in the middle: its start, "…" and its end, so that
// a name's end, where the extension is, stays in sight. An escape (\uXXXX,
// \UXXXXXXXX, a doubled backslash) counts as one character and is never cut.
std::string ElideMiddle(std::string_view shown, std::size_t units);
// The same with the characters kept at each end given: `head` from the
// start, `tail` from the end (the text whole where they cover it).
std::string ElideMiddle(std::string_view shown, std::size_t head, std::size_t tail);

// Decodes every %XX escape once to its byte; malformed escapes stay as
// they are.
std::string PercentDecode(std::string_view text);

}  // namespace platform
