#include "apps/facescan/detect_report.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "model/diagnostics.h"

namespace facescan::cli {

namespace {

using json = nlohmann::ordered_json;

// The detector's floats go into the document as doubles, which hold them
// exactly; the writer prints the shortest text that reads back as the same
// double, and so as the same float.
json detectionJson(const ReportedDetection& reported) {
    const Detection& d = reported.detection;
    return json{
        {"x", double(d.x)},
        {"y", double(d.y)},
        {"size", double(d.size)},
        {"score", double(d.score)},
        {"confidence", double(d.confidence)},
        {"candidateIndex", d.candidateIndex},
        {"pass", reported.box.pass},
        {"box", json{{"left", reported.box.left},
                     {"top", reported.box.top},
                     {"width", reported.box.width},
                     {"height", reported.box.height}}},
    };
}

// Stages that did not run are left out; those that ran always form a prefix.
json liveCounts(const FrameTrace& trace) {
    json counts = json::array();
    for (int32_t count : trace.afterStage) {
        if (count < 0) break;
        counts.push_back(count);
    }
    return counts;
}

json passJson(const PassReport& pass) {
    return json{
        {"width", pass.size.width},
        {"height", pass.size.height},
        {"firstStageCount", pass.firstStageCount},
        {"droppedCandidates", pass.trace.droppedCandidates},
        {"liveAfterStage", liveCounts(pass.trace)},
        {"groups", pass.trace.groups},
        {"droppedGroups", pass.trace.droppedGroups},
        {"detectionsBeforeOverlaps", pass.trace.beforeOverlaps},
        {"detections", pass.trace.detections},
    };
}

json imageJson(const ImageReport& report) {
    json image = {{"file", report.file}};
    if (report.frame >= 0) {
        image["frame"] = report.frame;
        image["timestamp"] = report.timestamp >= 0 ? json(double(report.timestamp) / 1e9) : json(nullptr);
    }
    if (report.detected) {
        image["width"] = report.size.width;
        image["height"] = report.size.height;
        image["detectorWidth"] = report.detectorSize.width;
        image["detectorHeight"] = report.detectorSize.height;
        image["firstStageCount"] = report.firstStageCount;
        image["liveAfterStage"] = liveCounts(report.trace);
        image["groups"] = report.trace.groups;
        image["droppedGroups"] = report.trace.droppedGroups;
        image["detectionsBeforeOverlaps"] = report.trace.beforeOverlaps;
        image["droppedCandidates"] = droppedCandidates(report);
        json passes = json::array();
        for (const PassReport& pass : report.passes) passes.push_back(passJson(pass));
        image["passes"] = std::move(passes);
        json detections = json::array();
        for (const ReportedDetection& d : report.detections) detections.push_back(detectionJson(d));
        image["detections"] = std::move(detections);
    }
    if (!report.error.empty()) image["error"] = report.error;
    return image;
}

} // namespace

std::string detectionLines(const ImageReport& report) {
    // A line per detection: a file name's own line breaks are escaped.
    std::string lines;
    const std::string frame = report.frame >= 0 ? "frame=" + std::to_string(report.frame) + " " : "";
    // The detector's own values with nine significant digits, enough to
    // give back every float exactly.
    for (const ReportedDetection& r : report.detections) {
        const Detection& d = r.detection;
        char values[320];
        std::snprintf(values, sizeof values,
                      "left=%.2f top=%.2f width=%.2f height=%.2f x=%.9g y=%.9g size=%.9g score=%.9g confidence=%.9g\n",
                      r.box.left, r.box.top, r.box.width, r.box.height, double(d.x), double(d.y), double(d.size),
                      double(d.score), double(d.confidence));
        lines += printableText(report.file) + ": " + frame + values;
    }
    return lines;
}

void printDetectionLines(const ImageReport& report, std::FILE* out) {
    std::fputs(detectionLines(report).c_str(), out);
}

int64_t droppedCandidates(const ImageReport& report) {
    int64_t dropped = 0;
    for (const PassReport& pass : report.passes) dropped += pass.trace.droppedCandidates;
    return dropped;
}

std::string jsonLine(const ImageReport& report) {
    return imageJson(report).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string jsonDocument(const std::string& model, int bias, const std::vector<ImageReport>& reports) {
    json images = json::array();
    for (const ImageReport& report : reports) images.push_back(imageJson(report));
    const json document = {{"model", model}, {"bias", bias}, {"images", std::move(images)}};
    // File names need not be UTF-8; a stray byte becomes U+FFFD rather than
    // costing the whole document.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace facescan::cli
