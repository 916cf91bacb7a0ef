// The simulated USB bus and the libusb-1.0 entry points on it (see usb_sim.h).
// One mutex guards the whole bus; device models and transfer callbacks run without it.
#include "sim/usb/usb_sim.h"

#include <libusb-1.0/libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

using Clock = std::chrono::steady_clock;

// Answers libusb-1.0 calls from devices kept in memory, with a second set of functions through
// which tests steer them. A submitted transfer gets a TransferState; its outcome is decided by a
// queued or sent bulk message, a device model's reply, a cancel, an unplug or its deadline.
// Deciding does not call anyone back: libusb_handle_events_timeout_completed picks decided
// transfers that are due, copies their data and runs the callbacks on its caller's thread. All of
// this shares one Bus, whose condition variable wakes waiting event handlers when an outcome
// changes.
struct libusb_context {
  // Stays set until an event handling call consumes it, so an interrupt that arrives before the
  // wait begins is not lost.
  bool interrupted = false;
};

// One device that was plugged or is due to be. It is never destroyed, so handles and transfers can
// keep plain pointers to it after an unplug or a reset.
struct libusb_device {
  int id = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint8_t address = 0;
  bool present = false;
  bool appears = false;  // plugged later, at appearAt
  // Set by resetBus; such a device can no longer be opened or enumerated, though its id still
  // resolves.
  bool forgotten = false;
  Clock::time_point appearAt;
  bool kernelDriver = false;
  // When not zero, claiming returns this before the kernel driver is considered.
  int claimRc = 0;
  // Milliseconds from a cancel to its completion; a negative value holds the completion back until
  // releaseCancellations.
  int cancelDelayMs = 0;
  // Bulk reads submitted while this is set get no deadline, whatever time-out they ask for.
  bool bulkReadsWait = false;
  // Per-endpoint results that replace the defaults. They are returned unchanged, so a negative
  // libusb error works too.
  std::map<uint8_t, int> maxPacket;
  std::shared_ptr<usbsim::DeviceModel> model;
  // Messages per endpoint that found no waiting read, oldest first; a later read takes one at
  // submission.
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> bulkQueue;
  std::vector<usbsim::Record> records;
  int opens = 0;
  // Raised before the model is asked. Asynchronous requests lower it at delivery, or when freed or
  // closed in flight; synchronous ones lower it once the model has replied.
  int controlInFlight = 0;
  int maxControlInFlight = 0;
};

struct libusb_device_handle {
  libusb_device* dev = nullptr;
  libusb_context* ctx = nullptr;
  // One bit per claimed interface, which is why interface numbers must lie in 0 to 31.
  uint32_t claimed = 0;
};

namespace {

// The bus's private record of a transfer, present from allocation to freeing and started afresh at
// each submission.
struct TransferState {
  bool inFlight = false;
  bool control = false;
  libusb_context* ctx = nullptr;
  libusb_device* dev = nullptr;
  libusb_device_handle* handle = nullptr;
  // Taken from a bus-wide counter. It orders reads by age and tells one submission of a transfer
  // from the next.
  uint64_t seq = 0;
  bool hasDeadline = false;
  Clock::time_point deadline;
  // The outcome, once decided; delivered by event handling at `due` unless withheld.
  bool decided = false;
  // Makes a second cancel fail, and marks what releaseCancellations may let go.
  bool cancelled = false;
  bool withheld = false;
  // May lie in the future, when a reply or a cancellation is delayed.
  Clock::time_point due;
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  int actual = 0;
  std::vector<uint8_t> data;  // copied into the buffer (at `offset`) on delivery
  size_t offset = 0;
};

// The members are to be touched with mu held. References into the transfers map survive the
// insertion of others but not the freeing of their own transfer, so code that drops the lock has
// to look its transfer up again.
struct Bus {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<libusb_device>> devices;  // index = id; kept for stale handles
  std::unordered_map<libusb_transfer*, TransferState> transfers;
  // Holds the contexts made for callers; the default one is tracked separately by pointer and
  // reference count.
  std::unordered_set<libusb_context*> contexts;
  std::unordered_set<libusb_device_handle*> handles;
  libusb_context* defaultCtx = nullptr;
  int defaultRefs = 0;
  int misuses = 0;
  int failInit = 0;
  int failAlloc = 0;
  uint8_t nextAddress = 2;  // 1 is the root hub
  uint64_t seq = 0;
};

// Read by the device models as well, outside the bus lock.
std::atomic<bool> g_recording{true};

// Never destroyed: transfers and handles may outlive static destruction.
Bus& bus() {
  static Bus* b = new Bus;
  return *b;
}

// Only counts and prints, so the program under test carries on and the test can check the count at
// its end. The caller holds the bus lock.
void misuse(Bus& b, const char* what) {
  ++b.misuses;
  std::fprintf(stderr, "usbsim: %s\n", what);
}

libusb_device* deviceLocked(Bus& b, int id) {
  if (id < 0 || static_cast<size_t>(id) >= b.devices.size()) return nullptr;
  return b.devices[static_cast<size_t>(id)].get();
}

// Gives the device the next address in 2 to 127; after 127 the numbering starts at 2 again.
void enumerate(Bus& b, libusb_device* d) {
  d->present = true;
  d->appears = false;
  d->address = b.nextAddress;
  b.nextAddress = b.nextAddress >= 127 ? 2 : static_cast<uint8_t>(b.nextAddress + 1);
}

// Delayed plugs have no timer. They take effect when a call that depends on presence runs this
// first, and devices due together get addresses in id order.
void applyDuePlugs(Bus& b, Clock::time_point now) {
  for (auto& d : b.devices) {
    if (d->appears && !d->forgotten && d->appearAt <= now) enumerate(b, d.get());
  }
}

// A null context means the default one, and the result is still null if that was never
// initialised.
libusb_context* resolve(Bus& b, libusb_context* ctx) { return ctx != nullptr ? ctx : b.defaultCtx; }

// Looks the pointer up without reading through it, so a handle that was already closed can be
// tested.
bool handleOpen(Bus& b, libusb_device_handle* h) { return h != nullptr && b.handles.count(h) != 0; }

// Replaces whatever outcome stood before. It leaves data and cancelled alone, so callers clear or
// set those themselves, and a caller that wants the result withheld must say so afterwards.
void decide(TransferState& st, libusb_transfer_status status, int actual, Clock::time_point due) {
  st.decided = true;
  st.withheld = false;
  st.status = status;
  st.actual = actual;
  st.due = due;
}

// A bulk-in message for a read of `length` bytes.
void answerBulk(TransferState& st, int length, std::vector<uint8_t> message, Clock::time_point now) {
  // A 65-byte message for a 64-byte read delivers the first 64 bytes with the overflow status. The
  // rest is dropped, not kept for the next read.
  if (message.size() > static_cast<size_t>(length)) {
    message.resize(static_cast<size_t>(length));
    decide(st, LIBUSB_TRANSFER_OVERFLOW, length, now);
  } else {
    decide(st, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(message.size()), now);
  }
  st.data = std::move(message);
  st.offset = 0;
}

// Overrides outcomes already decided but not delivered, including withheld cancellations, so
// nothing stays pending on a device that is gone. The data is cleared so that the caller's buffer
// is left untouched.
void failInFlight(Bus& b, libusb_device* d, Clock::time_point now) {
  for (auto& [t, st] : b.transfers) {
    if (!st.inFlight || st.dev != d) continue;
    st.data.clear();
    st.cancelled = false;
    decide(st, LIBUSB_TRANSFER_NO_DEVICE, 0, now);
  }
  b.cv.notify_all();
}

// USB sends 16-bit setup fields low byte first: a value of 0x1234 becomes 0x34, 0x12.
std::vector<uint8_t> setupBytes(const usbsim::Setup& s) {
  return {s.requestType,
          s.request,
          static_cast<uint8_t>(s.value & 0xFF),
          static_cast<uint8_t>(s.value >> 8),
          static_cast<uint8_t>(s.index & 0xFF),
          static_cast<uint8_t>(s.index >> 8),
          static_cast<uint8_t>(s.length & 0xFF),
          static_cast<uint8_t>(s.length >> 8)};
}

// Reads eight bytes, so the caller must have checked the length first.
usbsim::Setup parseSetup(const unsigned char* p) {
  usbsim::Setup s;
  s.requestType = p[0];
  s.request = p[1];
  s.value = static_cast<uint16_t>(p[2] | (p[3] << 8));
  s.index = static_cast<uint16_t>(p[4] | (p[5] << 8));
  s.length = static_cast<uint16_t>(p[6] | (p[7] << 8));
  return s;
}

// Must be called without the bus lock: a model may call usbsim functions, which take that same
// non-recursive mutex. A device without a model stalls every request.
usbsim::ControlReply askModel(const std::shared_ptr<usbsim::DeviceModel>& model, int id,
                              const usbsim::Setup& setup, const std::vector<uint8_t>& out) {
  return model ? model->control(id, setup, out) : usbsim::ControlReply::stall();
}

// The transfer of ctx to deliver next: decided, not withheld, due; earliest first. Unanswered
// transfers past their time-out are decided here.
libusb_transfer* nextDue(Bus& b, libusb_context* ctx, Clock::time_point now) {
  libusb_transfer* best = nullptr;
  const TransferState* bestSt = nullptr;
  for (auto& [t, st] : b.transfers) {
    if (!st.inFlight || st.ctx != ctx) continue;
    // The time-out becomes due at the deadline, not at the moment it is noticed, so it keeps its
    // place among other completions however late events are handled.
    if (!st.decided && st.hasDeadline && st.deadline <= now) {
      st.data.clear();
      decide(st, LIBUSB_TRANSFER_TIMED_OUT, 0, st.deadline);
    }
    if (!st.decided || st.withheld || st.due > now) continue;
    // The map has no useful order, so ties on the due time go to the transfer submitted first.
    if (bestSt == nullptr || st.due < bestSt->due || (st.due == bestSt->due && st.seq < bestSt->seq)) {
      best = t;
      bestSt = &st;
    }
  }
  return best;
}

// The earliest moment at which nextDue could find something for this context, capped by the
// caller's limit. Withheld cancellations have no such moment; releasing them signals the condition
// variable instead.
Clock::time_point nextWake(Bus& b, libusb_context* ctx, Clock::time_point limit) {
  Clock::time_point wake = limit;
  for (auto& [t, st] : b.transfers) {
    if (!st.inFlight || st.ctx != ctx) continue;
    if (!st.decided && st.hasDeadline) wake = std::min(wake, st.deadline);
    if (st.decided && !st.withheld) wake = std::min(wake, st.due);
  }
  return wake;
}

}  // namespace

// ---------------------------------------------------------------- libusb-1.0 entry points

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  // A requested failure is used up by one call, and the next initialisation succeeds again.
  if (b.failInit != 0) {
    const int rc = b.failInit;
    b.failInit = 0;
    return rc;
  }
  // Callers passing null share one context, and each such call needs a matching
  // libusb_exit(nullptr).
  if (ctx == nullptr) {
    if (b.defaultCtx == nullptr) b.defaultCtx = new libusb_context;
    ++b.defaultRefs;
    return LIBUSB_SUCCESS;
  }
  *ctx = new libusb_context;
  b.contexts.insert(*ctx);
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  libusb_context* c = resolve(b, ctx);
  if (c == nullptr) return;
  for (libusb_device_handle* h : b.handles) {
    if (h->ctx == c) {
      misuse(b, "libusb_exit with a device handle still open");
      // One report per exit is enough, however many handles are open.
      break;
    }
  }
  if (ctx == nullptr) {
    // The shared context is deleted when its last user leaves.
    if (--b.defaultRefs > 0) return;
    b.defaultCtx = nullptr;
  } else if (b.contexts.erase(c) == 0) {
    misuse(b, "libusb_exit of an unknown context");
    // Returning here keeps an unknown pointer away from the delete below.
    return;
  }
  delete c;
}

// Error codes are negative and transfer statuses positive, so one switch can name both without a
// clash apart from the shared zero.
const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    default: return "**UNKNOWN**";
  }
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx,
                                                                  uint16_t vendor_id,
                                                                  uint16_t product_id) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  libusb_context* c = resolve(b, ctx);
  if (c == nullptr) return nullptr;
  // A device whose delay has run out must be enumerated now, or this open would miss it.
  applyDuePlugs(b, Clock::now());
  for (auto& d : b.devices) {
    // The search follows plug order, so among equal ids the device plugged first is opened,
    // however many handles it already has.
    if (!d->present || d->forgotten || d->vendor != vendor_id || d->product != product_id) continue;
    auto* h = new libusb_device_handle;
    h->dev = d.get();
    // Completions of this handle's transfers are delivered to event handling on this context.
    h->ctx = c;
    b.handles.insert(h);
    ++d->opens;
    return h;
  }
  return nullptr;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
  if (dev_handle == nullptr) return;
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  // Checked before anything is read from the handle, since a closed one has been deleted.
  if (!handleOpen(b, dev_handle)) {
    misuse(b, "libusb_close of a handle that is not open");
    return;
  }
  // Transfers still in flight on a closed handle never complete (the kernel drops them).
  for (auto& [t, st] : b.transfers) {
    if (st.inFlight && st.handle == dev_handle) {
      misuse(b, "libusb_close with a transfer in flight");
      // These requests will not reach delivery, where the count is normally lowered.
      if (st.control) --st.dev->controlInFlight;
      // The transfer itself stays allocated, and its owner can still free it without a second
      // misuse being counted.
      st.inFlight = false;
    }
  }
  b.handles.erase(dev_handle);
  delete dev_handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* dev_handle) {
  // Needs no lookup on the bus, but the handle itself must still be open.
  return dev_handle != nullptr ? dev_handle->dev : nullptr;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return usbsim::kBusNumber; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  if (dev == nullptr) return 0;
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  return dev->address;
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
  if (dev == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  // A value set by a test wins over the defaults, also for endpoints that otherwise would not be
  // found.
  auto it = dev->maxPacket.find(endpoint);
  if (it != dev->maxPacket.end()) return it->second;
  switch (endpoint) {
    case 0x00:
    case 0x80: return 64;
    case 0x81:
    case 0x82: return 512;
    default: return LIBUSB_ERROR_NOT_FOUND;
  }
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* dev_handle, int interface_number) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  if (!handleOpen(b, dev_handle)) return LIBUSB_ERROR_INVALID_PARAM;
  if (!dev_handle->dev->present) return LIBUSB_ERROR_NO_DEVICE;
  // Just interface 0 can have a kernel driver here; others report none.
  return interface_number == 0 && dev_handle->dev->kernelDriver ? 1 : 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  if (!handleOpen(b, dev_handle) || interface_number < 0 || interface_number >= 32) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  libusb_device* d = dev_handle->dev;
  if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
  // The forced result comes after the presence check, so an unplugged device still reports that it
  // is gone.
  if (d->claimRc != 0) return d->claimRc;
  if (interface_number == 0 && d->kernelDriver) return LIBUSB_ERROR_BUSY;
  dev_handle->claimed |= 1u << interface_number;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  if (!handleOpen(b, dev_handle) || interface_number < 0 || interface_number >= 32) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const uint32_t bit = 1u << interface_number;
  if ((dev_handle->claimed & bit) == 0) return LIBUSB_ERROR_NOT_FOUND;
  // The claim is dropped even when the device has been unplugged; the return value alone tells the
  // difference.
  dev_handle->claimed &= ~bit;
  return dev_handle->dev->present ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  // Counts down one failure per call, so a test can make the next few allocations return null.
  if (b.failAlloc > 0) {
    --b.failAlloc;
    return nullptr;
  }
  // The iso packet descriptors follow the struct in the same block, as libusb's flexible array
  // member requires.
  const size_t size = sizeof(libusb_transfer) +
                      static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
  // Zeroed memory means no flags, no buffer and no callback until the caller fills them in.
  auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
  if (t == nullptr) return nullptr;
  t->num_iso_packets = iso_packets;
  // Registration is what lets submit, cancel and free recognise the pointer; a transfer made any
  // other way is refused.
  b.transfers.emplace(t, TransferState{});
  return t;
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
  if (transfer == nullptr) return;
  Bus& b = bus();
  {
    std::lock_guard<std::mutex> lk(b.mu);
    auto it = b.transfers.find(transfer);
    if (it == b.transfers.end()) {
      misuse(b, "libusb_free_transfer of an unknown transfer");
      return;
    }
    if (it->second.inFlight) {
      misuse(b, "libusb_free_transfer of a transfer in flight");
      // An in-flight control request gives back its place in the count, because no completion will
      // follow.
      if (it->second.control) --it->second.dev->controlInFlight;
    }
    // Forgotten before the memory is released, so event handling cannot pick it any more.
    b.transfers.erase(it);
  }
  // With this flag the buffer must have come from malloc, as libusb's contract demands.
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) std::free(transfer->buffer);
  std::free(transfer);
}

// Checks and records the request, then settles it as far as possible. Bulk transfers finish under
// one lock; a control request has to release it while the model answers. The callback never runs
// from here, so success means accepted, not completed.
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
  Bus& b = bus();
  std::unique_lock<std::mutex> lk(b.mu);
  auto it = b.transfers.find(transfer);
  if (it == b.transfers.end()) return LIBUSB_ERROR_INVALID_PARAM;
  // Resetting the state of a transfer still in flight would lose its pending completion.
  if (it->second.inFlight) return LIBUSB_ERROR_BUSY;
  libusb_device_handle* h = transfer->dev_handle;
  if (!handleOpen(b, h)) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_device* d = h->dev;
  const Clock::time_point now = Clock::now();
  applyDuePlugs(b, now);
  if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
  if (transfer->length < 0 || (transfer->length > 0 && transfer->buffer == nullptr)) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const unsigned char type = transfer->type;
  if (type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) return LIBUSB_ERROR_NOT_SUPPORTED;

  usbsim::Record rec;
  rec.endpoint = transfer->endpoint;
  rec.length = transfer->length;
  rec.timeoutMs = transfer->timeout;
  usbsim::Setup setup;
  constexpr int kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
  if (type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    if (transfer->length < kSetupSize) return LIBUSB_ERROR_INVALID_PARAM;
    setup = parseSetup(transfer->buffer);
    // The buffer must hold the 8 setup bytes and the whole data stage: a request with length 64
    // needs a transfer of at least 72 bytes.
    if (kSetupSize + setup.length > transfer->length) return LIBUSB_ERROR_INVALID_PARAM;
    rec.kind = usbsim::Record::Kind::Control;
    rec.setup.assign(transfer->buffer, transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE);
    if (!setup.deviceToHost()) {
      // A copy, because the model reads it after the lock is released.
      rec.data.assign(transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE,
                      transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE + setup.length);
    }
  } else {
    rec.kind = usbsim::Record::Kind::Bulk;
    if ((transfer->endpoint & 0x80) == 0) rec.data.assign(transfer->buffer, transfer->buffer + transfer->length);
  }

  TransferState& st = it->second;
  // Clears what the previous use left behind, such as a cancelled mark or undelivered data.
  st = TransferState{};
  st.inFlight = true;
  st.control = type == LIBUSB_TRANSFER_TYPE_CONTROL;
  st.ctx = h->ctx;
  st.dev = d;
  st.handle = h;
  st.seq = ++b.seq;
  // A time-out of 0 means none. The device's waiting flag lifts the deadline for bulk reads alone.
  st.hasDeadline = transfer->timeout != 0 &&
                   !(d->bulkReadsWait && type != LIBUSB_TRANSFER_TYPE_CONTROL && (transfer->endpoint & 0x80) != 0);
  st.deadline = now + std::chrono::milliseconds(transfer->timeout);
  // Recorded before any answer is known, so stalled, timed-out and cancelled requests appear as
  // well.
  if (usbsim::recording()) d->records.push_back(rec);

  if (!st.control) {
    if ((transfer->endpoint & 0x80) == 0) {
      // Nobody has to take the bytes of a bulk write: it counts as fully sent at once, and its
      // data is kept only in the record.
      decide(st, LIBUSB_TRANSFER_COMPLETED, transfer->length, now);
    } else {
      auto& queue = d->bulkQueue[transfer->endpoint];
      // A message that came early answers the read now. Otherwise the read stays undecided until
      // sendBulk, failBulk, a cancel, an unplug or its deadline.
      if (!queue.empty()) {
        answerBulk(st, transfer->length, std::move(queue.front()), now);
        queue.pop_front();
      }
    }
    // Event handling on another thread may be asleep and must take in the new outcome or deadline.
    b.cv.notify_all();
    return LIBUSB_SUCCESS;
  }

  d->maxControlInFlight = std::max(d->maxControlInFlight, ++d->controlInFlight);
  // Own copies of what is needed while unlocked; the shared pointer keeps the model alive during
  // the call.
  const std::shared_ptr<usbsim::DeviceModel> model = d->model;
  const int id = d->id;
  const uint64_t seq = st.seq;
  lk.unlock();
  const usbsim::ControlReply reply = askModel(model, id, setup, rec.data);
  lk.lock();
  // Cancelled, unplugged or freed meanwhile: that outcome stands.
  auto again = b.transfers.find(transfer);
  // The sequence number matters when the transfer was cancelled, delivered and submitted again
  // during the model call: the same pointer is in flight, but this reply belongs to the older
  // submission.
  if (again == b.transfers.end() || !again->second.inFlight || again->second.seq != seq ||
      again->second.decided) {
    return LIBUSB_SUCCESS;
  }
  TransferState& s2 = again->second;
  // The delay runs from the model's answer, whereas the deadline runs from the submission, so a
  // slow model uses up part of the time-out.
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(reply.delayMs);
  // A reply due exactly at the deadline is too late. With a time-out of 100 ms, a delay of 100 ms
  // leaves the transfer undecided until nextDue times it out.
  if (reply.kind == usbsim::ControlReply::Kind::Withhold || (s2.hasDeadline && due >= s2.deadline)) {
    b.cv.notify_all();
    return LIBUSB_SUCCESS;  // answered by the time-out
  }
  if (reply.kind == usbsim::ControlReply::Kind::Stall) {
    decide(s2, LIBUSB_TRANSFER_STALL, 0, due);
  } else if (setup.deviceToHost()) {
    std::vector<uint8_t> data = reply.data;
    // A device may answer short, but never with more than the setup packet asked for.
    if (data.size() > setup.length) data.resize(setup.length);
    decide(s2, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(data.size()), due);
    s2.data = std::move(data);
    // The buffer begins with the setup packet, so the data lands behind it. The reported length
    // leaves those 8 bytes out.
    s2.offset = LIBUSB_CONTROL_SETUP_SIZE;
  } else {
    // A negative count means the model took everything; otherwise it is capped at the requested
    // length.
    const int taken = reply.accepted < 0 ? setup.length : std::min<int>(reply.accepted, setup.length);
    decide(s2, LIBUSB_TRANSFER_COMPLETED, taken, due);
  }
  b.cv.notify_all();
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  auto it = b.transfers.find(transfer);
  if (it == b.transfers.end() || !it->second.inFlight) return LIBUSB_ERROR_NOT_FOUND;
  TransferState& st = it->second;
  const Clock::time_point now = Clock::now();
  // Too late once the outcome is due, even if it has not been delivered. A reply still waiting for
  // its delay can be cancelled, and its data is then discarded.
  if (st.cancelled || (st.decided && st.due <= now)) return LIBUSB_ERROR_NOT_FOUND;
  const int delay = st.dev->cancelDelayMs;
  st.data.clear();
  decide(st, LIBUSB_TRANSFER_CANCELLED, 0, now + std::chrono::milliseconds(delay < 0 ? 0 : delay));
  st.cancelled = true;
  // Has to follow decide, which clears the flag. Such a cancel is accepted but completes only
  // after releaseCancellations, an unplug or a reset.
  st.withheld = delay < 0;
  b.cv.notify_all();
  return LIBUSB_SUCCESS;
}

// Delivers everything that is due for one context, then returns; with nothing due it sleeps until
// an outcome, an interrupt or the limit. Callbacks run here without the bus lock, so they may
// submit, cancel or free transfers.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                       int* completed) {
  Bus& b = bus();
  std::unique_lock<std::mutex> lk(b.mu);
  libusb_context* c = resolve(b, ctx);
  if (c == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  // Without a timeval the limit is now, so the call delivers what is ready and does not wait.
  auto limit = Clock::now();
  if (tv != nullptr) {
    limit += std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
  }
  bool delivered = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    applyDuePlugs(b, now);
    if (libusb_transfer* t = nextDue(b, c, now)) {
      TransferState& st = b.transfers[t];
      // Cleared before the callback, which may submit this same transfer again or free it.
      st.inFlight = false;
      if (st.control) --st.dev->controlInFlight;
      t->status = st.status;
      t->actual_length = st.actual;
      if (!st.data.empty() && t->buffer != nullptr) {
        // The space left behind the offset: a 72-byte control buffer with offset 8 has room for 64
        // bytes. Zero when the offset reaches the end.
        const size_t room = static_cast<size_t>(t->length) > st.offset ? t->length - st.offset : 0;
        std::memcpy(t->buffer + st.offset, st.data.data(), std::min(room, st.data.size()));
      }
      st.data.clear();
      // Fetched while the lock is held. After the callback neither the transfer nor its state is
      // touched, since the callback may have freed both.
      libusb_transfer_cb_fn cb = t->callback;
      lk.unlock();
      if (cb != nullptr) cb(t);
      lk.lock();
      delivered = true;
      // Looks again from the start, because the callback may have caused further completions and
      // others may have come due. All of them belong to this call.
      continue;
    }
    if (delivered) return LIBUSB_SUCCESS;
    // Tested after due transfers have been delivered, so a flag already set prevents waiting, not
    // delivery.
    if (completed != nullptr && *completed != 0) return LIBUSB_SUCCESS;
    if (c->interrupted) {
      // One interrupt ends one call.
      c->interrupted = false;
      return LIBUSB_SUCCESS;
    }
    if (now >= limit) return LIBUSB_SUCCESS;
    // The wait can end early or without cause, so the loop re-examines everything instead of
    // trusting the wake-up.
    b.cv.wait_until(lk, nextWake(b, c, limit));
  }
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
  return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  libusb_context* c = resolve(b, ctx);
  if (c == nullptr) return;
  // Set under the lock that the waiting side holds while it checks the flag, so the notification
  // cannot slip in between check and wait.
  c->interrupted = true;
  b.cv.notify_all();
}

// Performs the whole request on the calling thread without a TransferState, so it needs no event
// handling and cannot be cancelled. The return value is a byte count or a negative libusb error.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char* data, uint16_t wLength, unsigned int timeout) {
  Bus& b = bus();
  std::unique_lock<std::mutex> lk(b.mu);
  if (!handleOpen(b, dev_handle)) return LIBUSB_ERROR_INVALID_PARAM;
  if (wLength > 0 && data == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_device* d = dev_handle->dev;
  applyDuePlugs(b, Clock::now());
  if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
  usbsim::Setup setup;
  setup.requestType = request_type;
  setup.request = bRequest;
  setup.value = wValue;
  setup.index = wIndex;
  setup.length = wLength;
  usbsim::Record rec;
  rec.kind = usbsim::Record::Kind::Control;
  rec.sync = true;
  rec.setup = setupBytes(setup);
  // Counts the 8 setup bytes, so synchronous and asynchronous records of the same request agree in
  // length.
  rec.length = LIBUSB_CONTROL_SETUP_SIZE + wLength;
  rec.timeoutMs = timeout;
  if (!setup.deviceToHost()) rec.data.assign(data, data + wLength);
  if (usbsim::recording()) d->records.push_back(rec);
  d->maxControlInFlight = std::max(d->maxControlInFlight, ++d->controlInFlight);
  const std::shared_ptr<usbsim::DeviceModel> model = d->model;
  const int id = d->id;
  lk.unlock();
  const usbsim::ControlReply reply = askModel(model, id, setup, rec.data);
  lk.lock();
  // The device pointer is still good after the unlocked call, because the bus keeps its devices
  // for good.
  --d->controlInFlight;
  lk.unlock();
  // As with submitted transfers, a delay equal to the time-out is too long. A time-out of 0 puts
  // no limit on a delayed reply.
  const bool timesOut = reply.kind == usbsim::ControlReply::Kind::Withhold ||
                        (timeout != 0 && reply.delayMs >= timeout);
  if (timesOut) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    return LIBUSB_ERROR_TIMEOUT;
  }
  // Sleeps without the lock, so other threads can go on using the bus.
  if (reply.delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
  if (reply.kind == usbsim::ControlReply::Kind::Stall) return LIBUSB_ERROR_PIPE;
  if (setup.deviceToHost()) {
    const size_t n = std::min<size_t>(reply.data.size(), wLength);
    if (n > 0) std::memcpy(data, reply.data.data(), n);
    return static_cast<int>(n);
  }
  return reply.accepted < 0 ? wLength : std::min<int>(reply.accepted, wLength);
}

}  // extern "C"

// ---------------------------------------------------------------- test side

namespace usbsim {

namespace {

// The id is the index in the device list, so ids are not reused, even after a reset. A negative
// delay leaves the device registered but absent.
int addDevice(uint16_t vendor, uint16_t product, std::shared_ptr<DeviceModel> model, int delayMs) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = std::make_unique<libusb_device>();
  d->id = static_cast<int>(b.devices.size());
  d->vendor = vendor;
  d->product = product;
  d->model = std::move(model);
  libusb_device* raw = d.get();
  b.devices.push_back(std::move(d));
  if (delayMs == 0) {
    enumerate(b, raw);
  } else if (delayMs > 0) {
    raw->appears = true;
    raw->appearAt = Clock::now() + std::chrono::milliseconds(delayMs);
  }
  return raw->id;
}

// Runs f on the device under the bus lock, so f must not call the public functions here, which
// would lock again. For an unknown id it returns an empty value of f's result type: 0, false or an
// empty list.
template <typename F>
auto withDevice(int id, F f) -> decltype(f(std::declval<Bus&>(), std::declval<libusb_device&>())) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  libusb_device* d = deviceLocked(b, id);
  // The null pointer is not followed, since decltype does not evaluate its operand.
  if (d == nullptr) return decltype(f(b, *d)){};
  return f(b, *d);
}

}  // namespace

int plug(uint16_t vendor, uint16_t product, std::shared_ptr<DeviceModel> model) {
  return addDevice(vendor, product, std::move(model), 0);
}

int plugAfter(int delayMs, uint16_t vendor, uint16_t product, std::shared_ptr<DeviceModel> model) {
  // A delay of 0 becomes 1 ms, so the device is not enumerated within this call as it would be
  // with plug.
  return addDevice(vendor, product, std::move(model), delayMs == 0 ? 1 : delayMs);
}

void unplug(int device) {
  withDevice(device, [](Bus& b, libusb_device& d) {
    d.present = false;
    // Also calls off a delayed plug that has not happened yet.
    d.appears = false;
    failInFlight(b, &d, Clock::now());
    return 0;
  });
}

bool present(int device) {
  return withDevice(device, [](Bus& b, libusb_device& d) {
    // Brings a due device onto the bus first, so asking can itself assign its address.
    applyDuePlugs(b, Clock::now());
    return d.present;
  });
}

uint8_t address(int device) {
  // Zero until the device has been enumerated; the last address remains after an unplug.
  return withDevice(device, [](Bus&, libusb_device& d) { return d.address; });
}

void setKernelDriver(int device, bool bound) {
  withDevice(device, [bound](Bus&, libusb_device& d) { return d.kernelDriver = bound; });
}

void setClaimResult(int device, int rc) {
  withDevice(device, [rc](Bus&, libusb_device& d) { return d.claimRc = rc; });
}

void setMaxPacketSize(int device, unsigned char endpoint, int result) {
  withDevice(device, [=](Bus&, libusb_device& d) { return d.maxPacket[endpoint] = result; });
}

void setCancelDelay(int device, int delayMs) {
  // Read at the time of the cancel, so cancellations already made keep their timing.
  withDevice(device, [delayMs](Bus&, libusb_device& d) { return d.cancelDelayMs = delayMs; });
}

void setBulkReadsWait(int device, bool wait) {
  // Applies to reads submitted from now on; those in flight keep their deadlines.
  withDevice(device, [wait](Bus&, libusb_device& d) { return d.bulkReadsWait = wait; });
}

void releaseCancellations(int device) {
  withDevice(device, [](Bus& b, libusb_device& d) {
    const Clock::time_point now = Clock::now();
    for (auto& [t, st] : b.transfers) {
      // Only cancellations being held back qualify; one with a positive delay still waits for its
      // own time.
      if (st.inFlight && st.dev == &d && st.cancelled && st.withheld) {
        st.withheld = false;
        st.due = now;
      }
    }
    b.cv.notify_all();
    return 0;
  });
}

void sendBulk(int device, unsigned char endpoint, std::vector<uint8_t> message) {
  withDevice(device, [&](Bus& b, libusb_device& d) {
    // An absent device loses the message instead of queueing it.
    if (!d.present) return 0;
    TransferState* oldest = nullptr;
    libusb_transfer* oldestT = nullptr;
    for (auto& [t, st] : b.transfers) {
      // Decided reads are passed over, so two messages sent before any event handling answer two
      // different reads.
      if (!st.inFlight || st.control || st.decided || st.dev != &d || t->endpoint != endpoint) continue;
      if (oldest == nullptr || st.seq < oldest->seq) {
        oldest = &st;
        oldestT = t;
      }
    }
    if (oldest == nullptr) {
      // Kept for the next read on this endpoint, and it stays there even if it is longer than that
      // read will accept.
      d.bulkQueue[endpoint].push_back(std::move(message));
    } else {
      answerBulk(*oldest, oldestT->length, std::move(message), Clock::now());
      b.cv.notify_all();
    }
    return 0;
  });
}

// Ends the oldest waiting bulk transfer on the endpoint with the given status and no data. Returns
// false if none was waiting; unlike a message, a failure is not stored for later.
bool failBulk(int device, unsigned char endpoint, int status) {
  return withDevice(device, [&](Bus& b, libusb_device& d) {
    if (!d.present) return false;
    TransferState* oldest = nullptr;
    for (auto& [t, st] : b.transfers) {
      if (!st.inFlight || st.control || st.decided || st.dev != &d || t->endpoint != endpoint) continue;
      if (oldest == nullptr || st.seq < oldest->seq) oldest = &st;
    }
    if (oldest == nullptr) return false;
    oldest->data.clear();
    decide(*oldest, static_cast<libusb_transfer_status>(status), 0, Clock::now());
    b.cv.notify_all();
    return true;
  });
}

std::vector<Record> records(int device) {
  return withDevice(device, [](Bus&, libusb_device& d) { return d.records; });
}

int opens(int device) {
  return withDevice(device, [](Bus&, libusb_device& d) { return d.opens; });
}

int maxControlInFlight(int device) {
  return withDevice(device, [](Bus&, libusb_device& d) { return d.maxControlInFlight; });
}

int transfersInFlight(int device) {
  return withDevice(device, [](Bus& b, libusb_device& d) {
    int n = 0;
    // Includes transfers whose outcome is decided but whose callback has not run.
    for (auto& [t, st] : b.transfers) n += st.inFlight && st.dev == &d ? 1 : 0;
    return n;
  });
}

int pendingBulkReads(int device, unsigned char endpoint) {
  return withDevice(device, [endpoint](Bus& b, libusb_device& d) {
    int n = 0;
    for (auto& [t, st] : b.transfers) {
      // Counts the reads that a message could still answer, so a test can wait until a reader is
      // ready before sending.
      n += st.inFlight && !st.control && !st.decided && st.dev == &d && t->endpoint == endpoint ? 1 : 0;
    }
    return n;
  });
}

int openHandles() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  return static_cast<int>(b.handles.size());
}

int liveContexts() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  // The default context counts once, however many callers share it.
  return static_cast<int>(b.contexts.size()) + (b.defaultCtx != nullptr ? 1 : 0);
}

int liveTransfers() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  // Every allocated transfer that has not been freed, submitted or not, which makes leaks visible.
  return static_cast<int>(b.transfers.size());
}

int misuses() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  return b.misuses;
}

void failNextInit(int rc) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  b.failInit = rc;
}

void failNextAllocations(int count) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  b.failAlloc = count;
}

// Affects later requests only; records already made stay.
void setRecording(bool on) { g_recording = on; }

bool recording() { return g_recording; }

// Retires the devices but leaves contexts, handles and transfers to their owners, who must still
// close and free them. Ids, addresses and sequence numbers run on, so nothing new is confused with
// something old.
void resetBus() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  g_recording = true;
  for (auto& d : b.devices) {
    // Pending transfers on a present device end with NO_DEVICE and are delivered when their
    // context next handles events.
    if (d->present) failInFlight(b, d.get(), Clock::now());
    d->present = false;
    d->appears = false;
    d->forgotten = true;
    d->records.clear();
  }
  b.misuses = 0;
  b.failInit = 0;
  b.failAlloc = 0;
}

// ---------------------------------------------------------------- vendor packet model

ControlReply VendorPacketModel::control(int, const Setup& setup, const std::vector<uint8_t>& out) {
  // The bus calls models without its own lock, so requests from several threads can arrive here at
  // once while a test reads the writes.
  std::lock_guard<std::mutex> lk(m_Lock);
  if (setup.requestType == 0x40 && setup.request == 0x70) {
    m_Writes.push_back(out);
    return ControlReply::ack();
  }
  // Accepts the request with either the standard or the vendor type and returns the same prepared
  // reply for each read until setReadReply changes it.
  if ((setup.requestType == 0x80 || setup.requestType == 0xC0) && setup.request == 0x71) {
    return m_ReadReply;
  }
  return ControlReply::stall();
}

void VendorPacketModel::setReadReply(ControlReply reply) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_ReadReply = std::move(reply);
}

std::vector<std::vector<uint8_t>> VendorPacketModel::writes() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  // Returns a copy, so the caller can examine it while further requests arrive.
  return m_Writes;
}

}  // namespace usbsim
