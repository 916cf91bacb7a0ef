/*
 * Puts C entry points over the codec in namespace wsq. The two wsq_ functions take wsq_codec_mutex
 * and forward to the _locked routines. The Opal_ pair go through those two, so they must not lock
 * the mutex themselves: it is not recursive. They hand the caller a buffer only on success, and
 * Opal_Release frees it.
 */
#include "engine/identification/wsq/wsq_api.h"

#include <cstdlib>
#include <mutex>

#include "engine/identification/wsq/wsq.h"

extern "C" {

// The codec's trees, tables and quantiser state are process-wide: one call at a time.
int wsq_encode_mem(unsigned char** odata, int* olen, const unsigned char* idata, int width, int height, int depth,
                   int ppi, const char* comment_text, float r_bitrate) {
  std::lock_guard<std::mutex> lock(wsq::wsq_codec_mutex());
  return wsq::wsq_encode_mem_locked(odata, olen, idata, width, height, depth, ppi, comment_text, r_bitrate);
}

int wsq_decode_mem(unsigned char** odata, int* ow, int* oh, int* od, int* oppi, int* lossyflag,
                   const unsigned char* idata, int ilen) {
  std::lock_guard<std::mutex> lock(wsq::wsq_codec_mutex());
  return wsq::wsq_decode_mem_locked(odata, ow, oh, od, oppi, lossyflag, idata, ilen);
}

int Opal_Encode_WSQ(unsigned char* image, int width, int height, int depth, int ppi, unsigned char** stream,
                    int* length, float bitrate) {
  if (!stream || !length) {
    fprintf(stderr, "ERROR : Opal_Encode_WSQ : null argument\n");
    return -60;
  }
  *stream = nullptr;
  unsigned char* out = nullptr;
  int len = 0;
  const int ret = wsq_encode_mem(&out, &len, image, width, height, depth, ppi, nullptr, bitrate);
  // out may still be null here, which free accepts. The caller then sees a null *stream and an
  // untouched *length.
  if (ret != 0) {
    std::free(out);
    return ret;
  }
  *stream = out;
  *length = len;
  return 0;
}

int Opal_Decode_WSQ(unsigned char** image, int* width, int* height, int* depth, int* ppi, int* lossy,
                    const unsigned char* stream, int length) {
  // Only image is checked here, because it is cleared before the codec runs. The other pointers
  // meet the null check in wsq_decode_mem_locked, which also gives -60.
  if (!image) {
    fprintf(stderr, "ERROR : Opal_Decode_WSQ : null argument\n");
    return -60;
  }
  *image = nullptr;
  unsigned char* out = nullptr;
  const int ret = wsq_decode_mem(&out, width, height, depth, ppi, lossy, stream, length);
  if (ret != 0) {
    std::free(out);
    return ret;
  }
  *image = out;
  return 0;
}

void Opal_Release(void* buffer) { std::free(buffer); }

}
