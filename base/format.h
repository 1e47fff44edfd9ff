// Text formatting for every layer: printf-style formatting into a string and hexadecimal
// numbers. Standard library only, so that system code, both implementations of win/ and the
// tools share one copy.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace base {

// `format` with `args` by printf's rules, whole however long; empty when the format fails.
// Callers that take a format of their own carry the attribute too, so that their callers'
// formats are the ones checked.
__attribute__((format(printf, 1, 0))) std::string FormatV(const char* format, va_list args);

enum class HexCase { Upper, Lower };

// "0x" and the hexadecimal digits of `value`, at least `digits` of them (zeros in front):
// Hex(0x2A) is "0x2A", Hex(0x2A, 8, HexCase::Lower) "0x0000002a".
std::string Hex(std::uint64_t value, int digits = 0, HexCase letters = HexCase::Upper);

}  // namespace base
