// The one list of kernels that every kernel test runs: the scalar form and the vector kernels,
// each where the processor has what it needs. The module's fast path has each as a build that
// forces it (support.h, kernels()); the host's codecs have each by name (codec_support.h,
// runnable_kernels()). Both lists come from here, so a new kernel is tested everywhere once
// it is named here.
#pragma once

namespace icvtest {

enum class Isa { scalar, avx2, avx512 };
constexpr Isa every_isa[] = {Isa::scalar, Isa::avx2, Isa::avx512};

inline const char *isa_name(Isa isa) {
    switch (isa) {
    case Isa::scalar: return "scalar";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
    }
    return "?";
}

// True when this processor runs the module's fast-path kernel for `isa` (AVX-512 F, BW and
// VL for the AVX-512 one).
inline bool module_kernel_runs(Isa isa) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    switch (isa) {
    case Isa::scalar: return true;
    case Isa::avx2: return __builtin_cpu_supports("avx2");
    case Isa::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }
    return false;
#else
    return isa == Isa::scalar;
#endif
}

}  // namespace icvtest
