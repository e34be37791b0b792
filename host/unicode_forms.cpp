// The UTF-32BE encoding, through the kernel the dispatch chose.
#include "unicode_forms.h"

namespace icvhost {

EncodeResult encode_utf32be(UnicodeForm form, const unsigned char *in, size_t len, unsigned char *out,
                            size_t room) {
    return encode_utf32be_with(best_kernel(), form, in, len, out, room);
}

}  // namespace icvhost
