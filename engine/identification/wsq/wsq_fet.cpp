/*
 * Keeps ordered name/value lists and turns them into the NISTCOM comments that describe a
 * compressed image. A writer parses the caller's comment if it is already a NISTCOM, merges in the
 * image and codec fields, flattens the list to text and appends it as a comment segment. A reader
 * walks the marker segments from the start of a stream until it meets a NISTCOM or the image data,
 * then parses the text back into a list. The lists own heap copies of their strings, and functions
 * returning int report failure with a negative or other nonzero code passed up unchanged.
 */
#include "engine/identification/wsq/wsq_fet.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "engine/identification/wsq/wsq.h"

namespace wsq {

// ---------------------------------------------------------------- lists

int allocfet_ret(FET** ofet, int numfeatures) {
  FET* fet = static_cast<FET*>(std::malloc(sizeof(FET)));
  if (!fet) {
    fprintf(stderr, "ERROR : allocfet_ret : malloc : fet\n");
    return -2;
  }
  // At least one slot is requested, since a zero-sized allocation may return null and look like a
  // failure. alloc still records the requested number, so a list made with 0 grows on its first
  // insertion.
  fet->names = static_cast<char**>(std::calloc(static_cast<size_t>(numfeatures > 0 ? numfeatures : 1), sizeof(char*)));
  if (!fet->names) {
    std::free(fet);
    fprintf(stderr, "ERROR : allocfet_ret : calloc : fet->names\n");
    return -3;
  }
  fet->values = static_cast<char**>(std::calloc(static_cast<size_t>(numfeatures > 0 ? numfeatures : 1), sizeof(char*)));
  if (!fet->values) {
    std::free(fet->names);
    std::free(fet);
    fprintf(stderr, "ERROR : allocfet_ret : calloc : fet->values\n");
    return -4;
  }
  fet->alloc = numfeatures;
  fet->num = 0;
  *ofet = fet;
  return 0;
}

// Creates the list if there is none, otherwise resizes both arrays. The FET itself stays at its
// address, so pointers to it held elsewhere remain valid.
int reallocfet_ret(FET** ofet, int newlen) {
  if (!*ofet) return allocfet_ret(ofet, newlen);
  if (newlen < 1) newlen = 1;
  FET* fet = *ofet;
  char** names = static_cast<char**>(std::realloc(fet->names, static_cast<size_t>(newlen) * sizeof(char*)));
  if (!names) {
    fprintf(stderr, "ERROR : reallocfet_ret : realloc : fet->names\n");
    return -2;
  }
  // Stored at once because realloc may have released the old array. If the second realloc then
  // fails, the list still holds two valid arrays and the old alloc, which the larger names array
  // also satisfies.
  fet->names = names;
  char** values = static_cast<char**>(std::realloc(fet->values, static_cast<size_t>(newlen) * sizeof(char*)));
  if (!values) {
    fprintf(stderr, "ERROR : reallocfet_ret : realloc : fet->values\n");
    return -3;
  }
  fet->values = values;
  // realloc leaves the added slots uninitialised, so they are cleared to match what calloc gives a
  // new list.
  for (int i = fet->alloc; i < newlen; ++i) fet->names[i] = fet->values[i] = nullptr;
  fet->alloc = newlen;
  return 0;
}

// Replaces the value when the name is already present, so names stay unique and keep their
// position; otherwise appends a new pair. Both strings are copied, and a null value is stored as a
// name without a value.
int updatefet_ret(const char* feature, const char* value, FET* fet) {
  int item = 0;
  while (item < fet->num && std::strcmp(fet->names[item], feature) != 0) ++item;
  if (item < fet->num) {
    std::free(fet->values[item]);
    fet->values[item] = nullptr;
    if (value) {
      fet->values[item] = STRDUP(value);
      if (!fet->values[item]) {
        fprintf(stderr, "ERROR : updatefet_ret : strdup : fet->values[]\n");
        return -2;
      }
    }
    return 0;
  }
  if (fet->num >= fet->alloc) {
    // Grows by a tenth of the capacity but by no less than 10 slots: 100 becomes 110, and 250
    // becomes 275.
    const int grow = fet->alloc / 10 > 10 ? fet->alloc / 10 : 10;
    if (int ret = reallocfet_ret(&fet, fet->alloc + grow)) return ret;
  }
  fet->names[fet->num] = STRDUP(feature);
  if (!fet->names[fet->num]) {
    fprintf(stderr, "ERROR : updatefet_ret : strdup : fet->names[]\n");
    return -3;
  }
  if (value) {
    fet->values[fet->num] = STRDUP(value);
    if (!fet->values[fet->num]) {
      std::free(fet->names[fet->num]);
      fet->names[fet->num] = nullptr;
      fprintf(stderr, "ERROR : updatefet_ret : strdup : fet->values[]\n");
      return -4;
    }
  }
  // Counted only once both strings are in place, so a failed copy leaves the list with the items
  // it had.
  ++fet->num;
  return 0;
}

// Returns 1 when the name is found, 0 when it is not and -2 when copying fails, so absence is no
// error here. A found name without a value gives 1 with *ovalue null; a missing name leaves
// *ovalue untouched.
int lookupfet(char** ovalue, const char* feature, const FET* fet) {
  for (int i = 0; i < fet->num; ++i) {
    if (std::strcmp(fet->names[i], feature) != 0) continue;
    char* v = nullptr;
    if (fet->values[i]) {
      v = STRDUP(fet->values[i]);
      if (!v) {
        fprintf(stderr, "ERROR : lookupfet : strdup : value\n");
        return -2;
      }
    }
    *ovalue = v;
    return 1;
  }
  return 0;
}

// Same search as lookupfet, but with 0 for success and a missing name treated as an error that is
// printed and returned as -2. The caller frees the copy.
int extractfet_ret(char** ovalue, const char* feature, const FET* fet) {
  for (int i = 0; i < fet->num; ++i) {
    if (std::strcmp(fet->names[i], feature) != 0) continue;
    char* v = nullptr;
    if (fet->values[i]) {
      v = STRDUP(fet->values[i]);
      if (!v) {
        fprintf(stderr, "ERROR : extractfet_ret : strdup : value\n");
        return -3;
      }
    }
    *ovalue = v;
    return 0;
  }
  fprintf(stderr, "ERROR : extractfet_ret : feature %s not found\n", feature);
  return -2;
}

int deletefet_ret(const char* feature, FET* fet) {
  for (int i = 0; i < fet->num; ++i) {
    if (std::strcmp(fet->names[i], feature) != 0) continue;
    std::free(fet->names[i]);
    std::free(fet->values[i]);
    // Closes the gap by moving later pairs down one place, which keeps their order. The vacated
    // last slot is then cleared so that no string is referenced twice.
    for (int j = i + 1; j < fet->num; ++j) {
      fet->names[j - 1] = fet->names[j];
      fet->values[j - 1] = fet->values[j];
    }
    fet->names[fet->num - 1] = nullptr;
    fet->values[fet->num - 1] = nullptr;
    --fet->num;
    return 0;
  }
  fprintf(stderr, "ERROR : deletefet_ret : feature %s not found\n", feature);
  return -2;
}

// Accepts null, which the error paths in this code rely on. It frees only the first num pairs, the
// ones that own strings.
void freefet(FET* fet) {
  if (!fet) return;
  for (int i = 0; i < fet->num; ++i) {
    std::free(fet->names[i]);
    std::free(fet->values[i]);
  }
  std::free(fet->names);
  std::free(fet->values);
  std::free(fet);
}

int fet2string(char** ostr, const FET* fet) {
  // Each item needs its name, a space, a newline and its value, plus one terminator for the whole
  // text. The last item has no newline, so one byte stays spare: a single PPI 500 reserves 9 bytes
  // and uses 8.
  size_t size = 1;
  for (int i = 0; i < fet->num; ++i) {
    size += std::strlen(fet->names[i]) + 2;
    if (fet->values[i]) size += std::strlen(fet->values[i]);
  }
  char* s = static_cast<char*>(std::calloc(size, 1));
  if (!s) {
    fprintf(stderr, "ERROR : fet2string : malloc : str\n");
    return -2;
  }
  size_t at = 0;
  for (int i = 0; i < fet->num; ++i) {
    // The newline goes between items and not after the last. An item without a value still gets
    // its space, which string2fet skips when reading the text back.
    if (i) s[at++] = '\n';
    const size_t nl = std::strlen(fet->names[i]);
    std::memcpy(s + at, fet->names[i], nl);
    at += nl;
    s[at++] = ' ';
    if (fet->values[i]) {
      const size_t vl = std::strlen(fet->values[i]);
      std::memcpy(s + at, fet->values[i], vl);
      at += vl;
    }
  }
  s[at] = '\0';
  *ostr = s;
  return 0;
}

// Parses one item per line: the name runs to the first blank, tab or newline, and the rest of the
// line after the blanks is the value, inner spaces included. *ofet is set only on success; on an
// error the partial list is freed.
int string2fet(FET** ofet, const char* istr) {
  FET* fet;
  if (int ret = allocfet_ret(&fet, MAXFETS)) return ret;
  // Per call, not static: names and values of up to 511 bytes each.
  char name[MAXFETLENGTH], value[MAXFETLENGTH];
  const char* p = istr;
  while (*p) {
    size_t n = 0;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') {
      // One byte of the buffer is kept for the terminator, so a name of 511 bytes passes and the
      // next byte is refused instead of being cut off.
      if (n >= MAXFETLENGTH - 1) {
        fprintf(stderr, "ERROR : string2fet : name longer than %d bytes\n", MAXFETLENGTH - 1);
        freefet(fet);
        return -3;
      }
      name[n++] = *p++;
    }
    name[n] = '\0';
    while (*p == ' ' || *p == '\t') ++p;
    size_t v = 0;
    while (*p && *p != '\n') {
      if (v >= MAXFETLENGTH - 1) {
        fprintf(stderr, "ERROR : string2fet : value longer than %d bytes\n", MAXFETLENGTH - 1);
        freefet(fet);
        return -3;
      }
      value[v++] = *p++;
    }
    value[v] = '\0';
    // Reached when the text itself starts with a blank or newline. Later lines cannot cause it,
    // because the skip at the end of the loop removes leading blanks and empty lines.
    if (n == 0) {
      fprintf(stderr, "ERROR : string2fet : empty name string found\n");
      freefet(fet);
      return -2;
    }
    // An empty value becomes null, and a name that occurs twice keeps its first position with the
    // last value.
    if (int ret = updatefet_ret(name, v ? value : nullptr, fet)) {
      freefet(fet);
      return ret;
    }
    while (*p == '\n' || *p == ' ' || *p == '\t') ++p;
  }
  *ofet = fet;
  return 0;
}

FET* allocfet(int numfeatures) {
  FET* fet = nullptr;
  if (allocfet_ret(&fet, numfeatures)) {
    fatalerr("allocfet", "allocation", "failed");
    return nullptr;
  }
  return fet;
}

FET* reallocfet(FET* fet, int newlen) {
  if (reallocfet_ret(&fet, newlen)) {
    fatalerr("reallocfet", "reallocation", "failed");
    return nullptr;
  }
  return fet;
}

int updatefet(const char* feature, const char* value, FET* fet) {
  if (int ret = updatefet_ret(feature, value, fet)) {
    fatalerr("updatefet", "update", "failed");
    return ret;
  }
  return 0;
}

char* extractfet(const char* feature, const FET* fet) {
  char* v = nullptr;
  if (extractfet_ret(&v, feature, fet)) {
    fatalerr("extractfet", feature, "not found");
    return nullptr;
  }
  return v;
}

int deletefet(const char* feature, FET* fet) {
  if (int ret = deletefet_ret(feature, fet)) {
    fatalerr("deletefet", feature, "not found");
    return ret;
  }
  return 0;
}

// ---------------------------------------------------------------- numbers as text

void format_fixed6(char* buf, size_t size, double v) {
  // One byte is held back for the terminator, so size must be at least 1. 0.75 becomes 0.750000,
  // and a number that does not fit leaves an empty string.
  auto r = std::to_chars(buf, buf + size - 1, v, std::chars_format::fixed, 6);
  *(r.ec == std::errc() ? r.ptr : buf) = '\0';
}

// Stops at the first character that is not a digit, so 500dpi gives 500 and a text without leading
// digits gives 0.
int parse_decimal_int(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  bool neg = false;
  if (*s == '-' || *s == '+') neg = *s++ == '-';
  int64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (*s++ - '0');
    // Capping after each digit keeps the next multiplication far inside 64 bits. Long digit runs
    // end at 2147483647, or at its negative with a minus sign.
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return static_cast<int>(neg ? -v : v);
}

// ---------------------------------------------------------------- NISTCOM

namespace {

int set_int(FET* fet, const char* name, int v) {
  char buf[16];
  // The longest int, -2147483648, takes 11 characters, so the conversion always fits and its error
  // code needs no test.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  return updatefet_ret(name, buf, fet);
}

// The NIST_COM item holds the number of items in the list, itself included, so this has to run
// after the last insertion or deletion. Updating the existing item does not change num.
int set_count(FET* fet) { return set_int(fet, NCM_HEADER, fet->num); }

// Frees a list the operation created when it fails.
int fail(FET** onistcom, FET* created, int ret) {
  // created is null when the caller supplied the list. That list is then left to its owner, with
  // whatever updates were made before the failure.
  if (created) {
    freefet(created);
    *onistcom = nullptr;
  }
  return ret;
}

}  // namespace

// Sets the fields shared by all codecs, in the caller's list or in a new one stored in *onistcom.
// The codec-specific functions below call it first and then add their own items.
int combine_nistcom(FET** onistcom, int w, int h, int d, int ppi, int lossyflag) {
  FET* created = nullptr;
  FET* nistcom = *onistcom;
  if (!nistcom) {
    if (int ret = allocfet_ret(&nistcom, 10)) return ret;
    created = nistcom;
    *onistcom = nistcom;
    // The header has to be the first item, because is_nistcom recognises the flattened text by its
    // start. Six is the header plus width, height, depth, PPI and LOSSY; set_count writes the
    // final number.
    if (int ret = updatefet_ret(NCM_HEADER, "6", nistcom)) return fail(onistcom, created, ret);
  }
  int ret = set_int(nistcom, "PIX_WIDTH", w);
  if (!ret) ret = set_int(nistcom, "PIX_HEIGHT", h);
  if (!ret) ret = set_int(nistcom, "PIX_DEPTH", d);
  if (!ret) ret = set_int(nistcom, "PPI", ppi);
  if (ret) return fail(onistcom, created, ret);
  char* lossy = nullptr;
  ret = lookupfet(&lossy, "LOSSY", nistcom);
  if (ret < 0) return fail(onistcom, created, ret);
  // Loss cannot be undone by a later lossless step, so a recorded value other than 0 survives a
  // request for 0. The request is only reported, and the call still succeeds.
  if (ret == 1 && lossy && std::strcmp(lossy, "0") != 0 && lossyflag == 0) {
    fprintf(stderr, "WARNING : combine_nistcom : ");
    fprintf(stderr, "request to unset lossy flag ignored\n");
  } else {
    ret = set_int(nistcom, "LOSSY", lossyflag);
    if (ret) {
      std::free(lossy);
      return fail(onistcom, created, ret);
    }
  }
  std::free(lossy);
  if (int r = set_count(nistcom)) return fail(onistcom, created, r);
  return 0;
}

int combine_wsq_nistcom(FET** onistcom, int w, int h, int d, int ppi, int lossyflag, float r_bitrate) {
  // Remembered before combine_nistcom can create a list, so that a later failure here frees a list
  // made by this call but not one the caller brought.
  const bool had = *onistcom != nullptr;
  if (int ret = combine_nistcom(onistcom, w, h, d, ppi, lossyflag)) return ret;
  FET* created = had ? nullptr : *onistcom;
  char rate[64];
  format_fixed6(rate, sizeof rate, static_cast<double>(r_bitrate));
  int ret = updatefet_ret("COLORSPACE", "GRAY", *onistcom);
  if (!ret) ret = updatefet_ret("COMPRESSION", "WSQ", *onistcom);
  // With this item a newly made list holds 9 pairs, so the 10 slots from combine_nistcom suffice
  // without growing.
  if (!ret) ret = updatefet_ret("WSQ_BITRATE", rate, *onistcom);
  if (!ret) ret = set_count(*onistcom);
  if (ret) return fail(onistcom, created, ret);
  return 0;
}

int combine_jpegl_nistcom(FET** onistcom, int w, int h, int d, int ppi, int lossyflag, int n_cmpnts,
                          const int* hor_sampfctr, const int* vrt_sampfctr, int intrlvflag, int predict) {
  const bool had = *onistcom != nullptr;
  if (int ret = combine_nistcom(onistcom, w, h, d, ppi, lossyflag)) return ret;
  FET* created = had ? nullptr : *onistcom;
  FET* f = *onistcom;
  int ret = 0;
  if (n_cmpnts > 1) {
    ret = set_int(f, "NUM_COMPONENTS", n_cmpnts);
    // Each entry needs at most a colon, two 11-character ints and a comma, 24 in all. The first
    // has no colon, so four entries take up to 95 characters plus the terminator. Three components
    // sampled 1,1 give 1,1:1,1:1,1.
    char hv[4 * 24];
    size_t at = 0;
    for (int i = 0; i < n_cmpnts && i < 4 && !ret; ++i) {
      const int n = std::snprintf(hv + at, sizeof hv - at, "%s%d,%d", i ? ":" : "", hor_sampfctr[i], vrt_sampfctr[i]);
      if (n > 0) at += static_cast<size_t>(n);
    }
    if (!ret) ret = updatefet_ret("HV_FACTORS", hv, f);
    if (!ret) ret = set_int(f, "INTERLEAVE", intrlvflag);
  } else {
    ret = updatefet_ret("COLORSPACE", "GRAY", f);
  }
  if (!ret) ret = updatefet_ret("COMPRESSION", "JPEGL", f);
  if (!ret) ret = set_int(f, "JPEGL_PREDICT", predict);
  if (!ret) ret = set_count(f);
  if (ret) return fail(onistcom, created, ret);
  return 0;
}

// For more than one component the sampling factors follow from the colour space name: RGB has all
// planes at full size, YCbCr has a first plane with twice the samples in each direction. Another
// name then fails with -2.
int combine_jpegb_nistcom(FET** onistcom, int w, int h, int d, int ppi, int lossyflag, const char* colorspace,
                          int n_cmpnts, int intrlvflag, int quality) {
  const bool had = *onistcom != nullptr;
  if (int ret = combine_nistcom(onistcom, w, h, d, ppi, lossyflag)) return ret;
  FET* created = had ? nullptr : *onistcom;
  FET* f = *onistcom;
  int ret = updatefet_ret("COLORSPACE", colorspace, f);
  if (!ret && n_cmpnts > 1) {
    ret = set_int(f, "NUM_COMPONENTS", n_cmpnts);
    const char* hv = nullptr;
    if (std::strcmp(colorspace, "RGB") == 0) hv = "1,1:1,1:1,1";
    else if (std::strcmp(colorspace, "YCbCr") == 0) hv = "2,2:1,1:1,1";
    else {
      fprintf(stderr, "ERROR : combine_jpegb_nistcom : ");
      fprintf(stderr, "unknown/unsupported colorspace = %s\n", colorspace);
      ret = -2;
    }
    if (!ret) ret = updatefet_ret("HV_FACTORS", hv, f);
    if (!ret) ret = set_int(f, "INTERLEAVE", intrlvflag);
  }
  if (!ret) ret = updatefet_ret("COMPRESSION", "JPEGB", f);
  if (!ret) ret = set_int(f, "JPEGB_QUALITY", quality);
  if (!ret) ret = set_count(f);
  if (ret) return fail(onistcom, created, ret);
  return 0;
}

namespace {

// Takes out the compression name and the codec's own parameter and recounts, so a list describing
// a decoded image no longer names a codec. A 9-item WSQ list becomes 7, with COLORSPACE and LOSSY
// kept.
int del_codec(FET* nistcom, const char* param) {
  if (int ret = deletefet_ret("COMPRESSION", nistcom)) return ret;
  if (int ret = deletefet_ret(param, nistcom)) return ret;
  return set_count(nistcom);
}

// Compares only the leading characters, so text after the header name is not checked here. Null
// counts as not a NISTCOM.
bool is_nistcom(const char* text) { return text && std::strncmp(text, NCM_HEADER, std::strlen(NCM_HEADER)) == 0; }

}  // namespace

int del_wsq_nistcom(FET* nistcom) { return del_codec(nistcom, "WSQ_BITRATE"); }
int del_jpegl_nistcom(FET* nistcom) { return del_codec(nistcom, "JPEGL_PREDICT"); }
int del_jpegb_nistcom(FET* nistcom) { return del_codec(nistcom, "JPEGB_QUALITY"); }

namespace {

template <typename Combine>
int put_nistcom(uint16_t marker, const char* comment_text, Combine combine, uint8_t* odata, int oalloc, int* olen) {
  // Stays null unless the caller's comment is itself a NISTCOM; the combine callable then starts a
  // new list. A supplied NISTCOM is thus updated and written once, not duplicated.
  FET* nistcom = nullptr;
  if (is_nistcom(comment_text)) {
    if (int ret = string2fet(&nistcom, comment_text)) return ret;
  }
  // If combine made the list itself it has already freed it and set the pointer to null, so
  // freefet does nothing; a list parsed above is still ours and is freed here.
  if (int ret = combine(&nistcom)) {
    freefet(nistcom);
    return ret;
  }
  char* text = nullptr;
  int ret = fet2string(&text, nistcom);
  freefet(nistcom);
  if (ret) return ret;
  ret = putc_comment(marker, text, static_cast<int>(std::strlen(text)), odata, oalloc, olen);
  std::free(text);
  if (ret) return ret;
  // Ordinary text follows in a second segment. The NISTCOM goes first, so readers that stop at it
  // need not pass the text.
  if (comment_text && *comment_text && !is_nistcom(comment_text))
    ret = putc_comment(marker, comment_text, static_cast<int>(std::strlen(comment_text)), odata, oalloc, olen);
  return ret;
}

}  // namespace

int putc_nistcom_wsq(const char* comment_text, int w, int h, int d, int ppi, int lossyflag, float r_bitrate,
                     uint8_t* odata, int oalloc, int* olen) {
  return put_nistcom(
      COM_WSQ, comment_text,
      [&](FET** f) { return combine_wsq_nistcom(f, w, h, d, ppi, lossyflag, r_bitrate); }, odata, oalloc, olen);
}

int putc_nistcom_jpegl(const char* comment_text, int w, int h, int d, int ppi, int lossyflag, int n_cmpnts,
                       const int* hor_sampfctr, const int* vrt_sampfctr, int predict, uint8_t* odata, int oalloc,
                       int* olen) {
  return put_nistcom(
      COM_JPEGL, comment_text,
      [&](FET** f) {
        // The fixed 0 is the interleave flag, which the caller of this writer cannot choose.
        return combine_jpegl_nistcom(f, w, h, d, ppi, lossyflag, n_cmpnts, hor_sampfctr, vrt_sampfctr, 0, predict);
      },
      odata, oalloc, olen);
}

// Returns the first NISTCOM found before the image blocks, as a list the caller frees. Finding
// none is a success with *onistcom null, so callers have to test both the result and the pointer.
int getc_nistcom_wsq(FET** onistcom, const uint8_t* idata, int ilen) {
  const uint8_t* p = idata;
  const uint8_t* e = idata + ilen;
  uint16_t marker;
  *onistcom = nullptr;
  if (int ret = getc_marker_wsq(&marker, SOI_WSQ_CLASS, &p, e)) return ret;
  while (true) {
    if (int ret = getc_marker_wsq(&marker, ANY_WSQ, &p, e)) return ret;
    if (marker == SOB_WSQ) return 0;
    // These markers have no length field or body, so skipping a segment here would misread the
    // following bytes as a length.
    if (marker == SOI_WSQ || marker == EOI_WSQ) continue;
    if (marker == COM_WSQ) {
      char* text = nullptr;
      if (int ret = getc_comment(&text, &p, e)) return ret;
      if (is_nistcom(text)) {
        FET* f = nullptr;
        const int ret = string2fet(&f, text);
        std::free(text);
        if (ret) return ret;
        *onistcom = f;
        return 0;
      }
      std::free(text);
      continue;
    }
    if (int ret = getc_skip_marker_segment(marker, &p, e)) return ret;
  }
}

// Reads the whole file from its beginning, wherever the position stood, and puts the position back
// afterwards. The file must be seekable, so a pipe fails at ftell.
int read_nistcom_wsq(FET** onistcom, FILE* f) {
  const long pos = ftell(f);
  if (pos < 0) return -2;
  if (fseek(f, 0, SEEK_END) != 0) return -3;
  const long size = ftell(f);
  // The parser takes its length as an int, hence the upper limit.
  if (size < 0 || size > 0x7FFFFFFF || fseek(f, 0, SEEK_SET) != 0) return -3;
  // The extra byte keeps the request above zero for an empty file, where malloc could otherwise
  // return null.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!buf) return -2;
  const size_t got = fread(buf, 1, static_cast<size_t>(size), f);
  int ret = got == static_cast<size_t>(size) ? getc_nistcom_wsq(onistcom, buf, static_cast<int>(size)) : -30;
  std::free(buf);
  // The position is restored even after a parse error, whose code is kept. If only the restoring
  // fails, the list is freed so that an error never hands one back.
  if (fseek(f, pos, SEEK_SET) != 0 && ret == 0) {
    freefet(*onistcom);
    *onistcom = nullptr;
    ret = -4;
  }
  return ret;
}

int getc_nistcom_jpegl(FET** onistcom, const uint8_t* idata, int ilen) {
  const uint8_t* p = idata;
  const uint8_t* e = idata + ilen;
  *onistcom = nullptr;
  uint16_t marker;
  if (int ret = getc_ushort(&marker, &p, e)) return ret;
  if (marker != 0xFFD8) {
    fprintf(stderr, "ERROR : getc_nistcom_jpegl : No SOI marker. {%d}\n", marker);
    return -2;
  }
  while (true) {
    if (int ret = getc_ushort(&marker, &p, e)) return ret;
    // A marker has FF as its high byte; anything else means the walk has lost its place among the
    // segments.
    if ((marker & 0xFF00) != 0xFF00) {
      fprintf(stderr, "ERROR : getc_nistcom_jpegl : no marker found {%04X}\n", marker);
      return -6;
    }
    // Start of scan: entropy-coded data follows, which has no segment lengths to step over. No
    // NISTCOM was found, and that is still a success.
    if (marker == 0xFFDA) return 0;
    if (marker == COM_JPEGL) {
      char* text = nullptr;
      if (int ret = getc_comment(&text, &p, e)) return ret;
      if (is_nistcom(text)) {
        FET* f = nullptr;
        const int ret = string2fet(&f, text);
        std::free(text);
        if (ret) return ret;
        *onistcom = f;
        return 0;
      }
      std::free(text);
      continue;
    }
    if (int ret = getc_skip_marker_segment(marker, &p, e)) return ret;
  }
}

namespace {

// Takes over the list and frees it on every path. Without a list, or with a PPI item that has no
// value, the answer is -1; a list lacking the PPI item is an error.
int ppi_of(FET* nistcom, int* oppi) {
  if (!nistcom) {
    *oppi = -1;
    return 0;
  }
  char* value = nullptr;
  const int ret = extractfet_ret(&value, "PPI", nistcom);
  freefet(nistcom);
  if (ret) return ret;
  *oppi = value ? parse_decimal_int(value) : -1;
  std::free(value);
  return 0;
}

}  // namespace

int getc_ppi_wsq(int* oppi, const uint8_t* idata, int ilen) {
  FET* nistcom = nullptr;
  if (int ret = getc_nistcom_wsq(&nistcom, idata, ilen)) return ret;
  return ppi_of(nistcom, oppi);
}

int read_ppi_wsq(int* oppi, FILE* f) {
  const long pos = ftell(f);
  if (pos < 0) {
    fprintf(stderr, "ERROR : read_ppi_wsq : ");
    fprintf(stderr, "ftell : couldn't determine current position\n");
    return -2;
  }
  if (fseek(f, 0, SEEK_SET) != 0) {
    fprintf(stderr, "ERROR : read_ppi_wsq : ");
    fprintf(stderr, "fseek : couldn't set pointer to start of file\n");
    return -3;
  }
  FET* nistcom = nullptr;
  int ret = read_nistcom_wsq(&nistcom, f);
  if (ret) {
    fseek(f, pos, SEEK_SET);
    return ret;
  }
  // The result is kept in a local until the file position is back, so *oppi changes only when the
  // whole call succeeds.
  int ppi = -1;
  ret = ppi_of(nistcom, &ppi);
  if (fseek(f, pos, SEEK_SET) != 0) {
    fprintf(stderr, "ERROR : read_ppi_wsq : ");
    fprintf(stderr, "fseek : couldn't reset file pointer\n");
    return -6;
  }
  if (ret) return ret;
  *oppi = ppi;
  return 0;
}

namespace {

// Copies SOI (and for lossless JPEG the JFIF segment), the comments right after, the new
// comment, then the rest.
int add_comment(uint8_t** odata, int* olen, const uint8_t* idata, int ilen, const char* comment_text, uint16_t com,
                bool jfif, const char* who) {
  if (!comment_text || !*comment_text) {
    fprintf(stderr, "ERROR : %s : empty comment passed\n", who);
    return -2;
  }
  const size_t cs = std::strlen(comment_text);
  // A segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533 for text.
  if (cs > 65533) {
    fprintf(stderr, "ERROR : %s : comment of %zu bytes does not fit a segment\n", who, cs);
    return -2;
  }
  const uint8_t* p = idata;
  const uint8_t* e = idata + ilen;
  uint16_t marker;
  if (int ret = getc_ushort(&marker, &p, e)) return ret;
  auto skip_segment = [&]() -> int {
    uint16_t len;
    if (int ret = getc_ushort(&len, &p, e)) return ret;
    // A length below 2 could not even cover its own field, and the remainder has to lie inside the
    // stream. A length of 12 therefore needs 10 more bytes.
    if (len < 2 || static_cast<int64_t>(len) - 2 > e - p) {
      fprintf(stderr, "ERROR : %s : segment of length %d passes the end of the stream\n", who, len);
      return -40;
    }
    p += len - 2;
    return 0;
  };
  if (jfif) {
    if (int ret = getc_ushort(&marker, &p, e)) return ret;
    if (int ret = skip_segment()) return ret;
  }
  // Stepping over the comments already there puts the new one after them, so an existing NISTCOM
  // stays ahead of it.
  while (e - p >= 2 && ((p[0] << 8) | p[1]) == com) {
    p += 2;
    if (int ret = skip_segment()) return ret;
  }
  const int64_t head = p - idata;
  // Four bytes hold the marker and the length: a 1000-byte stream with a 10-byte comment grows to
  // 1014.
  const int64_t total = static_cast<int64_t>(ilen) + 4 + static_cast<int64_t>(cs);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (!out) {
    fprintf(stderr, "ERROR : %s : malloc : odata\n", who);
    return -3;
  }
  std::memcpy(out, idata, static_cast<size_t>(head));
  int len = static_cast<int>(head);
  if (int ret = putc_comment(com, comment_text, static_cast<int>(cs), out, static_cast<int>(total), &len)) {
    std::free(out);
    return ret;
  }
  std::memcpy(out + len, p, static_cast<size_t>(ilen - head));
  len += static_cast<int>(ilen - head);
  *odata = out;
  *olen = len;
  return 0;
}

}  // namespace

int add_comment_wsq(uint8_t** odata, int* olen, const uint8_t* idata, int ilen, const char* comment_text) {
  return add_comment(odata, olen, idata, ilen, comment_text, COM_WSQ, false, "add_comment_wsq");
}

int add_comment_jpegl(uint8_t** odata, int* olen, const uint8_t* idata, int ilen, const char* comment_text) {
  return add_comment(odata, olen, idata, ilen, comment_text, COM_JPEGL, true, "add_comment_jpegl");
}

// Prints each comment that precedes the first block, NISTCOM or not, and stops there with success,
// so comments placed between later blocks are not shown.
int print_comments_wsq(const uint8_t* idata, int ilen) {
  const uint8_t* p = idata;
  const uint8_t* e = idata + ilen;
  uint16_t marker;
  if (int ret = getc_marker_wsq(&marker, SOI_WSQ_CLASS, &p, e)) return ret;
  while (true) {
    if (int ret = getc_marker_wsq(&marker, ANY_WSQ, &p, e)) return ret;
    if (marker == SOB_WSQ) return 0;
    if (marker == SOI_WSQ || marker == EOI_WSQ) continue;
    if (marker == COM_WSQ) {
      char* text = nullptr;
      if (int ret = getc_comment(&text, &p, e)) return ret;
      printf("%s\n", text);
      std::free(text);
      continue;
    }
    if (int ret = getc_skip_marker_segment(marker, &p, e)) return ret;
  }
}

}  // namespace wsq
