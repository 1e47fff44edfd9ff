// Security descriptors as data: SDDL text and access checks.
#include <cctype>
#include <map>

#include "base/format.h"
#include "win/error.h"
#include "win/security.h"

namespace win {

namespace {

const std::map<std::string, std::string, std::less<>>& Aliases() {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"IU", "S-1-5-4"},
      {"SU", "S-1-5-6"},      {"AU", "S-1-5-11"},     {"SY", "S-1-5-18"},
      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"BA", "S-1-5-32-544"},
      {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"},
      {"AN", "S-1-5-7"},      {"RC", "S-1-5-12"}};
  return aliases;
}

const std::map<std::string, DWORD, std::less<>>& RightCodes() {
  static const std::map<std::string, DWORD, std::less<>> codes = {
      {"GA", GENERIC_ALL},  {"GR", GENERIC_READ},  {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
      {"RC", READ_CONTROL}, {"SD", DELETE_ACCESS}, {"WD", WRITE_DAC},     {"WO", WRITE_OWNER},
      {"FA", 0x001F01FF},   {"FR", 0x00120089},    {"FW", 0x00120116},    {"FX", 0x001200A0},
      {"KA", 0x000F003F},   {"KR", 0x00020019},    {"KW", 0x00020006},    {"KX", 0x00020019},
      {"CC", 0x1},          {"DC", 0x2},           {"LC", 0x4},           {"SW", 0x8},
      {"RP", 0x10},         {"WP", 0x20},          {"DT", 0x40},          {"LO", 0x80},
      {"CR", 0x100}};
  return codes;
}

bool ParseSid(std::string_view text, std::string& out) {
  out = SidFromAliasOrString(text);
  return !out.empty();
}

bool ParseRights(std::string_view text, DWORD& out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    DWORD v = 0;
    for (char c : text.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
      v = v * 16 + static_cast<DWORD>(d);
    }
    out = v;
    return true;
  }
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    DWORD v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + static_cast<DWORD>(c - '0');
    }
    out = v;
    return true;
  }
  if (text.size() % 2 != 0) return false;
  DWORD v = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto it = RightCodes().find(text.substr(i, 2));
    if (it == RightCodes().end()) return false;
    v |= it->second;
  }
  out = v;
  return true;
}

bool ParseAce(std::string_view text, Ace& ace) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 6) return false;
  if (parts[0] == "A") {
    ace.type = ACCESS_ALLOWED_ACE_TYPE;
  } else if (parts[0] == "D") {
    ace.type = ACCESS_DENIED_ACE_TYPE;
  } else {
    return false;
  }
  ace.flags = 0;
  std::string_view flags = parts[1];
  if (flags.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < flags.size(); i += 2) {
    auto f = flags.substr(i, 2);
    if (f == "OI")
      ace.flags |= OBJECT_INHERIT_ACE;
    else if (f == "CI")
      ace.flags |= CONTAINER_INHERIT_ACE;
    else if (f == "NP")
      ace.flags |= NO_PROPAGATE_INHERIT_ACE;
    else if (f == "IO")
      ace.flags |= INHERIT_ONLY_ACE;
    else if (f == "ID")
      ace.flags |= INHERITED_ACE;
    else
      return false;
  }
  return ParseRights(parts[2], ace.mask) && ParseSid(parts[5], ace.sid);
}

}  // namespace

std::string SidFromAliasOrString(std::string_view text) {
  if (text.size() == 2) {
    auto it = Aliases().find(text);
    return it == Aliases().end() ? std::string() : it->second;
  }
  if (text.size() > 4 && text.substr(0, 4) == "S-1-") {
    for (char c : text.substr(4)) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') return {};
    }
    return std::string(text);
  }
  return {};
}

bool ConvertStringSecurityDescriptorToSecurityDescriptor(std::string_view sddl,
                                                         SecurityDescriptor& out) {
  SecurityDescriptor sd;
  std::size_t i = 0;
  auto fail = [] {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  };
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return fail();
    char part = sddl[i];
    i += 2;
    // The part runs to the next "X:" that is not inside parentheses.
    std::size_t end = i;
    int depth = 0;
    while (end < sddl.size()) {
      if (sddl[end] == '(') ++depth;
      if (sddl[end] == ')') --depth;
      if (depth == 0 && end + 1 < sddl.size() && sddl[end + 1] == ':' &&
          std::string_view("OGDS").find(sddl[end]) != std::string_view::npos && end > i) {
        break;
      }
      ++end;
    }
    std::string_view body = sddl.substr(i, end - i);
    i = end;
    if (part == 'O') {
      if (!ParseSid(body, sd.owner)) return fail();
    } else if (part == 'G') {
      if (!ParseSid(body, sd.group)) return fail();
    } else if (part == 'D') {
      sd.daclPresent = true;
      std::size_t k = 0;
      // The DACL's flags: P, AI and AR in any order.
      while (k < body.size() && body[k] != '(') {
        if (body.substr(k, 1) == "P") {
          sd.daclControl |= SE_DACL_PROTECTED;
          k += 1;
        } else if (body.substr(k, 2) == "AI") {
          sd.daclControl |= SE_DACL_AUTO_INHERITED;
          k += 2;
        } else if (body.substr(k, 2) == "AR") {
          sd.daclControl |= SE_DACL_AUTO_INHERIT_REQ;
          k += 2;
        } else {
          return fail();
        }
      }
      while (k < body.size()) {
        if (body[k] != '(') return fail();
        auto close = body.find(')', k);
        if (close == std::string_view::npos) return fail();
        Ace ace;
        if (!ParseAce(body.substr(k + 1, close - k - 1), ace)) return fail();
        sd.dacl.push_back(ace);
        k = close + 1;
      }
    } else if (part == 'S') {
      // System ACLs are not kept.
    } else {
      return fail();
    }
  }
  out = sd;
  return true;
}

std::string SecurityDescriptorToString(const SecurityDescriptor& sd) {
  auto sidText = [](const std::string& sid) {
    for (const auto& [alias, value] : Aliases()) {
      if (value == sid) return alias;
    }
    return sid;
  };
  std::string out;
  if (!sd.owner.empty()) out += "O:" + sidText(sd.owner);
  if (!sd.group.empty()) out += "G:" + sidText(sd.group);
  if (sd.daclPresent) {
    out += "D:";
    if (sd.daclControl & SE_DACL_PROTECTED) out += "P";
    if (sd.daclControl & SE_DACL_AUTO_INHERIT_REQ) out += "AR";
    if (sd.daclControl & SE_DACL_AUTO_INHERITED) out += "AI";
    for (const Ace& ace : sd.dacl) {
      std::string flags;
      if (ace.flags & OBJECT_INHERIT_ACE) flags += "OI";
      if (ace.flags & CONTAINER_INHERIT_ACE) flags += "CI";
      if (ace.flags & NO_PROPAGATE_INHERIT_ACE) flags += "NP";
      if (ace.flags & INHERIT_ONLY_ACE) flags += "IO";
      if (ace.flags & INHERITED_ACE) flags += "ID";
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE) {
        out += ace.type == ACCESS_DENIED_ACE_TYPE ? "(D;" : "(A;";
      } else {
        out += '(';
        out += base::Hex(ace.type, 0, base::HexCase::Lower);
        out += ';';
      }
      out += flags;
      out += ';';
      out += base::Hex(ace.mask, 8, base::HexCase::Lower);
      out += ";;;";
      out += sidText(ace.sid);
      out += ')';
    }
  }
  return out;
}

DWORD MapGenericMask(DWORD mask, const GenericMapping& mapping) {
  DWORD out = mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
  if (mask & GENERIC_READ) out |= mapping.read;
  if (mask & GENERIC_WRITE) out |= mapping.write;
  if (mask & GENERIC_EXECUTE) out |= mapping.execute;
  if (mask & GENERIC_ALL) out |= mapping.all;
  return out;
}

bool AccessCheck(const SecurityDescriptor& sd, const std::vector<std::string>& tokenSids,
                 DWORD desired, const GenericMapping& mapping, DWORD& granted) {
  const DWORD everything = mapping.all != 0 ? mapping.all : 0x1FFFFFu;
  desired = MapGenericMask(desired, mapping);
  const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  desired &= ~MAXIMUM_ALLOWED;
  if (!sd.daclPresent) {
    granted = maximum ? everything : desired;
    return true;
  }
  auto holds = [&](const std::string& sid) {
    // SIDs of one length mostly differ in their last digit: looked at first, it spares the
    // comparison of the rest.
    for (const auto& s : tokenSids) {
      if (s.size() == sid.size() && (s.empty() || s.back() == sid.back()) && s == sid) return true;
    }
    return false;
  };
  DWORD allowed = 0, denied = 0;
  if (!sd.owner.empty() && holds(sd.owner)) allowed |= READ_CONTROL | WRITE_DAC;
  for (const Ace& ace : sd.dacl) {
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    if (!holds(ace.sid)) continue;
    DWORD mask = MapGenericMask(ace.mask, mapping);
    if (ace.type == ACCESS_DENIED_ACE_TYPE) {
      denied |= mask & ~allowed;
    } else {
      allowed |= mask & ~denied;
    }
  }
  if (maximum) {
    granted = allowed | desired;
    if ((desired & ~allowed) != 0) return false;
    granted = allowed;
    return allowed != 0;
  }
  if ((desired & ~allowed) != 0) return false;
  granted = desired;
  return true;
}

}  // namespace win
