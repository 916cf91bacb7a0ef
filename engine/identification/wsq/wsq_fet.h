// Name/value lists and the NISTCOM comments built from them.
#pragma once

#include <cstdint>
#include <cstdio>

namespace wsq {

// An ordered list in which names[i] belongs to values[i]. It owns both arrays and their strings,
// so release it with freefet and not with a plain free.
struct FET {
  // Capacity of both arrays in slots; grows through reallocfet_ret.
  int alloc;
  // Slots in use, always the first ones; the others hold no string.
  int num;
  char** names;
  // An entry may be null, meaning a name without a value.
  char** values;
};

// Only the starting capacity string2fet asks for, not a limit; longer texts make the list grow.
constexpr int MAXFETS = 100;
// Buffer size for one name or value while parsing, terminator included.
constexpr int MAXFETLENGTH = 512;
constexpr const char* NCM_HEADER = "NIST_COM";
// The JPEG standard's comment marker.
constexpr uint16_t COM_JPEGL = 0xFFFE;

int allocfet_ret(FET** ofet, int numfeatures);
int reallocfet_ret(FET** ofet, int newlen);
int updatefet_ret(const char* feature, const char* value, FET* fet);
// Use this one when the name may be absent; extractfet_ret reports absence as an error.
int lookupfet(char** ovalue, const char* feature, const FET* fet);
int extractfet_ret(char** ovalue, const char* feature, const FET* fet);
int deletefet_ret(const char* feature, FET* fet);
void freefet(FET* fet);
// The text in *ostr belongs to the caller, who frees it.
int fet2string(char** ostr, const FET* fet);
int string2fet(FET** ofet, const char* istr);
// The variants that ended the process print and return the failure instead.
FET* allocfet(int numfeatures);
FET* reallocfet(FET* fet, int newlen);
int updatefet(const char* feature, const char* value, FET* fet);
char* extractfet(const char* feature, const FET* fet);
int deletefet(const char* feature, FET* fet);

// A null *onistcom asks for a new list, which the caller then frees.
int combine_nistcom(FET** onistcom, int w, int h, int d, int ppi, int lossyflag);
int combine_wsq_nistcom(FET** onistcom, int w, int h, int d, int ppi, int lossyflag, float r_bitrate);
int combine_jpegl_nistcom(FET** onistcom, int w, int h, int d, int ppi, int lossyflag, int n_cmpnts,
                          const int* hor_sampfctr, const int* vrt_sampfctr, int intrlvflag, int predict);
int combine_jpegb_nistcom(FET** onistcom, int w, int h, int d, int ppi, int lossyflag, const char* colorspace,
                          int n_cmpnts, int intrlvflag, int quality);
int del_wsq_nistcom(FET* nistcom);
int del_jpegl_nistcom(FET* nistcom);
int del_jpegb_nistcom(FET* nistcom);
int putc_nistcom_wsq(const char* comment_text, int w, int h, int d, int ppi, int lossyflag, float r_bitrate,
                     uint8_t* odata, int oalloc, int* olen);
int putc_nistcom_jpegl(const char* comment_text, int w, int h, int d, int ppi, int lossyflag, int n_cmpnts,
                       const int* hor_sampfctr, const int* vrt_sampfctr, int predict, uint8_t* odata, int oalloc,
                       int* olen);
// Check *onistcom even after a return of 0: it is null when the stream has no NISTCOM.
int getc_nistcom_wsq(FET** onistcom, const uint8_t* idata, int ilen);
int read_nistcom_wsq(FET** onistcom, FILE* f);
int getc_nistcom_jpegl(FET** onistcom, const uint8_t* idata, int ilen);
// Gives -1 when the stream has no NISTCOM.
int getc_ppi_wsq(int* oppi, const uint8_t* idata, int ilen);
int read_ppi_wsq(int* oppi, FILE* f);
// Leaves idata unchanged and returns a new, longer stream in *odata for the caller to free.
int add_comment_wsq(uint8_t** odata, int* olen, const uint8_t* idata, int ilen, const char* comment_text);
int add_comment_jpegl(uint8_t** odata, int* olen, const uint8_t* idata, int ilen, const char* comment_text);
int print_comments_wsq(const uint8_t* idata, int ilen);

// Decimal text of numbers in the C locale, whatever locale the process has set.
void format_fixed6(char* buf, size_t size, double v);
int parse_decimal_int(const char* s);

}  // namespace wsq
