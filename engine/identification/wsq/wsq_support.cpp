// Support functions of the codec. The process-ending forms of the original print their
// texts and return their failure codes: the library runs inside its host.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/identification/wsq/wsq.h"
#include "engine/identification/wsq/wsq_software.h"

namespace wsq {

const uint16_t WSQ_SOFTWARE_NUMBER = kWsqSoftwareNumber;

DTT_TABLE dtt_table;
DQT_TABLE dqt_table;
DHT_TABLE dht_table[MAX_DHT_TABLES];
FRM_HEADER_WSQ frm_header_wsq;

int fatalerr(const char* s1, const char* s2, const char* s3) {
  fflush(stdout);
  if (s2 == nullptr || *s2 == '\0') fprintf(stderr, "ERROR: %s\n", s1);
  else if (s3 == nullptr || *s3 == '\0') fprintf(stderr, "ERROR: %s: %s\n", s1, s2);
  else fprintf(stderr, "ERROR: %s: %s: %s\n", s1, s2, s3);
  return 1;
}

int syserr(const char* funcname, const char* syscall, const char* msg) {
  fflush(stdout);
  if (msg == nullptr || *msg == '\0') fprintf(stderr, "ERROR: %s: %s (%s)\n", funcname, syscall, std::strerror(errno));
  else fprintf(stderr, "ERROR: %s: %s: %s (%s)\n", funcname, syscall, msg, std::strerror(errno));
  return -1;
}

int int_sign(int power) {
  if (power == 0) return 1;
  if (power < 0 || power == 1) return -1;
  return (power & 1) ? -1 : 1;
}

int image_size(int blocklen, const short* huffbits1, const short* huffbits2) {
  int total = blocklen + 512;
  for (int i = 1; i < 16; ++i) total += huffbits1[i] + huffbits2[i];
  return total;
}

void* CALLOC(size_t n, size_t size) { return std::calloc(n, size); }

char* STRDUP(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* c = static_cast<char*>(std::malloc(n));
  if (c) std::memcpy(c, s, n);
  return c;
}

void init_wsq_decoder_resources() {
  std::memset(&dtt_table, 0, sizeof dtt_table);
  std::memset(&dqt_table, 0, sizeof dqt_table);
  std::memset(dht_table, 0, sizeof dht_table);
  std::memset(&frm_header_wsq, 0, sizeof frm_header_wsq);
}

void free_wsq_decoder_resources() {
  // The tap arrays live in the table itself; clearing leaves no filter defined.
  dtt_table.lodef = dtt_table.hidef = 0;
  dqt_table.dqt_def = 0;
  for (auto& t : dht_table) t.tabdef = 0;
}

}  // namespace wsq
