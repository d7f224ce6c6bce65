/*
 * Checks the training samples and the annotation readers against inputs whose right answer is
 * known beforehand. For the samples, a bright square is painted where the face is said to be,
 * faceFrames cuts its frames, and the square is measured again in each frame and compared with the
 * reported window. The reader tests write small text files under /tmp and check what is accepted,
 * what is refused and, for most refusals, the message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/datasets.h"
#include "tools/train/samples.h"

namespace facescan::tools {
namespace {

// A dark photo with one bright square where the face is said to be.
RgbImage photoWithSquare(int width, int height, const FaceBox& face) {
    RgbImage photo{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 20)};
    // The face is given by its centre and side: centre 70 and side 40 paint columns 50 to 89. The
    // square must lie inside the photo, as the indices are not checked.
    for (int y = int(face.y - face.size / 2); y < int(face.y + face.size / 2); ++y) {
        for (int x = int(face.x - face.size / 2); x < int(face.x + face.size / 2); ++x) {
            for (int c = 0; c < 3; ++c) photo.pixels[(size_t(y) * width + x) * 3 + c] = 230;
        }
    }
    return photo;
}

// The centre and side of the bright area of a grey frame.
Window brightArea(const GreyImage& grey) {
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < grey.height; ++y) {
        for (int x = 0; x < grey.width; ++x) {
            // 125 is halfway between the dark 20 and the bright 230, so softening a straight edge
            // leaves the crossing about where the edge was.
            if (grey.pixels[size_t(y) * grey.width + x] > 125) {
                sx += x;
                sy += y;
                n += 1;
            }
        }
    }
    // The side comes from the area, which holds for a square: 1600 bright pixels give 40. Without
    // a bright pixel the result is NaN, and the EXPECT_NEAR checks then fail.
    return {float(sx / n), float(sy / n), float(std::sqrt(n))};
}

// Wherever the augmentation cuts, turns, shrinks or mirrors, the face window
// it reports must sit on the face in the detector's (mirrored) grey frame.
TEST(Samples, FaceWindowFollowsTheFaceThroughEveryAugmentation) {
    // The face lies off the photo's middle, at 70 of 200 columns, so a window that missed the
    // mirroring would land near 130 and be noticed.
    const FaceBox face{70, 60, 40};
    const RgbImage photo = photoWithSquare(200, 150, face);
    FaceAugment augment;
    augment.perFace = 12;
    augment.minSize = 20;
    augment.rotationChance = 0.0;
    augment.rampChance = 0.0;
    // Chance 0 softens no frame and chance 1 softens each, so both paths are tested whatever the
    // random draws are.
    for (double blur : {0.0, 1.0}) {
        augment.blurChance = blur;
        const std::vector<Frame> frames = faceFrames(photo, {face}, 5, augment, 99);
        ASSERT_EQ(frames.size(), 12u);
        for (const Frame& frame : frames) {
            ASSERT_EQ(frame.faces.size(), 1u);
            const Window bright = brightArea(frame.grey);
            const Window& w = frame.faces[0];
            // The tolerance grows with the window because a pixel of rounding in the photo scales
            // along with it: at side 20 the centre may be off by 3 pixels and the side by 4.
            EXPECT_NEAR(bright.x, w.x, 0.1 * w.size + 1) << "frame " << frame.grey.width << "x" << frame.grey.height;
            EXPECT_NEAR(bright.y, w.y, 0.1 * w.size + 1);
            EXPECT_NEAR(bright.size, w.size, 0.15 * w.size + 1);
            EXPECT_GE(frame.faceKeys[0], 0);
        }
    }
}

TEST(Samples, FacesTooSmallToShrinkGiveNoFrames) {
    // With the default options a face of side 15 yields an empty list, so callers must expect
    // photos that contribute no frame.
    const FaceBox face{50, 50, 15};
    const RgbImage photo = photoWithSquare(100, 100, face);
    EXPECT_TRUE(faceFrames(photo, {face}, 1, FaceAugment{}, 1).empty());
}

TEST(Samples, WindowOverlap) {
    // Windows are centre and side. In the second case they span 5 to 15 and 10 to 20, sharing 5 x
    // 10 = 50 of a union of 100 + 100 - 50 = 150; in the last, the small one covers 100 of 400.
    const struct {
        Window a, b;
        double iou;
    } cases[] = {
        {{10, 10, 10}, {10, 10, 10}, 1.0},
        {{10, 10, 10}, {15, 10, 10}, 50.0 / 150.0},
        {{10, 10, 10}, {30, 10, 10}, 0.0},
        {{10, 10, 20}, {10, 10, 10}, 0.25},
    };
    for (const auto& c : cases) EXPECT_NEAR(windowIoU(c.a, c.b), c.iou, 1e-9);
}

TEST(Datasets, BadGroundTruthLinesAreRefused) {
    // The accepted text has two lines for one image, which must become one photo with two boxes.
    // The refused ones lack a number, have left beyond right, or name a file outside the image
    // folder.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"a.jpg 1 2 30 40\na.jpg 5 5 9 9\n", true},
        {"a.jpg 1 2 30\n", false},
        {"a.jpg 30 2 1 40\n", false},
        {"../b.jpg 1 2 30 40\n", false},
        {"/etc/b.jpg 1 2 30 40\n", false},
    };
    for (const auto& c : cases) {
        const std::string file = "/tmp/facescan-gt-test.txt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(file) << c.text;
        std::vector<GroundTruthPhoto> photos;
        std::string error;
        EXPECT_EQ(readGroundTruth(file, "/images", photos, error), c.ok) << c.text;
        if (c.ok) {
            ASSERT_EQ(photos.size(), 1u);
            EXPECT_EQ(photos[0].boxes.size(), 2u);
            EXPECT_EQ(photos[0].path, "/images/a.jpg");
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(Datasets, BadEyeLinesAreRefusedWithTheirLine) {
    const struct {
        const char* text;
        const char* reason; // nullptr: read
    } cases[] = {
        {"a.jpg 10 20 30 20\n", nullptr},
        {"a.jpg 1e308 20 30 20\n", "a.jpg-eyes.txt:1: eye position out of range"},
        {"a.jpg 10 20 30 20\nb.jpg 10 -2e7 30 20\n", "a.jpg-eyes.txt:2: eye position out of range"},
        {"a.jpg 10 20 inf 20\n", "expected <image> lx ly rx ry"},
        {"../b.jpg 10 20 30 20\n", "image name must stay inside the image folder"},
        {"sub/../../b.jpg 10 20 30 20\n", "image name must stay inside the image folder"},
        {"/etc/b.jpg 10 20 30 20\n", "image name must stay inside the image folder"},
    };
    // The name has to end in a.jpg-eyes.txt, since the expected messages contain that ending
    // followed by the line number.
    const std::string file = "/tmp/facescan-" + std::to_string(getpid()) + "-a.jpg-eyes.txt";
    for (const auto& c : cases) {
        std::ofstream(file) << c.text;
        std::vector<AnnotatedPhoto> photos;
        std::string error;
        EXPECT_EQ(readEyeFile(file, "/images", photos, error), c.reason == nullptr) << c.text;
        if (c.reason == nullptr) {
            ASSERT_EQ(photos.size(), 1u);
            EXPECT_EQ(photos[0].path, "/images/a.jpg");
        } else {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
    std::remove(file.c_str());
}

// /dev/zero never ends and the FIFO has no writer, so a reader that did not look at the file type
// first could run or wait forever here.
TEST(Datasets, AnnotationsMustBeRegularFiles) {
    const std::string fifo = "/tmp/facescan-" + std::to_string(getpid()) + "-gt-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file : {std::string("/tmp"), std::string("/dev/null"), std::string("/dev/zero"), fifo}) {
        std::vector<GroundTruthPhoto> photos;
        std::vector<AnnotatedPhoto> eyes;
        std::string error;
        EXPECT_FALSE(readGroundTruth(file, "/images", photos, error)) << file;
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        EXPECT_FALSE(readEyeFile(file, "/images", eyes, error)) << file;
    }
    // mkfifo fails on an existing name, so a FIFO left behind would break a later run that
    // happened to get the same process id.
    std::remove(fifo.c_str());
}

} // namespace
} // namespace facescan::tools
