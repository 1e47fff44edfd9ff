// The pieces of registry.reg's lines that reading and writing (reg_file.cpp) share with patching
// (reg_file_patch.cpp).
#pragma once

#include <string>
#include <string_view>

#include "sim/registry/registry.h"

namespace sim::regfile {

inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Without the spaces and tabs around it (and a carriage return at its end).
std::string_view Trim(std::string_view s);
// Reads a quoted string starting at s[pos] == '"', with \\ and \" escapes; pos ends after the
// closing quote.
bool ParseQuoted(std::string_view s, std::size_t& pos, std::string& out, std::string& problem);
// A name in quotes, with \ and " escaped.
std::string Quote(std::string_view text);
// A value's line as "reg export" writes it ("name"=..., hex lines wrapped), ending in `eol`.
std::string ValueLine(const std::string& name, const RegValue& value, std::string_view eol);

}  // namespace sim::regfile
