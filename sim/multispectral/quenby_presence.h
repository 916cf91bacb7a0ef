// The Quenby presence form, made from the repository's real prints: the two exposure frames
// of the raw form (quenby.h, lit so that their statistics window passes), and presence frames
// under the presence illumination, which lights a strip of the platen 128 columns wide about
// the placement's centre column: there the print's even (blue) samples are bright, its odd
// (red) samples stay dim, and the strip crosses both position bands. Fresh noise per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace msim {
namespace quenby_presence {

enum class Scene { Finger, Empty };

struct Options {
  int centreRow = 216, centreColumn = 262;  // the sim sensor head's placement
  int shiftRows = 0, shiftColumns = 0;      // the print moved by this much
  Scene scene = Scene::Finger;
  uint64_t seed = 1;
};

// One 528 x 416 presence frame (index picks its noise).
bool MakePresenceFrame(const std::string& name, const Options& options, int index, std::vector<unsigned char>* frame);

enum class Exposure { Finger, Latent, Clean };
// The two 528 x 416 exposure frames, plane after plane.
bool MakeExposureFrames(const std::string& name, Exposure scene, uint64_t seed, std::vector<unsigned char>* planes);

// The same from an 8-bit grey TIFF named by its path, read in place.
bool MakePresenceFrameFromFile(const std::string& path, const Options& options, int index,
                               std::vector<unsigned char>* frame);
bool MakeExposureFramesFromFile(const std::string& path, Exposure scene, uint64_t seed,
                                std::vector<unsigned char>* planes);

// The largest print side the frames are made from (the synthesiser holds a few planes of
// doubles of the whole print).
constexpr int kMaxPrintSide = 2048;

// Whether a print file can be shown, as the frame makers above read it: false with the
// reason when it cannot; else its size.
bool CheckPrintFile(const std::string& path, int* width, int* height, std::string* reason);
// How a print of that size lies on the platen's 280 x 352 frame: centred, cropped where it is
// larger, padded with the bare platen where it is smaller.
std::string PlatenPlacement(int width, int height);

}  // namespace quenby_presence
}  // namespace msim
