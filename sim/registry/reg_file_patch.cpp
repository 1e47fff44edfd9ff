// registry.reg edited in place: a file patched so that it loads to a changed registry while its
// comments, order and spelling stay as written.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/registry/reg_file_lines.h"
#include "sim/registry/registry.h"
#include "win/registry.h"

namespace sim::regfile {

namespace {

// What a file gives when loaded on a registry without keys: each key (by its path without case)
// with its values.
struct ModelKey {
  // Spelled as the key was first made, below parents in the case they already had. SameKeys
  // compares this spelling, so a later line in another case must not change it.
  std::string path;
  std::vector<std::pair<std::string, RegValue>> values;  // in order, names kept as written
};
struct Model {
  // RemoveSubtree depends on the sorting: paths with the same beginning stand next to each other.
  // Roots get no entry.
  std::map<std::string, ModelKey> keys;  // lower-case canonical path -> key
  // Create appends a parent before its children, so Diff lists new keys top down and a child can
  // be placed after its parent.
  std::vector<std::string> order;        // the keys as they first appeared
};

// Joins the lower-case parts with backslashes, so that two spellings of a path meet in one map
// key: the parts A and Bc give a\bc. `parts` is left as SplitRegistryPath gave it, because Create
// needs the case. False when the path cannot be split.
bool Canonical(std::string_view path, std::vector<std::string>& parts, std::string& canon) {
  if (!SplitRegistryPath(path, parts)) return false;
  canon.clear();
  for (const auto& part : parts) {
    if (!canon.empty()) canon += '\\';
    canon += Lower(part);
  }
  return true;
}

// Both paths must be in canonical lower case. The character after the common beginning decides:
// a\b holds a\b and a\b\c, but not a\bc.
bool InSubtree(std::string_view key, std::string_view root) {
  return key.size() >= root.size() && key.substr(0, root.size()) == root &&
         (key.size() == root.size() || key[root.size()] == '\\');
}

// a\b\c gives a\b; a root has no backslash and gives an empty string.
std::string ParentOf(const std::string& canon) {
  const std::size_t cut = canon.rfind('\\');
  return cut == std::string::npos ? std::string() : canon.substr(0, cut);
}

// The empty string counts as a root too, so a climb through ParentOf ends here.
bool IsRoot(const std::string& canon) {
  return canon.find('\\') == std::string::npos;
}

// Makes what is missing along the path and returns the last key. `parts` must hold a root and at
// least one name below it; with the root alone the loop does not run and `key` stays null.
ModelKey& Create(Model& model, const std::vector<std::string>& parts) {
  std::string canon = Lower(parts[0]);
  std::string path = parts[0];
  ModelKey* key = nullptr;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    canon += '\\';
    canon += Lower(parts[i]);
    path += '\\';
    path += parts[i];
    // A key already there is left as it is, and its stored spelling carries on downwards: with
    // A\Foo present, making A\FOO\Bar stores A\Foo\Bar.
    auto [it, inserted] = model.keys.try_emplace(canon, ModelKey{path, {}});
    if (inserted) model.order.push_back(canon);
    key = &it->second;
    path = key->path;  // a key keeps the case it was made with
  }
  return *key;
}

// Starts at the first path not below `canon` in sort order and goes on while paths begin with it.
// Given a root, it clears everything under that root.
void RemoveSubtree(Model& model, const std::string& canon) {
  for (auto it = model.keys.lower_bound(canon);
       it != model.keys.end() && it->first.compare(0, canon.size(), canon) == 0;) {
    // A neighbour such as a\b-c sorts between a\b and a\b\c, so the walk steps over it instead of
    // stopping. Erasing returns the next iterator, which keeps the walk valid.
    it = InSubtree(it->first, canon) ? model.keys.erase(it) : std::next(it);
  }
}

// A value already there keeps its place and its first spelling and takes only the new data.
// SameKeys compares order and spelling, so replacing must not move the entry.
void SetValue(ModelKey& key, const std::string& name, const RegValue& value) {
  for (auto& [have, data] : key.values) {
    if (IEquals(have, name)) {
      data = value;
      return;
    }
  }
  key.values.emplace_back(name, value);
}

void DeleteValue(ModelKey& key, const std::string& name) {
  auto& values = key.values;
  values.erase(std::remove_if(values.begin(), values.end(),
                              [&](const auto& v) { return IEquals(v.first, name); }),
               values.end());
}

// Replays the operations in file order, so a later line overrides an earlier one. On false the
// model may hold part of the changes and is of no further use.
bool Apply(Model& model, std::string_view text) {
  std::vector<Op> ops;
  std::string error;
  if (!Parse(text, "registry.reg", ops, error)) return false;
  for (const Op& op : ops) {
    std::vector<std::string> parts;
    std::string canon;
    if (!Canonical(op.path, parts, canon)) return false;
    // A root takes no values and is not created, so such lines change nothing; deleting a root
    // still clears what is below it.
    const bool root = parts.size() < 2;
    switch (op.kind) {
      case Op::Kind::Key:
        if (!root) Create(model, parts);
        break;
      case Op::Kind::DeleteKey:
        RemoveSubtree(model, canon);
        break;
      case Op::Kind::SetValue:
        if (!root) SetValue(Create(model, parts), op.name, op.value);
        break;
      case Op::Kind::DeleteValue:
        // Looked up, not created: deleting a value from a key that is not there must not bring the
        // key into being.
        if (auto it = model.keys.find(canon); it != model.keys.end())
          DeleteValue(it->second, op.name);
        break;
    }
  }
  return true;
}

// The pointer leads into key.values and holds until that vector changes.
const RegValue* FindValue(const ModelKey& key, const std::string& name) {
  for (const auto& [have, data] : key.values) {
    if (IEquals(have, name)) return &data;
  }
  return nullptr;
}

bool SameKeys(const Model& a, const Model& b) {
  // With equal counts, finding each key of `a` in `b` is enough; `b` cannot hold an extra one.
  if (a.keys.size() != b.keys.size()) return false;
  for (const auto& [canon, key] : a.keys) {
    auto it = b.keys.find(canon);
    // Names keep the case they were made with and values their order, as an export shows them.
    if (it == b.keys.end() || it->second.path != key.path || it->second.values != key.values)
      return false;
  }
  return true;
}

// What turns the registry `before` into `after`.
struct Delta {
  // The highest keys that went, each with its subtree: path without case, path as it was.
  std::vector<std::pair<std::string, std::string>> removed;
  std::vector<std::string> added;  // new keys, in the order of `after`
  // A key present on both sides whose values differ. `key` is its lower-case path; the spelling is
  // taken from the `after` model when lines are written.
  struct Change {
    std::string key;
    std::vector<std::pair<std::string, RegValue>> set;
    std::vector<std::string> deleted;
  };
  std::vector<Change> changed;
  bool Empty() const { return removed.empty() && added.empty() && changed.empty(); }
};

Delta Diff(const Model& before, const Model& after) {
  Delta delta;
  for (const std::string& canon : before.order) {
    if (after.keys.count(canon) != 0) continue;
    const std::string parent = ParentOf(canon);
    // Only the top of a lost subtree is recorded. If a\b and a\b\c both went, a\b\c is skipped
    // because its parent is missing from `after` as well.
    if (IsRoot(parent) || after.keys.count(parent) != 0)
      delta.removed.emplace_back(canon, before.keys.at(canon).path);
  }
  for (const std::string& canon : after.order) {
    const ModelKey& now = after.keys.at(canon);
    auto was = before.keys.find(canon);
    if (was == before.keys.end()) {
      delta.added.push_back(canon);
      continue;
    }
    Delta::Change change{canon, {}, {}};
    for (const auto& [name, value] : now.values) {
      const RegValue* old = FindValue(was->second, name);
      // Names are matched without case, so a name that differs in case alone, or stands at another
      // position, is not a change.
      if (old == nullptr || !(*old == value)) change.set.emplace_back(name, value);
    }
    for (const auto& [name, value] : was->second.values) {
      if (FindValue(now, name) == nullptr) change.deleted.push_back(name);
    }
    if (!change.set.empty() || !change.deleted.empty()) delta.changed.push_back(std::move(change));
  }
  return delta;
}

// Builds the goal that the patched text is measured against. Removals come first, as in the edits,
// so that they cannot take away something set later in the same delta.
void ApplyDelta(Model& model, const Delta& delta, const Model& after) {
  for (const auto& [canon, path] : delta.removed) RemoveSubtree(model, canon);
  auto create = [&](const std::string& canon) -> ModelKey& {
    std::vector<std::string> parts;
    std::string ignored;
    // The result can be ignored: this path comes from a model, so it has been split and joined
    // before.
    Canonical(after.keys.at(canon).path, parts, ignored);
    return Create(model, parts);
  };
  for (const auto& canon : delta.added) {
    ModelKey& key = create(canon);
    for (const auto& [name, value] : after.keys.at(canon).values) SetValue(key, name, value);
  }
  for (const auto& change : delta.changed) {
    ModelKey& key = create(change.key);
    for (const auto& [name, value] : change.set) SetValue(key, name, value);
    for (const auto& name : change.deleted) DeleteValue(key, name);
  }
}

// The lines of a value, without their line ends.
std::vector<std::string> ValueLines(const std::string& name, const RegValue& value) {
  std::vector<std::string> lines;
  const std::string text = ValueLine(name, value, "\n");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The default value has an empty name and is written @=-, any other "name"=-.
std::string DeletionLine(const std::string& name) {
  return (name.empty() ? std::string("@") : Quote(name)) + "=-";
}

// A decoded file as lines, edited in place: lines removed or rewritten, new lines after a line.
class Editor {
 public:
  // Other covers comments, blank lines and the header, and also the continued lines of a value,
  // which are reached through `last` of its first line.
  enum class Kind { Other, Key, DeleteKey, Value };
  struct Line {
    std::string text;  // without '\n'; a CR of a CR LF line end stays
    Kind kind = Kind::Other;
    std::string key;       // Key, DeleteKey: its path; Value: its key's (empty after a deletion)
    std::string name;      // Value: its name
    std::size_t last = 0;  // Value: the index of its last line (continued hex data)
    bool removed = false;
    // Written even when the line itself is removed, so a removed line can still mark where its
    // replacement goes.
    std::vector<std::string> after;  // new lines, without line ends
  };

  // False when a line cannot be read as the format reads it.
  bool Read(std::string_view text) {
    // One CR LF anywhere is enough for new lines to get CR LF; the lines read keep their own ends.
    crlf_ = text.find("\r\n") != std::string_view::npos;
    if (text.empty()) {
      lines_.push_back(Line{std::string(kHeader), Kind::Other, "", "", 0, false, {}});
      lines_.push_back(Line{});
      return true;
    }
    // Text() puts '\n' after every line, so the final one is dropped here; otherwise each pass
    // would add a blank line at the end. A last line without an end gains one.
    if (text.back() == '\n') text.remove_suffix(1);
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      Line line;
      line.text = std::string(text.substr(start, end - start));
      lines_.push_back(std::move(line));
      start = end + 1;
    }
    // The key that value lines now belong to; empty before the first key line and after a deletion
    // line.
    std::string block;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      Line& line = lines_[i];
      const std::string_view t = Trim(line.text);
      if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        const bool deletion = t[1] == '-';
        std::vector<std::string> parts;
        // Cuts off the brackets and, for a deletion, the minus: [-A\B] has 6 characters, and 3 of
        // them from index 2 are A\B.
        if (!Canonical(t.substr(deletion ? 2 : 1, t.size() - (deletion ? 3 : 2)), parts, line.key))
          return false;
        line.kind = deletion ? Kind::DeleteKey : Kind::Key;
        block = deletion ? std::string() : line.key;
        continue;
      }
      if (t.empty() || (t.front() != '"' && t.front() != '@')) continue;
      line.kind = Kind::Value;
      line.key = block;
      if (t.front() == '"') {
        std::size_t pos = 0;
        std::string problem;
        if (!ParseQuoted(t, pos, line.name, problem)) return false;
      }
      line.last = i;
      while (!Trim(lines_[line.last].text).empty() && Trim(lines_[line.last].text).back() == '\\' &&
             line.last + 1 < lines_.size()) {
        ++line.last;
      }
      // Skips the continued lines, so they stay Other and are not read as values of their own.
      i = line.last;
    }
    return true;
  }

  std::size_t Size() const { return lines_.size(); }
  Line& At(std::size_t i) { return lines_[i]; }

  // The last line of the block a key line starts (the key line when it has no values).
  std::size_t BlockEnd(std::size_t keyLine) const {
    std::size_t end = keyLine;
    for (std::size_t i = keyLine + 1; i < lines_.size(); ++i) {
      if (lines_[i].kind == Kind::Key || lines_[i].kind == Kind::DeleteKey) break;
      if (lines_[i].kind == Kind::Value) end = i = lines_[i].last;
    }
    return end;
  }

  // Whether a "[-KEY]" line after `index` deletes `key`.
  bool DeletedAfter(const std::string& key, std::size_t index) const {
    for (std::size_t i = index + 1; i < lines_.size(); ++i) {
      if (lines_[i].kind == Kind::DeleteKey && InSubtree(key, lines_[i].key)) return true;
    }
    return false;
  }

  // Removes a key's block: its key line, values and what lies between them, and the blank lines
  // right after it.
  void RemoveBlock(std::size_t keyLine) {
    const std::size_t end = BlockEnd(keyLine);
    for (std::size_t i = keyLine; i <= end; ++i) lines_[i].removed = true;
    // Stops at the first line with text, so a comment leading to the next key survives.
    for (std::size_t i = end + 1; i < lines_.size() && Trim(lines_[i].text).empty(); ++i)
      lines_[i].removed = true;
  }

  // Several insertions after one line come out in the order of the calls.
  void Insert(std::size_t afterLine, const std::vector<std::string>& lines) {
    auto& to = lines_[afterLine].after;
    to.insert(to.end(), lines.begin(), lines.end());
  }
  void Append(const std::vector<std::string>& lines) {
    tail_.insert(tail_.end(), lines.begin(), lines.end());
  }

  std::string Text() const {
    const std::string cr = crlf_ ? "\r" : "";
    std::string out;
    for (const Line& line : lines_) {
      // A kept line brings its own CR in `text`, while the new lines below get theirs added.
      if (!line.removed) out += line.text + "\n";
      for (const auto& added : line.after) out += added + cr + "\n";
    }
    for (const auto& added : tail_) out += added + cr + "\n";
    return out;
  }

  bool Crlf() const { return crlf_; }

 private:
  // Grows only in Read. Edits mark lines or fill `after` and `tail_`, so indexes and references
  // taken by EditInPlace stay valid.
  std::vector<Line> lines_;
  std::vector<std::string> tail_;
  bool crlf_ = false;
};

std::vector<std::string> BlockLines(const std::string& path,
                                    const std::vector<std::pair<std::string, RegValue>>& values,
                                    const std::vector<std::string>& deleted = {}) {
  std::vector<std::string> lines = {"", "[" + path + "]"};
  for (const auto& [name, value] : values) {
    for (auto& line : ValueLines(name, value)) lines.push_back(std::move(line));
  }
  for (const auto& name : deleted) lines.push_back(DeletionLine(name));
  return lines;
}

// Every edit where it belongs; false when one cannot be placed.
bool EditInPlace(Editor& file, const Delta& delta, const Model& after,
                 const std::function<bool(const std::string&)>& builtIn) {
  using Kind = Editor::Kind;
  // Gives key lines at or below `root` in file order. Removed lines are left out, so each step
  // sees what earlier ones did.
  auto keyLines = [&](const std::string& root) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < file.Size(); ++i) {
      if (file.At(i).kind == Kind::Key && !file.At(i).removed && InSubtree(file.At(i).key, root))
        found.push_back(i);
    }
    return found;
  };

  for (const auto& [gone, gonePath] : delta.removed) {
    const std::vector<std::size_t> blocks = keyLines(gone);
    for (std::size_t k : blocks) file.RemoveBlock(k);
    // A key that only a removed block made stays with an empty block of its own.
    const std::string parent = ParentOf(gone);
    // If the file has only [A\B\C] and C goes, nothing names A\B any more although it is still in
    // `after`. Its line then takes the place of the first removed block, unless builtIn accepts
    // the path.
    if (!blocks.empty() && !IsRoot(parent) && after.keys.count(parent) != 0 &&
        keyLines(parent).empty() && !builtIn(after.keys.at(parent).path)) {
      file.Insert(blocks.front(), {"[" + after.keys.at(parent).path + "]", ""});
    }
    // For a path that builtIn accepts, taking out its lines is not enough, and the deletion is
    // written as well.
    if (builtIn(gonePath)) file.Append({"", "[-" + gonePath + "]"});
  }

  std::map<std::string, std::size_t> placed;  // new keys: the line they follow
  // Climbs from the nearest parent until one has something in the file, and returns the last line
  // of its subtree. No value means that the block goes to the end of the file.
  auto placeNew = [&](const std::string& canon) -> std::optional<std::size_t> {
    for (std::string parent = ParentOf(canon); !IsRoot(parent); parent = ParentOf(parent)) {
      std::optional<std::size_t> at;
      for (std::size_t k : keyLines(parent)) at = std::max(at.value_or(0), file.BlockEnd(k));
      for (const auto& [key, line] : placed) {
        if (InSubtree(key, parent)) at = std::max(at.value_or(0), line);
      }
      if (at) {
        if (file.DeletedAfter(canon, *at)) return std::nullopt;
        return at;
      }
    }
    return std::nullopt;
  };
  auto addBlock = [&](const std::string& canon, const std::vector<std::string>& lines) {
    if (auto at = placeNew(canon)) {
      file.Insert(*at, lines);
      placed[canon] = *at;
    } else {
      file.Append(lines);
    }
  };

  for (const auto& change : delta.changed) {
    std::optional<std::size_t> block;
    for (std::size_t k : keyLines(change.key)) {
      // The last block wins on loading, so it is the one to edit. keyLines also returns subkeys,
      // hence the exact comparison; a block that a later line deletes is of no use.
      if (file.At(k).key == change.key && !file.DeletedAfter(change.key, k)) block = k;
    }
    // Happens, for instance, when the key exists only through a block of one of its subkeys. The
    // new block holds just the changes.
    if (!block) {
      addBlock(change.key, BlockLines(after.keys.at(change.key).path, change.set, change.deleted));
      continue;
    }
    const std::size_t end = file.BlockEnd(*block);
    auto valueLinesOf = [&](const std::string& name) {
      std::vector<std::size_t> found;
      for (std::size_t i = *block + 1; i <= end; ++i) {
        const auto& line = file.At(i);
        if (line.kind == Kind::Value && !line.removed && IEquals(line.name, name))
          found.push_back(i);
      }
      return found;
    };
    std::vector<std::string> appended;
    for (const auto& [name, value] : change.set) {
      std::vector<std::string> lines = ValueLines(name, value);
      const auto found = valueLinesOf(name);
      if (found.empty()) {
        appended.insert(appended.end(), lines.begin(), lines.end());
        continue;
      }
      // With repeated lines for a name the last one counts on loading, so that one is rewritten.
      auto& line = file.At(found.back());
      for (std::size_t i = found.back() + 1; i <= line.last; ++i) file.At(i).removed = true;
      line.text = lines.front() + (file.Crlf() ? "\r" : "");
      file.Insert(line.last, std::vector<std::string>(lines.begin() + 1, lines.end()));
    }
    for (const auto& name : change.deleted) {
      const auto found = valueLinesOf(name);
      for (std::size_t i : found) {
        // All repeats go, with their continued lines; an earlier one left standing would take
        // effect again.
        for (std::size_t k = i; k <= file.At(i).last; ++k) file.At(k).removed = true;
      }
      // Set elsewhere in the file too, or not in this block: the deletion is written out.
      bool elsewhere = found.empty();
      for (std::size_t i = 0; i < file.Size() && !elsewhere; ++i) {
        const auto& line = file.At(i);
        elsewhere = line.kind == Kind::Value && !line.removed && line.key == change.key &&
                    IEquals(line.name, name);
      }
      if (elsewhere) appended.push_back(DeletionLine(name));
    }
    // Goes after the block's last value, so that on loading it comes later than anything in this
    // block.
    if (!appended.empty()) file.Insert(end, appended);
  }

  for (const std::string& canon : delta.added) {
    const ModelKey& key = after.keys.at(canon);
    addBlock(canon, BlockLines(key.path, key.values));
  }
  return true;
}

// Every edit at the end of the file, as the format allows: always right, and what is left when
// an edit in place does not give the registry it should.
void EditAtEnd(Editor& file, const Delta& delta, const Model& after) {
  // Deletions first, so that the blocks after them are not wiped again.
  for (const auto& [canon, path] : delta.removed) file.Append({"", "[-" + path + "]"});
  for (const auto& change : delta.changed) {
    file.Append(BlockLines(after.keys.at(change.key).path, change.set, change.deleted));
  }
  for (const auto& canon : delta.added) {
    const ModelKey& key = after.keys.at(canon);
    file.Append(BlockLines(key.path, key.values));
  }
}

}  // namespace

// Works out what changed from `before` to `after` and applies just that to `text`, so anything in
// which `text` differs from `before` is kept. Edits in place are tried first, then edits at the
// end, and each result is loaded again and compared with the expected model before it is returned.
// If neither matches, or an input cannot be parsed, the result is `after` as a whole, without the
// comments of `text`.
std::string Patch(std::string_view text, std::string_view before, std::string_view after,
                  const std::function<bool(const std::string& path)>& builtIn) {
  Model was, now, original;
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  // Takes `after` to have bare '\n' ends and adds a CR to each when `text` uses CR LF.
  auto whole = [&] {
    std::string out;
    for (char c : after) {
      if (c == '\n' && crlf) out += '\r';
      out += c;
    }
    return out;
  };
  if (!Apply(was, before) || !Apply(now, after) || (!text.empty() && !Apply(original, text)))
    return whole();
  const Delta delta = Diff(was, now);
  // Without a change the text goes back byte for byte, even if its last line has no end.
  if (delta.Empty()) return std::string(text);
  // An empty `text` was not parsed, so the goal then starts from a model without keys.
  Model expected = original;
  ApplyDelta(expected, delta, now);
  auto gives = [&](const std::string& patched) {
    Model model;
    return Apply(model, patched) && SameKeys(model, expected);
  };
  {
    Editor file;
    if (file.Read(text) && EditInPlace(file, delta, now, builtIn)) {
      std::string patched = file.Text();
      if (gives(patched)) return patched;
    }
  }
  // A fresh Editor, because the first attempt may have marked lines and inserted others.
  Editor file;
  if (file.Read(text)) {
    EditAtEnd(file, delta, now);
    std::string patched = file.Text();
    if (gives(patched)) return patched;
  }
  return whole();
}

}  // namespace sim::regfile
