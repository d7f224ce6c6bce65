// A program of someone else's, built against an installed facescan: the
// installed model found on its own, a picture searched, misuse caught.
#include <facescan/facescan.h>

#include <cstdio>
#include <vector>

int main() {
    try {
        facescan::Detector detector;
        std::vector<unsigned char> grey(320 * 240);
        for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>((i * 7) % 251);
        const std::vector<facescan::Face> faces = detector.detect(grey.data(), 320, 240, 320, facescan::PixelFormat::grey);
        std::printf("facescan %s, model %s: %zu faces\n", facescan::version(), detector.model().c_str(), faces.size());
        detector.detect(grey.data(), 320, 240, 100, facescan::PixelFormat::grey);
    } catch (const facescan::Error& error) {
        std::printf("caught: %s\n", error.what());
        return 0;
    }
    std::printf("a short stride went unnoticed\n");
    return 1;
}
