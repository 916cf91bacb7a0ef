// The Tellis sensor's presence-detection form: 624 x 400 Bayer frames under the
// presence-detection illumination. A finger on the platen raises the even-row, even-column
// sites well above the site below them and above the odd-column sites of their row (ridges
// more than valleys); every other site stays near the platen's level. An empty platen is
// that level alone; a latent trace (the print left without a finger) raises the same sites a
// little, in the print's ridge pattern. A print that holds no finger (HoldsFinger) shows the
// empty platen in every scene.
//
// The finger touches the platen in an ellipse of 230 x 150 pixels (semi-axes) about its
// centre; the print is centred on it at the sensor's 603 dpi. Everything is a function of
// the arguments: the same arguments give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/multispectral/multispectral.h"

namespace msim {

constexpr int kTellisPresenceWidth = 624, kTellisPresenceHeight = 400;

enum class PresenceScene { Finger, EmptyPlaten, Latent };

struct PresenceOptions {
  PresenceScene scene = PresenceScene::Finger;
  // The finger's (or trace's) centre, displaced right and down from the frame centre, pixels.
  int dx = 0, dy = 0;
  // A moving finger: displacement added per frame number.
  int moveX = 0, moveY = 0;
  int frame = 0;  // frame number: movement and its own noise stream
  uint64_t seed = 1;
  double noise = 1;  // grey-level sigma; 0 for noise-free frames
};

// One frame, row-major. False with a reason (an empty print).
bool MakeTellisPresenceFrame(const Gray& print, const PresenceOptions& options,
                             std::vector<uint8_t>* out, std::string* error);

}  // namespace msim
