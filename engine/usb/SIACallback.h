// What an SA controller calls back into while it captures or streams: the SA image server's
// side. Frames handed over are the receiver's to destroy.
#pragma once

#include <string>

class IImage;

class ISIACallback {
 public:
  // True asks the stream to stop.
  virtual bool cbImageReadySink(IImage* frame, void* context) = 0;
  virtual bool cbEventOccured(unsigned short event, void* data) = 0;
  virtual void SendDebugString(std::string text, int level) = 0;

 protected:
  ~ISIACallback() = default;
};
