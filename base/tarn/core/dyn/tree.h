// Building a whole tree of values at once, in one block of memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "tarn/core/dyn/dyn.h"

namespace tarn {

// Builds one tree of values for a reader that makes many small values at once (a decoded
// document). The tree's texts, lists, maps, their elements and entries are placed in one block,
// grown in a few large steps, and no part has a count of its own: the block is freed when the
// last value of the tree goes, be it the root or any part of it copied out (a copy of a part
// keeps the whole tree).
//
// The values a DynTree makes are parts of its tree. Until Finish, they stay inside the tree
// (moved into its lists and maps, or given as the root); a second handle to one, for a second
// place inside the tree, comes from Share. They are never copied: a plain copy would hold the
// block from inside the tree and it would never be freed.
class DynTree {
 public:
  // size_hint: the length of the text being read, to size the first step of the block.
  explicit DynTree(size_t size_hint = 0) : hint_(size_hint) {}
  ~DynTree();
  DynTree(const DynTree&) = delete;
  DynTree& operator=(const DynTree&) = delete;

  Dyn Text(std::string_view s);
  // A list of the n values at items, moved from there.
  Dyn List(Dyn* items, size_t n, Type elem = Type::Any);
  // A map of the n entries at entries, moved from there. The keys are distinct.
  Dyn Map(DynMap::Entry* entries, size_t n, Type key = Type::String, Type elem = Type::Any);
  // Another handle to a value of the tree, for a second place inside it (a repeated key).
  Dyn Share(const Dyn& d) const {
    if (d.ref_ == Dyn::kNoRef || d.p_.r.owner != block_) return d;
    Dyn c = Part(d.type_, d.p_.r.obj);
    c.elem_ = d.elem_;
    c.key_ = d.key_;
    c.type_name_ = d.type_name_;
    return c;
  }
  // The root of the finished tree, holding its block. The builder starts a new tree afterwards.
  Dyn Finish(Dyn root);

 private:
  dyn_detail::Arena* GetArena();
  // A value of the tree: no count of its own.
  Dyn Part(Type t, const void* obj) const {
    Dyn d;
    d.type_ = t;
    d.ref_ = Dyn::kBorrowed;
    d.p_.r = Dyn::Ref{obj, block_};
    return d;
  }
  // A value moving into the tree: a handle of this tree's own becomes a part; tells whether it
  // holds anything from outside, which the tree must then release when freed.
  bool Adopt(Dyn& d);

  dyn_detail::Arena* arena_ = nullptr;
  dyn_detail::Block* block_ = nullptr;  // the same, as the values see it
  size_t hint_;
};

}  // namespace tarn
