/*
 * Reads, merges and changes trees of nested tables and lists through dotted keys. A write splits
 * its key against the top-level names, then goes down by mutual recursion: a table or list step
 * asks Descend for the new child, and Descend picks the child's kind from the next segment.
 * Children are put back on the way up, so an error leaves the parents as they were. Lookup walks
 * the existing nodes in a loop and has to resolve dotted top-level names as the split does, or a
 * key could be written in one place and read from another.
 */
#include "tarn/config/tree.h"

#include <charconv>

#include "tarn/errors/fixed.h"

namespace tarn::config {
namespace {

Error SetInTable(DynMap& table, const std::vector<std::string>& segs, size_t i, const Dyn& value);
Error SetInList(DynList& list, const std::vector<std::string>& segs, size_t i, const Dyn& value);

// Builds the child that segs[i] walks into from what the parent holds now (existing, possibly
// nothing) and stores the rest of the key inside it.
Error Descend(const Dyn* existing, const std::vector<std::string>& segs, size_t i, const Dyn& value,
              Dyn* out) {
  // The segment alone decides the kind: an index asks for a list, other text for a table. An
  // existing node is carried over if it is of that kind; otherwise a new one takes its place.
  if (auto k = ParseIndex(segs[i])) {
    DynList list;
    if (existing && IsList(*existing)) {
      list = existing->AsList();
      // Grows the list to reach the index, with empty values in the gap: two elements and index 3
      // give size 4. A negative index has to skip this, since the cast would make it huge;
      // SetInList then rejects it.
      if (*k >= 0 && static_cast<uint64_t>(list.size()) <= static_cast<uint64_t>(*k)) {
        list.resize(static_cast<size_t>(*k) + 1);
      }
    } else {
      // A new list starts with one empty element, so 0 is the only index SetInList accepts in it.
      list.emplace_back();
    }
    if (Error err = SetInList(list, segs, i, value)) return err;
    *out = Dyn::List(std::move(list));
    return nullptr;
  }
  DynMap table;
  if (existing && IsTable(*existing)) table = existing->AsMap();
  if (Error err = SetInTable(table, segs, i, value)) return err;
  *out = MakeTable(std::move(table));
  return nullptr;
}

Error SetInTable(DynMap& table, const std::vector<std::string>& segs, size_t i, const Dyn& value) {
  if (i + 1 == segs.size()) {
    table.Set(Dyn::Text(segs[i]), value);
    return nullptr;
  }
  Dyn child;
  // The child is built apart from the table, so the pointer from Find is no longer needed when Set
  // changes the table.
  if (Error err = Descend(table.Find(segs[i]), segs, i + 1, value, &child)) return err;
  table.Set(Dyn::Text(segs[i]), std::move(child));
  return nullptr;
}

Error SetInList(DynList& list, const std::vector<std::string>& segs, size_t i, const Dyn& value) {
  auto idx = ParseIndex(segs[i]);
  if (!idx) {
    return NewTextError("strconv.Atoi: parsing \"" + segs[i] + "\": invalid syntax");
  }
  if (*idx < 0 || static_cast<uint64_t>(*idx) >= list.size()) return ErrIndexOverflow;
  auto at = static_cast<size_t>(*idx);
  if (i + 1 == segs.size()) {
    list[at] = value;
    return nullptr;
  }
  Dyn child;
  if (Error err = Descend(&list[at], segs, i + 1, value, &child)) return err;
  list[at] = std::move(child);
  return nullptr;
}

}  // namespace

// Never destroyed: threads still running at exit may use them.
TARN_NEVER_DESTROYED(Error, ErrIndexOverflow, NewTextError("index overflow"));

bool IsTable(const Dyn& d) {
  if (d.type() != Type::Map) return false;
  // A map declared with text keys passes without a scan. One declared otherwise passes if each key
  // it holds is a text, so an empty one passes too.
  if (d.key() == Type::String) return true;
  for (const auto& [k, v] : d.AsMap()) {
    if (k.type() != Type::String) return false;
  }
  return true;
}

bool IsList(const Dyn& d) { return d.type() == Type::List || d.type() == Type::Array; }

Dyn MakeTable(DynMap m) { return Dyn::Map(std::move(m), Type::String, Type::Any); }

std::optional<int64_t> ParseIndex(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  // from_chars takes a leading "-" but not "+".
  std::string_view text = s[0] == '+' ? digits : s;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone don't guarantee a value: a number beyond int64_t sets ec and gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string> SplitKey(const DynMap& top, std::string_view pattern) {
  std::vector<std::string> segs;
  for (size_t start = 0;;) {
    size_t dot = pattern.find('.', start);
    segs.emplace_back(pattern.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string joined = segs.empty() ? std::string() : segs[0];
  // With a top-level etc.local, the key etc.local.port matches at n = 2 and becomes the segments
  // etc.local and port. Joins grow from the left, so the shortest dotted name wins, even over a
  // plain etc.
  for (size_t n = 2; n <= segs.size(); ++n) {
    joined += '.';
    joined += segs[n - 1];
    if (top.Find(joined) != nullptr) {
      segs.erase(segs.begin(), segs.begin() + static_cast<std::ptrdiff_t>(n));
      segs.insert(segs.begin(), joined);
      break;
    }
  }
  return segs;
}

const Dyn* LookupKey(const DynMap& top, std::string_view pattern) {
  if (top.empty()) return nullptr;
  // Works on views of the pattern: lookups are frequent and allocate nothing.
  constexpr size_t npos = std::string_view::npos;
  size_t end = pattern.find('.');  // end of the top-level key
  // Tries longer and longer prefixes, ending with the whole pattern when next is npos. If none
  // matches, end stays at the first dot and the plain first segment is looked up.
  for (size_t dot = end; dot != npos;) {
    size_t next = pattern.find('.', dot + 1);
    if (top.Find(pattern.substr(0, next)) != nullptr) {
      end = next;
      break;
    }
    dot = next;
  }
  const Dyn* node = top.Find(pattern.substr(0, end));
  while (node != nullptr && end != npos) {
    size_t start = end + 1;
    end = pattern.find('.', start);
    std::string_view seg = pattern.substr(start, end == npos ? npos : end - start);
    if (IsTable(*node)) {
      node = node->AsMap().Find(seg);
    } else if (IsList(*node)) {
      auto idx = ParseIndex(seg);
      const DynList& list = node->AsList();
      if (!idx || *idx < 0 || static_cast<uint64_t>(*idx) >= list.size()) return nullptr;
      node = &list[static_cast<size_t>(*idx)];
    } else {
      return nullptr;
    }
  }
  return node;
}

DynMap MergeTables(const DynMap& old, const DynMap& add) {
  DynMap out = old;
  for (const auto& [key, value] : add) {
    const Dyn* existing = out.Find(key);
    // Two tables merge; in any other pairing the new value wins, even an empty one.
    if (existing && IsTable(*existing) && IsTable(value)) {
      out.Set(key, MakeTable(MergeTables(existing->AsMap(), value.AsMap())));
    } else {
      out.Set(key, value);
    }
  }
  return out;
}

Error SetKey(DynMap& top, std::string_view pattern, const Dyn& value) {
  std::vector<std::string> segs = SplitKey(top, pattern);
  DynMap copy = top;
  // Works on a copy and moves it into top only on success, so a failure halfway down never shows.
  if (Error err = SetInTable(copy, segs, 0, value)) return err;
  top = std::move(copy);
  return nullptr;
}

}  // namespace tarn::config
