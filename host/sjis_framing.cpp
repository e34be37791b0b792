// The Shift_JIS framing, through the kernel the dispatch chose.
#include "sjis_framing.h"

namespace icvhost {

FrameResult frame_sjis(const unsigned char *in, size_t len, uint32_t *out, size_t room) {
    return frame_sjis_with(best_kernel(), in, len, out, room);
}

}  // namespace icvhost
