// The 0.75-scale pyramid: levels 1 to 11, each sampled without interpolation
// from the coarsest half-resolution image whose scale is not below its own.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Writes all w x h bytes of level images 1 to 11 (sizes from levels), packed
// with their own width.  levels[0] is the frame size and buildHalfPyramid
// must have run for the frame.  Sample positions past the whole-block area of
// the half-resolution image are clamped to its last column or row; a level
// whose source image is empty is filled with 0.  sourceColumns is working
// storage of at least levels[1].width entries, or kLevelCount - 1 times
// that with workers, which then sample the levels in bands of rows side by
// side, every level's columns found first.
// Row r of out, rows outStride bytes apart, gets the bytes of source row
// rows[r] at the count columns, each below sourceWidth: the sampling of
// the pyramid's levels and of the re-extracted patches, the scalar twin of
// the kernels' sampleColumns.
void sampleColumnsScalar(const uint8_t* const* rows, int rowCount, int sourceWidth, const int32_t* columns, int count,
                         uint8_t* out, int64_t outStride);

void buildScalePyramid(const PyramidLevel levels[kLevelCount], uint8_t* const levelImages[kLevelCount],
                       const uint8_t* const halfImages[kHalfCount], int32_t* sourceColumns,
                       WorkerPool* workers = nullptr);

} // namespace facescan
