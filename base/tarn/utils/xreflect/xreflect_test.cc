/*
 * Checks that following pointers ends at the target's kind, or at Invalid when a null is met on
 * the way, and that the result refers to the value reached instead of copying it.
 */
#include "tarn/utils/xreflect/xreflect.h"

#include <gtest/gtest.h>

namespace tarn::xreflect {
namespace {

struct Node {
  int32_t A = 0;
};
TARN_RECORD(Node, TARN_FIELD(A))

TEST(XreflectTest, KindAfterPointers) {
  Node n{4};
  Node* p = &n;
  struct Case {
    const char* name;
    Dyn in;
    tarn::Kind kind;
  };
  const Case cases[] = {
      {"nothing", Dyn(), tarn::Kind::Invalid},
      {"record", Dyn(n), tarn::Kind::Struct},
      {"pointer to pointer to record", Dyn::Pointer(Dyn(p), Type::Pointer), tarn::Kind::Struct},
      {"null pointer", Dyn::NullPointer(Type::Int32), tarn::Kind::Invalid},
      {"pointer to null pointer", Dyn::Pointer(Dyn::NullPointer(Type::Record), Type::Pointer),
       tarn::Kind::Invalid},
      {"duration", Dyn(std::chrono::seconds(1)), tarn::Kind::Int64},
      {"time point", Dyn(TimePoint{}), tarn::Kind::Struct},
      {"bytes", Dyn(Bytes{1}), tarn::Kind::Slice},
      {"named text", Dyn("x").Named("Name"), tarn::Kind::String},
      {"address", Dyn::Uintptr(1), tarn::Kind::Uintptr},
      {"raw address", Dyn::Other(Type::UnsafePointer, 1), tarn::Kind::UnsafePointer},
      {"interface holder", Dyn::Other(Type::Interface, 1), tarn::Kind::Interface},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.in).kind, c.kind) << c.name;
}

TEST(XreflectTest, ReachedValueIsTheTarget) {
  Node n{4};
  // Two levels: pp points at a Dyn that itself holds a pointer to n, so the record is reached only
  // if both are followed.
  Dyn pp = Dyn::Pointer(Dyn(&n), Type::Pointer);
  // The Reached temporary dies with this statement; r stays usable because the value member is a
  // reference to the target, not a Dyn stored in it.
  const Dyn& r = Value(pp).value;
  ASSERT_EQ(r.type(), Type::Record);
  EXPECT_EQ(static_cast<const Node*>(r.AsRecord().object.get())->A, 4);
  Dyn seven(int64_t{7});
  EXPECT_EQ(&Value(seven).value, &seven);  // no pointer: the value itself, not a copy
}

}  // namespace
}  // namespace tarn::xreflect
