// Drawing a template's minutiae onto an RGB copy of a grey finger image: a disc at each
// minutia, red for ridge endings (type 1) and green otherwise, with a short stroke along its
// angle. Nothing in the bridge draws with it yet.
#pragma once

#include <cstdint>

class ImageHelper {
 public:
  ImageHelper() = default;
  virtual ~ImageHelper();

  // Each grey byte becomes three equal bytes (R, G, B); rgb holds width x height x 3 bytes.
  void FillRGBImageBuffer(const unsigned char* grey, unsigned char* rgb, uint32_t width, uint32_t height);
  // True for the 37 offsets of the rounded disc drawn at a minutia.
  bool ColorPixel(int xOffset, int yOffset);
  // Paints the minutiae of the ANSI/INCITS 378 record (read within templateSize bytes) into
  // rgb; pixels outside the image are left out.
  void DrawMinutiae(unsigned char* rgb, uint32_t width, uint32_t height, const unsigned char* tmpl,
                    uint32_t templateSize);
};
