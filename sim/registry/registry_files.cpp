// Load and save: registry.reg (the format itself is in reg_file.cpp), registry-security.ini, and
// the dump of a key for transcripts.
#include "sim/registry/registry_impl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "sim/registry/reg_file_lines.h"
#include "win/common/registry_values.h"

namespace sim {

using namespace registry_internal;
using regfile::Quote;

namespace {

// Two lowercase digits per byte with a space before each byte but the first, so 0x0a, 0xff gives
// "0a ff" and empty data gives an empty string. The four chars of the buffer hold the space, both
// digits and the terminator.
std::string HexBytes(const std::vector<win::BYTE>& data) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i == 0 ? "" : " ", data[i]);
    out += buf;
  }
  return out;
}

// Strings of a REG_MULTI_SZ (or of one REG_SZ when `multi` is false), or nothing when the data
// is not well-formed UTF-16.
std::optional<std::vector<std::string>> DecodeStrings(const std::vector<win::BYTE>& data,
                                                      bool multi) {
  // Half a UTF-16 unit cannot be decoded; with no result, DescribeValue falls back to the raw
  // bytes.
  if (data.size() % 2 != 0) return std::nullopt;
  std::u16string wide = win::reg_bytes::Units(data);
  std::vector<std::string> items;
  std::size_t start = 0;
  // With multi set, the units a b 0 c 0 0 give "ab" (start 0, end 2), then "c" (start 3, end 4);
  // at start 5 the terminator is found at once and ends the list. Without multi the loop stops
  // after "ab", and whatever follows the first terminator is ignored.
  while (start < wide.size()) {
    std::size_t end = wide.find(u'\0', start);
    if (end == std::u16string::npos) return std::nullopt;  // no terminator
    if (end == start) break;                               // the list's final terminator
    items.push_back(win::Utf16ToUtf8(wide.substr(start, end - start)));
    start = end + 1;
    if (!multi) break;
  }
  // Empty data or a lone terminator is a valid empty string; this entry is what lets DescribeValue
  // call front() on the result.
  if (!multi && items.empty()) items.emplace_back();
  return items;
}

// Data that does not fit its type breaks out of the switch to the general form at the end, which
// shows the type number and the bytes: a REG_DWORD holding only 01 00 becomes "type4:01 00".
std::string DescribeValue(const RegValue& value) {
  char buf[64];
  const auto& d = value.data;
  switch (value.type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
      if (auto items = DecodeStrings(d, false)) {
        return (value.type == win::REG_SZ ? "sz:" : "expand_sz:") + Quote(items->front());
      }
      break;
    case win::REG_MULTI_SZ:
      if (auto items = DecodeStrings(d, true)) {
        std::string out = "multi_sz:[";
        for (std::size_t i = 0; i < items->size(); ++i) {
          out += (i == 0 ? "" : ", ") + Quote((*items)[i]);
        }
        return out + "]";
      }
      break;
    case win::REG_DWORD:
      if (d.size() == 4) {
        // The bytes are little-endian. The top byte is widened to DWORD before its shift, because
        // as a promoted int it could run into the sign bit.
        DWORD v = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<DWORD>(d[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%u (0x%08x)", v, v);
        return buf;
      }
      break;
    case win::REG_QWORD:
      if (d.size() == 8) {
        win::ULONGLONG v = 0;
        // Starts at the last byte, the most significant one, and shifts it up as the lower ones
        // join.
        for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
        std::snprintf(buf, sizeof buf, "qword:%llu (0x%016llx)", static_cast<unsigned long long>(v),
                      static_cast<unsigned long long>(v));
        return buf;
      }
      break;
    case win::REG_BINARY:
      return "binary:" + HexBytes(d);
    case win::REG_NONE:
      return "none:" + HexBytes(d);
    default:
      break;
  }
  std::snprintf(buf, sizeof buf, "type%u:", value.type);
  return buf + HexBytes(d);
}

}  // namespace

std::string Registry::Dump(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->FindPathLocked(path);
  if (!node) return path + " (no such key)\n";
  std::string out;
  // The lambda receives itself as `self` because it cannot name itself while being defined.
  // Volatile keys are listed too, unlike in the exports.
  auto dump = [&](auto& self, const Impl::Node& key, const std::string& keyPath) -> void {
    out += keyPath + "\n";
    for (const auto& [name, value] : key.values) {
      out += "  " + (name.empty() ? std::string("@") : Quote(name)) + "=" + DescribeValue(value) +
             "\n";
    }
    for (const auto& [childName, child] : key.children) {
      self(self, *child, keyPath + "\\" + child->name);
    }
  };
  // Starts from the node's own path, so the listing shows the full root name even when the caller
  // wrote "HKLM".
  dump(dump, *node, node->Path());
  return out;
}

// Parsing finishes before the lock is taken, so a malformed file returns with the registry
// untouched. The steps then run in file order under one hold of the lock: a key deleted and then
// named again ends up fresh, and no other caller sees a half-merged file.
bool Registry::LoadRegFile(const std::string& bytes, std::string& error,
                           const std::string& fileName) {
  std::vector<regfile::Op> ops;
  if (!regfile::Parse(bytes, fileName, ops, error)) return false;
  std::lock_guard lock(impl_->mu);
  Parts parts;  // views of each op's path, in one list for all of them
  for (const auto& op : ops) {
    SplitRegistryPathViews(op.path, parts);  // checked by the parser
    bool created = false;
    DWORD status = 0;
    switch (op.kind) {
      case regfile::Op::Kind::Key:
        // Not volatile by itself, but a key made below a volatile one becomes volatile instead of
        // being refused.
        impl_->CreateLocked(parts, false, true, created, status);
        break;
      case regfile::Op::Kind::DeleteKey:
        // Deleting a key that is not there is no error; the step just does nothing.
        if (auto node = impl_->FindLocked(parts)) impl_->DeleteLocked(node);
        break;
      case regfile::Op::Kind::SetValue:
        if (auto node = impl_->CreateLocked(parts, false, true, created, status)) {
          impl_->SetValueLocked(*node, op.name, op.value);
        }
        break;
      case regfile::Op::Kind::DeleteValue:
        if (auto node = impl_->FindLocked(parts)) impl_->DeleteValueLocked(*node, op.name);
        break;
    }
  }
  error.clear();
  return true;
}

std::string Registry::ExportRegFile(bool utf16) const {
  return ExportRegFile(utf16 ? regfile::Encoding{} : regfile::kUtf8);
}

bool Registry::IsBuiltInKey(const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitRegistryPath(path, parts)) return false;
  for (const auto& skeleton : Impl::Skeleton()) {
    // A longer path can be neither this skeleton key nor one above it; skipping it also keeps
    // skeleton[i] in range below.
    if (parts.size() > skeleton.size()) continue;
    bool above = true;
    for (std::size_t i = 0; i < parts.size() && above; ++i) above = IEquals(parts[i], skeleton[i]);
    if (above) return true;
  }
  return false;
}

std::string Registry::ExportRegFile(const regfile::Encoding& encoding) const {
  std::vector<regfile::Key> keys;
  std::vector<std::string> deleted;
  {
    std::lock_guard lock(impl_->mu);
    // A new machine has the skeleton keys: the file deletes those this one no longer has, and
    // those deleted and made again under another case of their name (a key keeps the case it was
    // made with), so that loading it gives this registry again.
    for (const auto& skeleton : Impl::Skeleton()) {
      std::vector<std::string> parts;
      for (const auto& name : skeleton) {
        parts.push_back(name);
        if (parts.size() < 2) continue;
        auto node = impl_->FindLocked(parts);
        // The lookup ignores case, so the exact comparison of names is what notices a key remade
        // in another case. A volatile key counts as gone because the walk below does not write it.
        if (!node || node->isVolatile || node->name != name) {
          std::string path = Join(parts);
          // Skeleton paths can share a missing ancestor, which needs only one delete line.
          if (std::find(deleted.begin(), deleted.end(), path) == deleted.end())
            deleted.push_back(path);
          // Deleting this key takes everything below it, so the deeper names need no check.
          break;
        }
      }
    }
    auto walk = [&](auto& self, const Impl::Node& node, const std::string& keyPath) -> void {
      // Leaves out the whole branch, not just this key.
      if (node.isVolatile) return;
      // A root gets no entry of its own. Keys without values are kept, so empty keys survive a
      // reload.
      if (node.parent != nullptr) keys.push_back({keyPath, node.values});
      for (const auto& [childName, child] : node.children) {
        self(self, *child, keyPath + "\\" + child->name);
      }
    };
    walk(walk, *impl_->hklm, impl_->hklm->path);
    walk(walk, *impl_->hku, impl_->hku->path);
  }
  // The list holds copies of the values, so the text is built after the lock is released.
  return regfile::Write(keys, encoding, deleted);
}

namespace {

std::string TrimText(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

// Works in stages: parse the text, find every key under the lock, and only then store. Each
// failure return lies before the first store, which is what keeps a bad file from changing
// anything.
bool Registry::LoadSecurityFile(const std::string& text, std::string& error,
                                const std::string& fileName) {
  struct Entry {
    std::string path;
    int line = 0;
    std::optional<win::SecurityDescriptor> sd;
  };
  std::vector<Entry> entries;
  std::size_t pos = 0;
  int lineNo = 0;
  auto fail = [&](const std::string& problem) {
    error = fileName + ":" + std::to_string(lineNo) + ": " + problem;
    return false;
  };
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimText(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    // Only whole lines are comments; a ';' further along belongs to the SDDL, as in
    // "D:(A;OICI;KW;;;LS)".
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // A lone "[" fails here too, so the line has at least two characters when the brackets are
      // cut off.
      if (line.back() != ']') return fail("section name without ']'");
      Entry entry;
      entry.path = TrimText(line.substr(1, line.size() - 2));
      entry.line = lineNo;
      std::vector<std::string> parts;
      if (!SplitRegistryPath(entry.path, parts)) return fail("bad key path '" + entry.path + "'");
      entries.push_back(std::move(entry));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) return fail("expected 'sddl = DESCRIPTOR'");
    if (entries.empty()) return fail("a value outside a [key] section");
    if (!IEquals(TrimText(line.substr(0, eq)), "sddl")) {
      return fail("unknown key '" + TrimText(line.substr(0, eq)) + "' (sddl)");
    }
    const std::string value = TrimText(line.substr(eq + 1));
    win::SecurityDescriptor sd;
    if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(value, sd)) {
      return fail("bad security descriptor '" + value + "'");
    }
    // A repeated sddl line in a section replaces the earlier one.
    entries.back().sd = std::move(sd);
  }
  std::lock_guard lock(impl_->mu);
  std::vector<std::shared_ptr<Impl::Node>> nodes;
  for (const Entry& entry : entries) {
    // `fail` reads lineNo, so errors found in this pass point at the section's header line.
    lineNo = entry.line;
    if (!entry.sd) return fail("no sddl for " + entry.path);
    std::vector<std::string> parts;
    SplitRegistryPath(entry.path, parts);
    auto node = impl_->FindLocked(parts);
    if (!node) return fail("no such key " + entry.path);
    nodes.push_back(std::move(node));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Clears the old descriptor so that nothing of it mixes with the loaded one. The store must
    // follow, since it is what drops the effective descriptors kept for all keys.
    nodes[i]->security.reset();
    impl_->StoreSecurityLocked(
        *nodes[i], win::REG_OWNER_SECURITY_INFORMATION | win::REG_DACL_SECURITY_INFORMATION,
        *entries[i].sd);
    impl_->ChangedLocked(*nodes[i], win::REG_NOTIFY_CHANGE_SECURITY);
  }
  error.clear();
  return true;
}

std::string Registry::ExportSecurityFile() const {
  std::string out;
  std::lock_guard lock(impl_->mu);
  auto walk = [&](auto& self, const Impl::Node& node, const std::string& keyPath) -> void {
    if (node.isVolatile) return;
    if (node.parent != nullptr && node.security) {
      const win::SecurityDescriptor& own = *node.security;
      // The owner to compare with is the one in effect on the parent, which may itself come from
      // further up.
      std::string inheritedOwner = impl_->EffectiveLocked(*node.parent).owner;
      win::SecurityDescriptor shown;
      // An owner equal to the inherited one is left out; if the key has no entries of its own
      // either, it gets no section.
      if (!own.owner.empty() && own.owner != inheritedOwner) shown.owner = own.owner;
      shown.daclPresent = !own.dacl.empty();
      shown.dacl = own.dacl;
      if (!shown.owner.empty() || shown.daclPresent) {
        out += "[" + keyPath + "]\n";
        out += "sddl = " + win::SecurityDescriptorToString(shown) + "\n";
      }
    }
    for (const auto& [childName, child] : node.children) {
      self(self, *child, keyPath + "\\" + child->name);
    }
  };
  walk(walk, *impl_->hklm, impl_->hklm->path);
  walk(walk, *impl_->hku, impl_->hku->path);
  if (out.empty()) return out;
  return "; Key security beyond what each key inherits: its owner and its own entries.\n" + out;
}

}  // namespace sim
