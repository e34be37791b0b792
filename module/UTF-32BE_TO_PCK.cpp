// The converter proper from UTF-32BE to PCK (Shift_JIS) bytes: the host's entry points, the
// conversion loop and the module's bindings of the replacement writers, over the mapping
// shared by the converters from Unicode to PCK (unicode_to_pck.inc, tables/to_pck.inc). The
// shared units iconv_common.cpp and iconv_wchar.cpp complete it. The tables are constant
// data; loading the module runs only its kernel's resolver, which reads the processor's
// identification. Nothing is allocated but the handle.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#define ICV_MODULE_INTERNAL
#include "icv.h"

namespace {

#include "tables/to_pck.inc"
#include "unicode_to_pck.inc"

using ModuleInput = Utf32BeInput;
using ModuleOutput = SjisOutput;
constexpr int32_t module_little_endian = 0;

}  // namespace

#include "unicode_to_pck_entries.inc"

extern "C" {

ssize_t __replace_hex(int byte, char **inbuf, char **outbuf, size_t *outbytesleft,
                      icv_state *cd, int kind) {
    return __replace_hex_ascii(byte & 0xFF, inbuf, outbuf, outbytesleft, cd, kind);
}

ssize_t __replace_invalid(char ** /*inbuf*/, char **outbuf, size_t *outbytesleft,
                          icv_state *cd) {
    return __replace_invalid_ascii(outbuf, outbytesleft, cd);
}

}  // extern "C"
