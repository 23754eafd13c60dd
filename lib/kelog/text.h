// Text forms shared by the record writer and Sprintf. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/clock.h"

namespace kelog {

// Shortest decimal that reads back as the same value (of the given width, 64 or 32 bits), in
// exponent form ("1e+06", "1.5e-07") when the decimal exponent is below -4 or at least 6, as
// Go's %v prints floats. Infinities are "+Inf"/"-Inf", not-a-number is "NaN".
std::string FormatFloat(double v, int bits = 64);

// A duration in Go's compact form: "2h45m0s", "1.5s", "100ms", "1.5µs", "3ns", "0s", "-1m0s".
std::string FormatDuration(int64_t nanos);

// Go's time.Time text: "2024-05-01 08:30:00.123 +0800 CST" (local zone, fraction trimmed).
std::string FormatGoTime(sys::TimePoint t);

// Cleans a text for a record and splits it into lines:
//   1. trailing blanks, tabs, CR and LF are removed;
//   2. CR LF becomes LF; 3. a lone CR becomes LF, any other white space a plain blank,
//      printable characters stay, all other characters (controls, format characters, private
//      use, noncharacters) are dropped, and invalid UTF-8 bytes become U+FFFD;
//   4. the result is split at LF. An empty text gives one empty line.
// Unicode classes are approximated: unassigned code points count as printable.
std::vector<std::string> SanitizeLines(std::string_view text);
// True when SanitizeLines(text) would be exactly {text}: printable ASCII without a trailing
// blank. A cheap test that lets callers skip the copy.
bool IsCleanLine(std::string_view text);

// The canonical hex dump (as `hexdump -C`, without the closing length line) with the final
// line break removed: "00000000  68 69 0a ...  |hi.|" lines joined by LF. Empty for no bytes.
std::string HexDump(std::string_view bytes);

// A Go double-quoted string literal with escapes (strconv.Quote); ascii_only also escapes every
// non-ASCII character (strconv.QuoteToASCII).
std::string Quote(std::string_view text, bool ascii_only = false);
// A Go single-quoted rune literal ('a', '\n', '\u00a0').
std::string QuoteRune(char32_t r, bool ascii_only = false);

// UTF-8 helpers. DecodeRune returns U+FFFD with width 1 for an invalid or truncated sequence
// (and for encoded surrogates). width is always at least 1 for a non-empty input.
char32_t DecodeRune(std::string_view s, size_t* width);
void AppendRune(std::string* out, char32_t r);
size_t RuneCount(std::string_view s);
// Go's unicode.IsPrint (letters, marks, numbers, punctuation, symbols and U+0020) and
// unicode.IsSpace, the former approximated as described above.
bool IsPrintRune(char32_t r);
bool IsSpaceRune(char32_t r);

}  // namespace kelog
