// SPDX-License-Identifier: MIT
#include "playback/device/printable.h"

#include <cstdint>
#include <cstdio>

namespace quaverly {
namespace {

// Rewrites raw bytes as text that can be shown, one character per pass: decode() reads a character
// and moves the position on, hidden() judges it, and it is then either re-encoded by append() or
// spelled out as an ASCII code. decode() consumes at least one byte even on bad input, so the loop
// in printable() ends. This marker lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The next character of UTF-8 text at `at`, moving `at` past it; kInvalid
// (one byte consumed) where the bytes are not UTF-8: stray continuation
// bytes, overlong forms, surrogates, values past U+10FFFF, cut sequences.
char32_t decode(std::string_view text, std::size_t& at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    int length = 0;
    char32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07u;
    } else {
        ++at;
        return kInvalid;
    }
    // Checked before the continuation bytes are read, which would otherwise run past the end. A
    // final E2 82 gives two marks: one for the cut lead, one for the stray byte after it.
    if (at + static_cast<std::size_t>(length) > text.size()) {
        ++at;
        return kInvalid;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(at + static_cast<std::size_t>(i));
        // Only the lead is consumed, so a good character behind a broken sequence survives: C3 41
        // gives a mark, then "A".
        if ((next & 0xC0) != 0x80) {
            ++at;
            return kInvalid;
        }
        c = (c << 6) | (next & 0x3Fu);
    }
    // Indexed by sequence length. C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach,
    // and is refused as overlong.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++at;
        return kInvalid;
    }
    at += static_cast<std::size_t>(length);
    return c;
}

// Controls, format characters (bidirectional marks and overrides,
// zero-width characters, the byte order mark, tags), line and paragraph
// separators, blanks other than the space, and private-use characters.
bool hidden(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    static constexpr struct {
        char32_t first, last;
    } kRanges[] = {
        {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
        {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
        {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
        {0xE000, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
        {0xF0000, 0x10FFFF},
    };
    for (const auto& range : kRanges)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}

void append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC comes out as E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string printable(std::string_view bytes)
{
    std::string out;
    // Only a first guess: one escape byte grows to the six characters of its code.
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const char32_t c = decode(bytes, at);
        if (c == kInvalid) {
            append(out, 0xFFFD);
        } else if (hidden(c)) {
            char code[16];
            // The longer form takes ten characters and the terminator, which fits in 16.
            std::snprintf(code, sizeof code, c > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(c));
            out += code;
        } else {
            append(out, c);
        }
    }
    return out;
}

} // namespace quaverly
