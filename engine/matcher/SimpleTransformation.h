// Rigid alignment of two templates: a rotation about one point, then the translation that
// carries that point onto another. Q10 cosine and sine from the one cos/sin table of the
// matcher; offsets in 1/1024 pixel. No virtual operations.
#pragma once

#include <cstdint>

#include "engine/matcher/MinutiaUnits.h"

class SimpleTransformation {
 public:
  // Holds no defined values until a setter runs.
  SimpleTransformation() {}
  SimpleTransformation(int angle, int x0, int y0, int x1, int y1);

  // Rotates about pixel (x0, y0) by angle (0..1023), then carries it onto pixel (x1, y1).
  void setTransformationParameters(int angle, int x0, int y0, int x1, int y1);
  void setTransformationParameters(TurnAngle angle, int x0, int y0, int x1, int y1) {
    setTransformationParameters(angle.steps, x0, y0, x1, y1);
  }
  // The same with the four coordinates in 1/1024 pixel.
  void setPreciseTransformationParameters(int angle, int x0, int y0, int x1, int y1);

  // Pixel to pixel; halves round towards plus infinity.
  void getCoordinates(int x, int y, int& X, int& Y) const;
  // Pixel in, 1/1024 pixel out.
  void getPreciseCoordinates(int x, int y, int& X, int& Y) const;
  // Inputs in 2^-shift pixel, outputs in 2^-(10 + shift) pixel.
  void getPreciseCoordinates2(int x, int y, int& X, int& Y, int shift) const;
  void getTransformationParameters(int& cosine, int& sine, int& offsetX, int& offsetY) const;
  int getAngle() const { return angle; }

  // Q10 cosine and sine of an angle in 0..1023 by the quadrant and octant rule.
  static void cosSin(int angle, int& c, int& s);

 private:
  int32_t cosine;
  int32_t sine;
  int32_t offsetX;
  int32_t offsetY;
  int32_t angle;
};

// The handle through which hypothesis evaluation reaches a transformation it does not own.
class GenericTransformation {
 public:
  explicit GenericTransformation(SimpleTransformation* t) : transformation(t) {}
  void getCoordinates(int x, int y, int& X, int& Y) const { transformation->getCoordinates(x, y, X, Y); }
  void getTransformationParameters(int& cosine, int& sine, int& offsetX, int& offsetY) const {
    transformation->getTransformationParameters(cosine, sine, offsetX, offsetY);
  }
  SimpleTransformation* get() const { return transformation; }

 private:
  SimpleTransformation* transformation;
};
