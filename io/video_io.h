// Reading of video files through GStreamer, frame by frame, into the same
// pictures the image reader gives.  Every file is outside input: each
// failure comes back as a short reason, with GStreamer's own text where it
// gave one, for the caller to print beside the file name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "io/image_io.h"

namespace facescan::io {

// One decoded frame.
struct VideoFrame {
    RgbImage image;          // upright, in the video's own pixels
    int64_t index = 0;       // the frame's place in the video, from its timestamp: frames the
                             // decoder lost are counted, so the numbers are the video's own
    int64_t timestamp = -1;  // stream time in nanoseconds; -1 when the stream gives none
    int64_t duration = -1;   // the length the file declares, in nanoseconds; -1 when unknown
};

// Starts GStreamer; once per process, before any other call here.
bool startVideoDecoding(std::string& error);

// Releases what GStreamer holds; after every decoding has ended.
void stopVideoDecoding();

// Decodes the file up to its first frame and gives that frame's size.
// Fails for a file GStreamer cannot decode, one without a video stream,
// one whose video has no decoder installed, and frames beyond
// kMaxDecodedPixels.
bool probeVideo(const std::string& path, ImageSize& size, std::string& error);

// Receives each frame in order and may take its picture; returns false,
// with error set, to stop.
using FrameHandler = std::function<bool(VideoFrame& frame, std::string& error)>;

// Decodes every frame of the video stream of the file, as fast as it goes,
// and hands each to onFrame.  Fails for a decoding error part way, with the
// frames before it delivered, and for a damaged or truncated video, once
// every frame it still has has been delivered: frames missing between two
// that arrive (a timestamp that jumps by more than a frame), and a video
// that ends before the length its container declares (a truncated file
// reaches its end like a whole one, and an AVI whose index is gone has its
// length recomputed from what is left, so its header is read for the
// length it was written with).
bool decodeVideo(const std::string& path, const FrameHandler& onFrame, std::string& error);

} // namespace facescan::io
