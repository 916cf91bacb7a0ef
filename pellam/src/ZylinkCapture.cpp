// Capture events: the image of a finished enrolment capture as a small JPEG, its spoof score and
// its minutiae. The JPEG is made in memory: finger images never touch a shared folder.
#include "pellam/src/ZylinkCapture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>

#include "engine/identification/records/ANSI378TemplateUtils.h"
#include "pellam/src/CZylinkController.h"
#include "pellam/src/Logging.h"
#include "pellam/src/imagehelper/ImageHelper.h"
#include "platform/ipc/CIPCMessageHandler.h"
#include "platform/zylink/PacketCodec.h"

using nlohmann::json;

namespace zylinkcapture {
namespace {

constexpr double kPi = 3.14159265;

// libjpeg ends the process on an error unless its handler jumps out.
struct JpegError {
  // Must stay the first member: OnJpegError casts the library's pointer to this manager back to
  // the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  // The log statement's temporaries are gone before the jump, which would skip their destructors.
  LOG(ERROR) << "JPEG encoding failed: " << text;
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// The library's output buffer, owned by the caller's frame so that it survives a jump.
struct JpegOutput {
  // Null with size 0 makes jpeg_mem_dest allocate the buffer itself.
  unsigned char* data = nullptr;
  unsigned long size = 0;
};

// No C++ object lives in this frame: the error path leaves it by longjmp.
bool Compress(const unsigned char* rgb, uint32_t width, uint32_t height, int quality, JpegOutput* out) {
  jpeg_compress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  // Set after jpeg_std_error, which fills in the default handlers and would overwrite it.
  error.manager.error_exit = OnJpegError;
  // Returns 0 when first called and 1 when OnJpegError jumps back, so it must come before the
  // library calls that can fail.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out->data, &out->size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space, so that is set above; it also loads default quantisation tables, so the
  // quality has to be set afterwards.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t(width) * 3;
  // jpeg_write_scanlines advances next_scanline, which ends the loop. With width 4 the stride is
  // 12, so row 2 starts at byte 24.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the remaining data and stores the final pointer and size in out; before this they do
  // not describe the finished JPEG.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

// Multiplies in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass as fitting.
bool ImageFits(uint32_t width, uint32_t height) { return uint64_t(width) * height <= zylink::kMaxPacket; }

// Expects width * height * 3 bytes at rgb. A null pointer, a zero or too long side, or a failed
// compression gives an empty vector, not an exception.
std::vector<unsigned char> EncodeRgbJpeg(const unsigned char* rgb, uint32_t width, uint32_t height, int quality) {
  if (rgb == nullptr || width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return {};
  JpegOutput out;
  const bool done = Compress(rgb, width, height, quality, &out);
  std::vector<unsigned char> bytes;
  if (done && out.data != nullptr) bytes.assign(out.data, out.data + out.size);
  // The library allocated this with malloc, so it is released with free, not delete.
  std::free(out.data);
  return bytes;
}

// Widens one grey byte per pixel to three, so 4 x 2 pixels take 24 bytes. The JPEG goes into the
// JSON as an array of numbers; for a 0 x 0 image that array is empty, but the other members are
// still present.
json CaptureObject(const unsigned char* grey, uint32_t width, uint32_t height) {
  std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
  ImageHelper().FillRGBImageBuffer(grey, rgb.data(), width, height);
  return {{"data", EncodeRgbJpeg(rgb.data(), width, height, kJpegQuality)},
          {"width", width},
          {"height", height},
          {"type", "image/jpeg"},
          {"quality", kJpegQuality}};
}

// Angles are turned from degrees to radians, so 90 becomes about 1.5708. With no minutiae the
// result is an empty array, not null.
json MinutiaeArray(const unsigned char* tmpl, uint64_t length) {
  json out = json::array();
  for (const MinutiaeData& m : MinutiaeList(tmpl, length))
    out.push_back({{"type", m.type}, {"x", m.x}, {"y", m.y}, {"rotation", m.angle * kPi / 180.0}});
  return out;
}

}  // namespace zylinkcapture

// Sizes the image buffer from the device configuration, reads the capture into it and sends image,
// score and minutiae as one event. Nothing is returned, so a failed read shows only in the log.
void CZylinkController::getAndSendCapture(K600_DEVICE_TRANSPORT_INFO* dev, _K600_CAPTURE_TYPE capType,
                                          const std::string& triggerId) {
  // Zeroed, so a size the call below leaves unset reads as 0.
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  ::K600_Get_Config(dev, &config);
  uint32_t width = config.Composite_Image_Size_X, height = config.Composite_Image_Size_Y;
  if (!zylinkcapture::ImageFits(width, height)) {
    LOG(ERROR) << "Capture image of " << width << " x " << height << " is larger than one reply.";
    // An oversized image is dropped, not the whole capture: the template and spoof score are still
    // requested with an empty image buffer.
    width = height = 0;
  }
  std::vector<unsigned char> grey(std::size_t(width) * height);
  std::vector<unsigned char> tmpl(K600_TEMPLATE_SIZE);
  uint32_t compBufferSize = static_cast<uint32_t>(grey.size());
  uint32_t templateBufferSize = K600_TEMPLATE_SIZE;
  int32_t spoofScore = 0;
  // An empty image still has a valid pointer to pass.
  unsigned char empty = 0;
  const int rc = ::K600_ID_Get_Capture_Data(dev, capType, grey.empty() ? &empty : grey.data(), &compBufferSize,
                                            tmpl.data(), &templateBufferSize, &spoofScore, 1, true, true);
  // Logged before rc is checked, so the values of a failed call are recorded too.
  LOG(DEBUG) << "capType:" << capType;
  LOG(DEBUG) << "compBufferSize:" << compBufferSize;
  LOG(DEBUG) << "templateBufferSize:" << templateBufferSize;
  LOG(DEBUG) << "spoofScore:" << spoofScore;
  LOG(DEBUG) << "rc:" << rc;
  // What the buffers hold after a failed call is no capture.
  if (rc != 0) {
    LOG(ERROR) << "K600_ID_Get_Capture_Data failed with code " << rc << " for capture type " << capType
               << "; no capture event sent.";
    return;
  }
  json payload = {{"capture", zylinkcapture::CaptureObject(grey.data(), width, height)}, {"spoofScore", spoofScore}};
  json minutia = zylinkcapture::MinutiaeArray(tmpl.data(), tmpl.size());
  // Counted before the move below, which leaves minutia empty.
  LOG(DEBUG) << "Number of minutia points is:" << minutia.size();
  payload["minutia"] = std::move(minutia);
  // Left out when empty, so a receiver sees no triggerId member instead of an empty string.
  if (!triggerId.empty()) payload["triggerId"] = triggerId;
  sendEvent(CIPCMessageHandler::createCaptureEvent(payload));
}
