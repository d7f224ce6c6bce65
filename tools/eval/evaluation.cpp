/*
 * Scores detections against annotated faces and turns the outcome into a curve, summary figures,
 * CSV text and a plot. matchFlags decides which detections hit a face; those flags, paired with
 * scores over a whole set, feed rankedPoints, which yields one running total per threshold. Points
 * from several offsets can be pooled and thinned by upperEnvelope before the rate, precision and
 * output functions read them. Points carry counts rather than shares, so the functions that need a
 * rate take the number of faces separately and give 0 when there are none.
 */
#include "tools/eval/evaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include "io/image_io.h"
#include "io/output_file.h"

namespace facescan::tools {

// Overlap area over the area of the union. Two 10 x 10 boxes shifted by 5 in x share 50 of 150, so
// the result is 1/3. Boxes that merely touch give 0, and the early return also keeps two negative
// extents from multiplying into a positive area.
double boxIoU(const GroundTruthBox& a, const GroundTruthBox& b) {
    const double ix = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const double iy = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (ix <= 0 || iy <= 0) return 0.0;
    const double inter = ix * iy;
    const double areaA = (a.x2 - a.x1) * (a.y2 - a.y1);
    const double areaB = (b.x2 - b.x1) * (b.y2 - b.y1);
    return inter / (areaA + areaB - inter);
}

// For example, size 40 with factor 1.5 gives a half side of 30, so a centre at x = 100 spans 70 to
// 130.
GroundTruthBox detectionBox(const PhotoDetection& d, double factor) {
    const double half = d.size * factor / 2;
    return {d.x - half, d.y - half, d.x + half, d.y + half};
}

std::vector<bool> matchFlags(const std::vector<PhotoDetection>& detections, const std::vector<GroundTruthBox>& faces,
                             double factor, double minIoU) {
    // Sorts indices instead of the detections, so that the flags can be returned in the caller's
    // order. The stable sort settles equal scores by their input order, which keeps the result
    // repeatable.
    std::vector<size_t> order(detections.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return detections[a].score > detections[b].score; });
    std::vector<bool> taken(faces.size(), false);
    std::vector<bool> matched(detections.size(), false);
    for (size_t i : order) {
        const GroundTruthBox box = detectionBox(detections[i], factor);
        // Starting from minIoU makes the threshold and the search for the largest overlap one
        // test. An overlap equal to minIoU counts, and of two equally good faces the later one
        // wins.
        double best = minIoU;
        int bestFace = -1;
        for (size_t f = 0; f < faces.size(); ++f) {
            // A face is used up by the first detection that takes it, so a second, lower-scored
            // detection on the same face needs another free face or stays unmatched.
            if (taken[f]) continue;
            const double iou = boxIoU(box, faces[f]);
            if (iou >= best) {
                best = iou;
                bestFace = int(f);
            }
        }
        if (bestFace >= 0) {
            taken[size_t(bestFace)] = true;
            matched[i] = true;
        }
    }
    return matched;
}

MatchCount matchDetections(const std::vector<PhotoDetection>& detections, const std::vector<GroundTruthBox>& faces,
                           double factor, double minIoU) {
    MatchCount count;
    // The conditional picks one of the two counters itself, not a copy, and the increment applies
    // to it.
    for (bool matched : matchFlags(detections, faces, factor, minIoU)) ++(matched ? count.truePositives : count.falsePositives);
    return count;
}

// Lowers the threshold one detection at a time and records the totals so far. Scores 9, 7, 7 with
// flags true, false, true give (tp, fp) = (0, 0), (1, 0) at 9 and (2, 1) at 7.
std::vector<CurvePoint> rankedPoints(std::vector<RankedDetection> detections, double offset) {
    std::stable_sort(detections.begin(), detections.end(),
                     [](const RankedDetection& a, const RankedDetection& b) { return a.score > b.score; });
    std::vector<CurvePoint> points{{offset, 0, 0, 1e30}};
    int tp = 0, fp = 0;
    for (size_t i = 0; i < detections.size(); ++i) {
        ++(detections[i].matched ? tp : fp);
        // Detections with equal scores pass a threshold together, so a point is added only after
        // the last of them. A point in between would describe a result no threshold can produce.
        // The index test comes first to keep i + 1 in range.
        if (i + 1 < detections.size() && detections[i + 1].score == detections[i].score) continue;
        points.push_back({offset, tp, fp, double(detections[i].score)});
    }
    return points;
}

// Within one false-positive count the highest true-positive count sorts first, so one pass that
// keeps strict improvements is enough. As (fp, tp), the points (0, 3), (2, 3), (2, 5), (4, 4)
// reduce to (0, 3), (2, 5).
std::vector<CurvePoint> upperEnvelope(std::vector<CurvePoint> points) {
    std::stable_sort(points.begin(), points.end(), [](const CurvePoint& a, const CurvePoint& b) {
        return a.falsePositives != b.falsePositives ? a.falsePositives < b.falsePositives
                                                    : a.truePositives > b.truePositives;
    });
    std::vector<CurvePoint> best;
    for (const CurvePoint& p : points) {
        if (best.empty() || p.truePositives > best.back().truePositives) best.push_back(p);
    }
    return best;
}

// Looks at every point, so the curve may come in any order. If none is within maxFalse the rate is
// 0.
double detectionRateAt(const std::vector<CurvePoint>& curve, int faces, int maxFalse) {
    int best = 0;
    for (const CurvePoint& p : curve) {
        if (p.falsePositives <= maxFalse) best = std::max(best, p.truePositives);
    }
    return faces > 0 ? double(best) / faces : 0.0;
}

// Sums rectangles, each as wide as the step in recall and as high as the best precision from there
// on. With 4 faces and ranked flags true, false, true, the points are (0.25, 1), (0.25, 0.5) and
// (0.5, 0.667), giving 0.25 * 1 + 0.25 * 0.667 = 0.417.
double averagePrecision(const std::vector<CurvePoint>& curve, int faces) {
    if (faces <= 0) return 0.0;
    // (recall, precision) pairs, with precision made non-increasing in
    // recall by taking the best precision at any higher recall.
    std::vector<std::pair<double, double>> points;
    for (const CurvePoint& p : curve) {
        const int detections = p.truePositives + p.falsePositives;
        // The point of the empty set has no precision: it would divide zero by zero.
        if (detections == 0) continue;
        points.emplace_back(double(p.truePositives) / faces, double(p.truePositives) / detections);
    }
    std::sort(points.begin(), points.end());
    double area = 0.0;
    double previousRecall = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
        double precision = 0.0;
        // Points of equal recall are sorted by rising precision, but the search runs to the end of
        // the list, so the first of them already sees the best. The others add zero width.
        for (size_t j = i; j < points.size(); ++j) precision = std::max(precision, points[j].second);
        area += (points[i].first - previousRecall) * precision;
        previousRecall = points[i].first;
    }
    return area;
}

std::string curveCsv(const std::vector<CurvePoint>& curve, int faces) {
    std::string out = "bias_offset,confidence_threshold,false_positives,true_positives,detection_rate\n";
    char line[160];
    for (const CurvePoint& p : curve) {
        std::snprintf(line, sizeof line, "%.6f,%.6g,%d,%d,%.6f\n", p.offset, p.threshold, p.falsePositives,
                      p.truePositives, faces > 0 ? double(p.truePositives) / faces : 0.0);
        out += line;
    }
    return out;
}

namespace {

// A 5 x 7 pixel font of the few characters the plot's axes need, one row
// a byte from the top, the leftmost pixel in bit 4.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}}, {'a', {0x00, 0x00, 0x0e, 0x01, 0x0f, 0x11, 0x0f}},
    {'c', {0x00, 0x00, 0x0e, 0x10, 0x10, 0x11, 0x0e}}, {'d', {0x01, 0x01, 0x0d, 0x13, 0x11, 0x11, 0x0f}},
    {'e', {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e}}, {'f', {0x06, 0x09, 0x08, 0x1c, 0x08, 0x08, 0x08}},
    {'i', {0x04, 0x00, 0x0c, 0x04, 0x04, 0x04, 0x0e}}, {'l', {0x0c, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}}, {'o', {0x00, 0x00, 0x0e, 0x11, 0x11, 0x11, 0x0e}},
    {'p', {0x00, 0x00, 0x1e, 0x11, 0x1e, 0x10, 0x10}}, {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
    {'s', {0x00, 0x00, 0x0e, 0x10, 0x0e, 0x01, 0x1e}}, {'t', {0x08, 0x08, 0x1c, 0x08, 0x08, 0x09, 0x06}},
    {'v', {0x00, 0x00, 0x11, 0x11, 0x11, 0x0a, 0x04}},
};
constexpr int kGlyphWidth = 5, kGlyphHeight = 7, kGlyphAdvance = 6;

const Glyph* glyphFor(char c) {
    for (const Glyph& g : kGlyphs)
        if (g.c == c) return &g;
    return nullptr; // a space, or a character the plot never writes
}

// A packed RGB picture with just enough drawing for the plot. Lines and text both end in set,
// which drops pixels outside the picture, so callers may draw across the edge.
struct Canvas {
    int width;
    int height;
    std::vector<uint8_t> rgb;
    void set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        uint8_t* p = rgb.data() + (size_t(y) * width + x) * 3;
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
    void line(double x0, double y0, double x1, double y1, uint8_t r, uint8_t g, uint8_t b) {
        // One step more than the longer axis, so neighbouring samples are less than a pixel apart
        // and the line has no gaps. It is also at least 1, which keeps the division for t valid
        // when both ends coincide.
        const int steps = int(std::max(std::abs(x1 - x0), std::abs(y1 - y0))) + 1;
        for (int i = 0; i <= steps; ++i) {
            const double t = double(i) / steps;
            const int x = int(std::lround(x0 + (x1 - x0) * t));
            const int y = int(std::lround(y0 + (y1 - y0) * t));
            set(x, y, r, g, b);
            set(x + 1, y, r, g, b);
            set(x, y + 1, r, g, b);
        }
    }
    // text at scale times the font's size, its top left corner at (x, y);
    // upright text runs upwards from (x, y), its glyphs' tops to the left.
    void text(int x, int y, const std::string& text, int scale, bool upright = false) {
        for (size_t i = 0; i < text.size(); ++i) {
            const Glyph* g = glyphFor(text[i]);
            // Skipping still leaves a gap of one character, since positions come from the index i
            // and not from a running cursor.
            if (g == nullptr) continue;
            for (int row = 0; row < kGlyphHeight; ++row)
                for (int col = 0; col < kGlyphWidth; ++col) {
                    // Column 0 is the leftmost pixel and sits in bit 4, so the shift runs from 4
                    // down to 0.
                    if (!(g->rows[row] >> (kGlyphWidth - 1 - col) & 1)) continue;
                    const int along = int(i) * kGlyphAdvance + col;
                    for (int a = 0; a < scale; ++a)
                        for (int b = 0; b < scale; ++b) {
                            // A quarter turn anticlockwise: distance along the text goes up the
                            // picture and glyph rows go to the right.
                            if (upright) set(x + row * scale + b, y - along * scale - a, 0, 0, 0);
                            else set(x + along * scale + a, y + row * scale + b, 0, 0, 0);
                        }
                }
        }
    }
    // The last character needs no gap after it, hence the - 1. "100%" at scale 2 is (4 * 6 - 1) *
    // 2 = 46 pixels wide.
    static int textWidth(const std::string& text, int scale) {
        return text.empty() ? 0 : (int(text.size()) * kGlyphAdvance - 1) * scale;
    }
};

} // namespace

// Draws back to front: grid, axes, labels, then the curve on top. maxFalse must be positive, since
// the horizontal scale divides by it.
io::RgbImage curveImage(const std::vector<CurvePoint>& curve, int faces, int maxFalse) {
    Canvas canvas{640, 480, std::vector<uint8_t>(640 * 480 * 3, 255)};
    const double left = 80, right = 620, top = 20, bottom = 410;
    // Counts beyond maxFalse are held at the right edge. With maxFalse = 100, a count of 65 falls
    // at 80 + 540 * 0.65 = 431.
    auto px = [&](double fp) { return left + (right - left) * std::min(fp, double(maxFalse)) / maxFalse; };
    // Picture rows grow downwards, so the rate is subtracted from the bottom: 0.5 lies at 410 -
    // 195 = 215.
    auto py = [&](double rate) { return bottom - (bottom - top) * rate; };
    // Grid: every 10% of detection rate, and the reported false-positive counts.
    for (int k = 0; k <= 10; ++k) canvas.line(left, py(k / 10.0), right, py(k / 10.0), 220, 220, 220);
    for (int fp : {10, 31, 50, 65, 78, 95, 167}) {
        if (fp <= maxFalse) canvas.line(px(fp), top, px(fp), bottom, 220, 220, 220);
    }
    canvas.line(left, bottom, right, bottom, 0, 0, 0);
    canvas.line(left, top, left, bottom, 0, 0, 0);
    // Ticks with their values: the rate every 10%, the false positives in
    // four equal steps.
    constexpr int kScale = 2;
    for (int k = 0; k <= 10; ++k) {
        const int y = int(std::lround(py(k / 10.0)));
        canvas.line(left - 6, y, left, y, 0, 0, 0);
        const std::string label = std::to_string(k * 10) + "%";
        // Right-aligned, ending 10 pixels left of the axis to clear the 6-pixel tick, and centred
        // on it vertically.
        canvas.text(int(left) - 10 - Canvas::textWidth(label, kScale), y - kGlyphHeight * kScale / 2, label, kScale);
    }
    for (int k = 0; k <= 4; ++k) {
        // Integer division, so labels may be rounded down: 167 gives 0, 41, 83, 125 and 167. The
        // tick is placed at the rounded count, so label and position agree.
        const int fp = maxFalse * k / 4;
        const int x = int(std::lround(px(fp)));
        canvas.line(x, bottom, x, bottom + 6, 0, 0, 0);
        const std::string label = std::to_string(fp);
        canvas.text(x - Canvas::textWidth(label, kScale) / 2, int(bottom) + 10, label, kScale);
    }
    const std::string xTitle = "false positives", yTitle = "detection rate";
    canvas.text(int((left + right) / 2) - Canvas::textWidth(xTitle, kScale) / 2, int(bottom) + 36, xTitle, kScale);
    // Upright text grows upwards from its start, so centring adds half its length to y instead of
    // subtracting it.
    canvas.text(4, int((top + bottom) / 2) + Canvas::textWidth(yTitle, kScale) / 2, yTitle, kScale, true);
    // The curve: the best detection rate at each false-positive count.
    std::vector<CurvePoint> sorted = curve;
    // The curve is drawn from left to right and the loop stops at the first count beyond maxFalse;
    // both depend on this order.
    std::sort(sorted.begin(), sorted.end(), [](const CurvePoint& a, const CurvePoint& b) {
        return a.falsePositives < b.falsePositives ||
               (a.falsePositives == b.falsePositives && a.truePositives < b.truePositives);
    });
    double lastX = px(0), lastY = py(0.0);
    int best = 0;
    for (const CurvePoint& p : sorted) {
        if (p.falsePositives > maxFalse) break;
        // The running maximum keeps the drawn line from falling when a point with more false
        // positives found fewer faces.
        best = std::max(best, p.truePositives);
        const double x = px(p.falsePositives);
        const double y = py(faces > 0 ? double(best) / faces : 0.0);
        // Drawn as steps: level at the old rate up to the new count, then straight up. A sloping
        // line would suggest rates between points that were not measured.
        canvas.line(lastX, lastY, x, lastY, 200, 0, 0);
        canvas.line(x, lastY, x, y, 200, 0, 0);
        lastX = x;
        lastY = y;
    }
    // Carries the last rate to the right edge, as allowing more false positives cannot lower the
    // best rate reached.
    canvas.line(lastX, lastY, right, lastY, 200, 0, 0);
    return io::RgbImage{canvas.width, canvas.height, std::move(canvas.rgb)};
}

// The picture is encoded in memory first, so a failed encoding does not touch the file at path. A
// failed write leaves its reason in error through writeOutputFile.
bool writeCurvePng(const std::string& path, const std::vector<CurvePoint>& curve, int faces, int maxFalse,
                   std::string& error) {
    std::vector<uint8_t> bytes;
    if (!io::encodePng(curveImage(curve, faces, maxFalse), bytes)) {
        error = "cannot encode the PNG";
        return false;
    }
    return io::writeOutputFile(path, bytes, error);
}

} // namespace facescan::tools
