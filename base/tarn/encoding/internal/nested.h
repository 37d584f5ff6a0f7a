// Test support for the codecs' nesting bounds: a value held by a given number of lists or maps.
#pragma once

#include <string>
#include <utility>

#include "tarn/core/dyn/dyn.h"

namespace tarn::encoding::internal {

// How the levels are made: lists; maps of one key "k"; both in turn (a map innermost); maps
// whose one key is 300 characters long; maps holding the deeper value as their key.
enum class Nest { kLists, kMaps, kBoth, kLongKeys, kInKeys };

inline const char* NestName(Nest n) {
  switch (n) {
    case Nest::kLists:
      return "lists";
    case Nest::kMaps:
      return "maps";
    case Nest::kBoth:
      return "lists and maps";
    case Nest::kLongKeys:
      return "maps with long keys";
    case Nest::kInKeys:
      return "maps in keys";
  }
  return "";
}

// The text "x" held by `depth` levels.
inline Dyn Nested(int depth, Nest shape) {
  Dyn v("x");
  for (int i = 0; i < depth; ++i) {
    if (shape == Nest::kLists || (shape == Nest::kBoth && i % 2 == 1)) {
      DynList l;
      l.push_back(std::move(v));
      v = Dyn::List(std::move(l));
    } else if (shape == Nest::kInKeys) {
      DynMap m;
      m.Append(std::move(v), Dyn("v"));
      v = Dyn::Map(std::move(m), Type::Any);
    } else {
      DynMap m;
      m.Append(Dyn::Text(shape == Nest::kLongKeys ? std::string(300, 'k') : "k"), std::move(v));
      v = Dyn::Map(std::move(m));
    }
  }
  return v;
}

}  // namespace tarn::encoding::internal
