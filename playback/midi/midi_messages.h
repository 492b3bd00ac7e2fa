// SPDX-License-Identifier: MIT
#pragma once

// The MIDI message bytes that the reader and the engine act on, by name.

#include <cstdint>

namespace quaverly::midi {

// Status bytes: the high nibble of a channel message, or a whole system byte.
inline constexpr std::uint8_t kNoteOff = 0x80;
inline constexpr std::uint8_t kNoteOn = 0x90;
inline constexpr std::uint8_t kKeyPressure = 0xA0;
inline constexpr std::uint8_t kControlChange = 0xB0;
inline constexpr std::uint8_t kProgramChange = 0xC0;
inline constexpr std::uint8_t kChannelPressure = 0xD0;
inline constexpr std::uint8_t kPitchBend = 0xE0;
inline constexpr std::uint8_t kSysEx = 0xF0;
inline constexpr std::uint8_t kSysExEscape = 0xF7;
inline constexpr std::uint8_t kMeta = 0xFF;

// Meta event types.
inline constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr std::uint8_t kMetaTempo = 0x51;

// Controllers.
inline constexpr std::uint8_t kBankSelect = 0;
inline constexpr std::uint8_t kBankSelectLsb = 32;
inline constexpr std::uint8_t kDataEntry = 6;
inline constexpr std::uint8_t kDataEntryLsb = 38;
inline constexpr std::uint8_t kDataIncrement = 96;
inline constexpr std::uint8_t kDataDecrement = 97;
inline constexpr std::uint8_t kRpnLsb = 100;
inline constexpr std::uint8_t kRpnMsb = 101;
inline constexpr std::uint8_t kSustainPedal = 64;
inline constexpr std::uint8_t kSostenutoPedal = 66;
inline constexpr std::uint8_t kAllSoundOff = 120;
inline constexpr std::uint8_t kAllNotesOff = 123;

inline constexpr int kChannels = 16;
// General MIDI's percussion channel (channel 10, counted from one).
inline constexpr int kDrumChannel = 9;

inline constexpr std::uint8_t messageType(std::uint8_t status) { return status & 0xF0; }
inline constexpr int channelOf(std::uint8_t status) { return status & 0x0F; }

} // namespace quaverly::midi
