// Bounded readers for device answers. They behave like the scanf conversions the protocol is
// described with ("%d", "%u", "%x", "%s", "%d.%1d%1d"), but never write past a field and never
// overflow: an answer is untrusted input.
#pragma once

#include <cstddef>
#include <cstdint>

// Each Scan… function reads from `*text`, skipping leading white space, and on success moves
// `*text` past what it read and returns true. On failure `*text` is unchanged.

// "%d": an optional sign and decimal digits; values beyond 32 bits are clamped.
bool ScanInt(const char** text, int32_t* value);
// "%u": like "%d", the result taken modulo 2^32 as scanf does ("-1" reads as 4294967295).
bool ScanUnsigned(const char** text, uint32_t* value);
// "%x": an optional sign, an optional "0x", hexadecimal digits; modulo 2^32.
bool ScanHex(const char** text, uint32_t* value);
// "%s" with a width: a word of non-space characters, at most `size` - 1 of them stored (the rest
// of the word is skipped); always terminated.
bool ScanWord(const char** text, char* word, size_t size);

// Reads `count` numbers separated by white space, as "%d %d ..." would; returns how many were
// read before the first that could not be.
int ScanInts(const char* text, int32_t* values, int count);
int ScanUnsigneds(const char* text, uint32_t* values, int count);

// "%d.%1d%1d" after optional white space: major, one minor digit, an optional patch digit.
// Returns the number of values read (0 to 3); a missing patch digit counts as 0.
int ScanVersionNumber(const char** text, int32_t* major, int32_t* minor, int32_t* patch);
