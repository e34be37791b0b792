// Forced into every unit (-include) of a measurement build that must behave as on a processor
// without AVX-512: the module's resolver takes its AVX2 kernel (ICV_FORCE_AVX2), and in the
// commits whose host chose its kernels by the compiler's feature test that test sees no AVX-512
// feature (later hosts are narrowed at run time with ICV_HOST_KERNEL=avx2). Used by
// bench/build_avx2_only.sh only; no shipped build includes it.
#pragma once
#define ICV_FORCE_AVX2 1
// A function-like macro is not expanded again inside its own replacement, so the inner name is
// the compiler's built-in: every feature but the AVX-512 ones is answered as the processor has it.
#define __builtin_cpu_supports(feature) \
    (__builtin_strncmp((feature), "avx512", 6) != 0 && __builtin_cpu_supports(feature))
