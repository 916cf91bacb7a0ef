// The virtual operations sit in their fixed slot order (the two destructor slots first).
// Read through the ABI's pointer-to-member representation of a virtual function.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/imgmath/QFXVector.h"
#include "engine/tests/vtable_slot.h"

namespace READER_UNITY_ID {

namespace {

using slottest::Slot;

using M = QFXMatrix<short>;
using V = QFXVector<short>;
using C = QFXCube<short>;
using Q = QFXQuad<short>;
using T = short;

// Slots count from 0, so the 35 operations fill 2 to 36. Under this ABI slots follow the order of
// declaration, and compiled callers use the number, not the name. A virtual function inserted or
// moved in the class therefore shifts the slots behind it and breaks callers built against the old
// order.
TEST(SlotOrder, Matrix) {
  // The casts pick one overload by its exact signature. Where a name appears without a cast it has
  // a single form, and adding an overload would stop that line from compiling.
  EXPECT_EQ(Slot(static_cast<void (M::*)(unsigned, unsigned, T*)>(&M::Init)), 2);
  EXPECT_EQ(Slot(static_cast<void (M::*)(unsigned, unsigned, T*, T*)>(&M::Init)), 3);
  EXPECT_EQ(Slot(&M::InitComplex), 4);
  EXPECT_EQ(Slot(&M::Flood), 5);
  EXPECT_EQ(Slot(&M::SetZero), 6);
  EXPECT_EQ(Slot(&M::CopyTo), 7);
  EXPECT_EQ(Slot(&M::CopyFrom), 8);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(M*)>(&M::AddTo)), 9);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(T)>(&M::AddTo)), 10);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(M*)>(&M::Subtract)), 11);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(T)>(&M::Subtract)), 12);
  EXPECT_EQ(Slot(&M::ANDwith), 13);
  EXPECT_EQ(Slot(&M::MaskWith), 14);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(M*, T)>(&M::LowClip)), 15);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(T)>(&M::LowClip)), 16);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(M*, T)>(&M::HighClip)), 17);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(T)>(&M::HighClip)), 18);
  // From here the scalar form comes before the matrix form, the reverse of AddTo and Subtract
  // above.
  EXPECT_EQ(Slot(static_cast<bool (M::*)(T)>(&M::DivideBy)), 19);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(M*)>(&M::DivideBy)), 20);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(T)>(&M::MultBy)), 21);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(M*)>(&M::MultBy)), 22);
  EXPECT_EQ(Slot(&M::MatMultBy), 23);
  EXPECT_EQ(Slot(static_cast<bool (M::*)()>(&M::NormComplex)), 24);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(M*)>(&M::NormComplex)), 25);
  EXPECT_EQ(Slot(static_cast<bool (M::*)()>(&M::NormComplexINT16)), 26);
  EXPECT_EQ(Slot(static_cast<bool (M::*)(M*)>(&M::NormComplexINT16)), 27);
  // The two Sum overloads are not neighbours: MeanSTD sits between them at 29.
  EXPECT_EQ(Slot(static_cast<bool (M::*)(unsigned, M*)>(&M::Sum)), 28);
  EXPECT_EQ(Slot(&M::MeanSTD), 29);
  EXPECT_EQ(Slot(static_cast<float (M::*)()>(&M::Sum)), 30);
  EXPECT_EQ(Slot(&M::SumRealElements), 31);
  EXPECT_EQ(Slot(&M::AddEPS), 32);
  EXPECT_EQ(Slot(&M::Reshape), 33);
  EXPECT_EQ(Slot(&M::Resize), 34);
  EXPECT_EQ(Slot(&M::GetRawRealElement), 35);
  EXPECT_EQ(Slot(&M::GetRawImagElement), 36);
}

// The vector keeps the matrix table and adds slots 37 to 47 behind it. These forms differ from the
// matrix ones in their parameters, so they are new virtual functions and not overrides.
TEST(SlotOrder, VectorAppendsEleven) {
  EXPECT_EQ(Slot(static_cast<void (V::*)(unsigned, T*)>(&V::Init)), 37);
  EXPECT_EQ(Slot(static_cast<void (V::*)(unsigned, T*, T*)>(&V::Init)), 38);
  EXPECT_EQ(Slot(static_cast<void (V::*)(unsigned, T*, T*)>(&V::InitComplex)), 39);
  // CopyTo with a vector pointer has slot 40, while the form with a matrix pointer has slot 7.
  // Which one a call reaches is decided at compile time by the static types of object and
  // argument.
  EXPECT_EQ(Slot(static_cast<bool (V::*)(V*)>(&V::CopyTo)), 40);
  EXPECT_EQ(Slot(static_cast<bool (V::*)(V*)>(&V::AddTo)), 41);
  EXPECT_EQ(Slot(static_cast<bool (V::*)(V*)>(&V::ANDwith)), 42);
  EXPECT_EQ(Slot(static_cast<bool (V::*)(V*)>(&V::DivideBy)), 43);
  EXPECT_EQ(Slot(static_cast<bool (V::*)(V*)>(&V::MultBy)), 44);
  EXPECT_EQ(Slot(static_cast<bool (V::*)(unsigned, V*)>(&V::Sum)), 45);
  EXPECT_EQ(Slot(static_cast<T* (V::*)(int)>(&V::GetRawRealElement)), 46);
  EXPECT_EQ(Slot(static_cast<T* (V::*)(int)>(&V::GetRawImagElement)), 47);
  // The matrix slots stay where they were.
  EXPECT_EQ(Slot(static_cast<bool (V::*)(T)>(&V::DivideBy)), 19);
}

// The cube numbers its operations from 2 again, in a table of its own with 19 of them. The same
// name can have another slot than in the matrix: SetZero is 5 here and 6 there, because nothing
// like Flood stands before it.
TEST(SlotOrder, Cube) {
  EXPECT_EQ(Slot(static_cast<void (C::*)(unsigned, unsigned, unsigned, T*)>(&C::Init)), 2);
  EXPECT_EQ(Slot(static_cast<void (C::*)(unsigned, unsigned, unsigned, T*, T*)>(&C::Init)), 3);
  EXPECT_EQ(Slot(&C::InitComplex), 4);
  EXPECT_EQ(Slot(&C::SetZero), 5);
  EXPECT_EQ(Slot(&C::CopyTo), 6);
  EXPECT_EQ(Slot(&C::CopyFrom), 7);
  EXPECT_EQ(Slot(&C::AddTo), 8);
  EXPECT_EQ(Slot(&C::ANDwith), 9);
  EXPECT_EQ(Slot(static_cast<bool (C::*)(T)>(&C::DivideBy)), 10);
  EXPECT_EQ(Slot(static_cast<bool (C::*)(C*)>(&C::DivideBy)), 11);
  EXPECT_EQ(Slot(static_cast<bool (C::*)(T)>(&C::MultBy)), 12);
  EXPECT_EQ(Slot(static_cast<bool (C::*)(C*)>(&C::MultBy)), 13);
  EXPECT_EQ(Slot(static_cast<bool (C::*)()>(&C::NormComplex)), 14);
  EXPECT_EQ(Slot(static_cast<bool (C::*)(C*)>(&C::NormComplex)), 15);
  EXPECT_EQ(Slot(static_cast<bool (C::*)()>(&C::NormComplexINT16)), 16);
  EXPECT_EQ(Slot(static_cast<bool (C::*)(C*)>(&C::NormComplexINT16)), 17);
  EXPECT_EQ(Slot(&C::Sum), 18);
  EXPECT_EQ(Slot(&C::Reshape), 19);
  // SetQshift closes the table, so a new virtual function can go after it without moving the
  // others.
  EXPECT_EQ(Slot(&C::SetQshift), 20);
}

// The quad has 15 operations in slots 2 to 16. Init has a single form, so InitComplex moves up to
// 3, and there is no CopyFrom between CopyTo and AddTo.
TEST(SlotOrder, Quad) {
  EXPECT_EQ(Slot(&Q::Init), 2);
  EXPECT_EQ(Slot(&Q::InitComplex), 3);
  EXPECT_EQ(Slot(&Q::SetZero), 4);
  EXPECT_EQ(Slot(&Q::CopyTo), 5);
  EXPECT_EQ(Slot(&Q::AddTo), 6);
  EXPECT_EQ(Slot(&Q::ANDwith), 7);
  EXPECT_EQ(Slot(static_cast<bool (Q::*)(T)>(&Q::DivideBy)), 8);
  EXPECT_EQ(Slot(static_cast<bool (Q::*)(Q*)>(&Q::DivideBy)), 9);
  EXPECT_EQ(Slot(static_cast<bool (Q::*)(T)>(&Q::MultBy)), 10);
  EXPECT_EQ(Slot(static_cast<bool (Q::*)(Q*)>(&Q::MultBy)), 11);
  // NormComplex and NormComplexINT16 have one form each here, against two each in the cube, which
  // brings Sum to 14.
  EXPECT_EQ(Slot(&Q::NormComplex), 12);
  EXPECT_EQ(Slot(&Q::NormComplexINT16), 13);
  EXPECT_EQ(Slot(&Q::Sum), 14);
  EXPECT_EQ(Slot(&Q::Reshape), 15);
  EXPECT_EQ(Slot(&Q::SetQshift), 16);
}

}  // namespace

}  // namespace READER_UNITY_ID
