// Placeholder until this stage has AVX-512 kernels of its own; the table
// uses the AVX2 ones meanwhile.
#include "detector/kernels_avx512.h"
