// Status events the service publishes on "tarsel/event".
#pragma once

namespace tarsel {

void postOnlineEvent();       // {"application":"tarsel","status":"ONLINE"}
void postReaderFoundEvent();  // {"status":"READER_FOUND"}
void postReaderLostEvent();   // {"application":"tarsel","status":"READER_LOST"}
// {"description":"SECURE_SESSION","status":"OK"|"ERROR","reason":...}
void postSecureSessionStatus(int code);

}  // namespace tarsel
