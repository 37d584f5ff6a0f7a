// The settings tree: a table from file name to that file's decoded content, walked by dotted
// keys. Trees are immutable once published; every change builds a new tree that shares the
// untouched branches with the old one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace tarn::config {

// Returned by SetKey for a list index at or past the end of a list (or below zero).
extern const Error& ErrIndexOverflow;

// A map whose keys are texts: the only node a key segment walks into.
bool IsTable(const Dyn& d);
// A list or a fixed array: the only node an index segment walks into.
bool IsList(const Dyn& d);

// A table node as the decoders make them.
Dyn MakeTable(DynMap m);

// A decimal integer with an optional sign, or nothing.
std::optional<int64_t> ParseIndex(std::string_view segment);

// The key split at every "." and revised against the top level: the shortest run of leading
// segments that names a top-level key with dots ("etc.local") becomes one segment.
std::vector<std::string> SplitKey(const DynMap& top, std::string_view pattern);

// The node a key names, or nullptr. The pointer lives as long as top.
const Dyn* LookupKey(const DynMap& top, std::string_view pattern);

// add merged over old: tables merge key by key at every depth, anything else in add replaces
// what old holds (lists whole); keys only old has stay.
DynMap MergeTables(const DynMap& old, const DynMap& add);

// Stores value under the key in top, making tables and lists on the way. On an error top is
// left unchanged.
Error SetKey(DynMap& top, std::string_view pattern, const Dyn& value);

}  // namespace tarn::config
