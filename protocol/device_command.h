// The command exchange: one command line out, one answer back, with the retry policy and the
// classification of answers that every instrument command rests on.
#pragma once

#include <cstdint>

#include "protocol/device_connection.h"

// CheckDeviceName's codes.
inline constexpr int32_t kNameBadCharacter = -50;  // control character or space
inline constexpr int32_t kNameForbiddenCharacter = -51;
inline constexpr int32_t kNameReserved = -52;
inline constexpr int32_t kNameEmpty = -53;
inline constexpr int32_t kNameTooLong = -54;

// Sends `command` (complete, normally ending in "\r") and collects the answer up to `prompt`
// ('>', '\r', 'K' or '!'), waiting `waitMs` plus the connection's extra wait per attempt.
// `answer` may be null; `*capacity` (in: the buffer's size) becomes the length copied, 0 on
// failure. `*elapsedMs` covers the whole call. Returns the answer's byte count, or kNoAnswer
// (no attempt read anything), kQueryNoAnswer (the last attempt read nothing), kEmptyAnswer
// (only "\r\r>"), kEcho, kRefused (on every attempt), or the channel's code. A refusal is an
// answer that, apart from its line ends and the prompt, is a bare '?' or begins with "ERROR" or
// "Unsupported"; a '?' inside a value is part of the value.
int32_t DeviceCommand(DeviceConnection* c, const char* command, char prompt, uint32_t waitMs,
                      char* answer, uint32_t* capacity, uint32_t* elapsedMs);

// Whether DeviceCommand's result carries an answer to judge: a count, or only the prompt
// (which old firmware uses to confirm a set).
inline bool HasAnswer(int32_t rc) {
  return rc > 0 || rc == kEmptyAnswer;
}

// 1 when `name` may be a device (login) name, else one of the name codes above.
int32_t CheckDeviceName(const char* name);
