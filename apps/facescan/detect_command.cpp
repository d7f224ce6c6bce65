// `facescan detect`: the detector on image and video files.
//
// Each image, and each frame of a video, becomes the frame a camera would
// deliver, bottom-up BGR, and runs through processFrame exactly as a live
// frame does.  The detector works on that frame with its pixel order
// reversed, that is on the picture mirrored left to right, and at the
// working size (fitted to 640 x 480 and enlarged by --upscale); boxes are
// mapped back to the picture as given.  A file is an image when its first
// bytes say so; any other file is handed to GStreamer as a video.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "apps/facescan/commands.h"
#include "apps/facescan/detect_report.h"
#include "io/image_io.h"
#include "io/video_io.h"
#include "detector/process_frame.h"
#include "detector/worker_pool.h"
#include "apps/installed_model.h"
#include "model/model_check.h"
#include "io/still_image.h"
#include "model/model_loader.h"
#include "io/output_file.h"

#ifndef FACESCAN_INSTALLED_MODEL
#error "FACESCAN_INSTALLED_MODEL must name the model file that is installed with the program"
#endif

namespace facescan::cli {

namespace {

namespace fs = std::filesystem;

using namespace facescan::io;

// Bound of a detector sized for --upscale: the detector's buffers take
// about 120 bytes a pixel, so this allows some 2 GB per thread.
constexpr int64_t kMaxWorkingPixels = int64_t(4096) * 4096;

// The sizes the detector runs a picture at, largest first.
struct ImagePlan {
    ImageSize original;           // the image as decoded
    std::vector<ImageSize> passes;
};

struct Job {
    std::string path;
    std::string outPath; // empty: no annotated copy
    ImagePlan plan;      // for a video, that of its first frame
    bool video = false;
    const std::vector<uint8_t>* bytes = nullptr; // standard input's picture, read before the run
};

// What the run prints on standard output.
enum class OutputForm {
    lines,        // one line per detection
    jsonDocument, // one JSON document at the end: images only
    jsonLines,    // one JSON object a line, per image and per video frame
};

// what and why may carry file names, whose control characters are escaped
// so that each message stays one line.
void printError(const std::string& what, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "facescan: %s: %s\n", printableText(what).c_str(), printableText(why).c_str());
}

// Still images are searched at their own size in two phases unless told
// otherwise; a video's frames as the live program searches them.
StillOptions stillOptions(const DetectOptions& options, bool video) {
    StillOptions still;
    still.upscale = options.upscale;
    if (options.fit.width > 0) still.fit = options.fit;
    else if (video && !options.native) still.fit = ImageSize{kDefaultCapacityWidth, kDefaultCapacityHeight};
    still.phases = options.phases > 0 ? options.phases : (video ? 1 : 2);
    return still;
}

ImagePlan planImage(ImageSize original, const DetectOptions& options, bool video) {
    return ImagePlan{original, planPasses(original, stillOptions(options, video))};
}

bool workingSizeAllowed(ImageSize size) {
    return int64_t(size.width) * size.height <= kMaxWorkingPixels;
}

RgbImage uprightRgbImage(const std::vector<uint8_t>& frame, ImageSize size) {
    RgbImage image{size.width, size.height, std::vector<uint8_t>(frame.size())};
    const size_t rowBytes = size_t(size.width) * 3;
    for (int y = 0; y < size.height; ++y) {
        const uint8_t* from = frame.data() + size_t(size.height - 1 - y) * rowBytes;
        uint8_t* to = image.pixels.data() + size_t(y) * rowBytes;
        for (size_t i = 0; i < rowBytes; i += 3) {
            to[i] = from[i + 2];
            to[i + 1] = from[i + 1];
            to[i + 2] = from[i];
        }
    }
    return image;
}

// Runs the detector on one picture at every planned size and merges what
// the passes find; frame receives the first pass's frame with the boxes
// drawn.
bool detectPicture(DetectorState& state, const RgbImage& image, const ImagePlan& plan, int bias, ImageReport& report,
                   std::vector<uint8_t>& frame) {
    report.size = plan.original;
    report.detectorSize = plan.passes.front();
    StillResult result;
    if (!detectStill(state, image, plan.passes, bias, result, report.error)) return false;
    report.firstStageCount = result.passes.front().firstStageCount;
    report.trace = result.passes.front().trace;
    report.passes = std::move(result.passes);
    report.detections = std::move(result.detections);
    frame = std::move(result.frame);
    report.detected = true;
    return true;
}

void detectImage(DetectorState& state, const Job& job, const DetectOptions& options, ImageReport& report) {
    RgbImage image;
    if (job.bytes != nullptr ? !decodeImageData(*job.bytes, image, report.error)
                             : !readImage(job.path, image, report.error))
        return;
    if (image.width != job.plan.original.width || image.height != job.plan.original.height) {
        report.error = "the file changed while it was being read";
        return;
    }
    std::vector<uint8_t> frame;
    if (!detectPicture(state, image, job.plan, options.bias, report, frame) || job.outPath.empty()) return;
    std::string why;
    if (!writePngFile(job.outPath, uprightRgbImage(frame, job.plan.passes.front()), why))
        report.error = "cannot write " + job.outPath + ": " + why;
}

std::string sizeText(ImageSize size) { return std::to_string(size.width) + " x " + std::to_string(size.height); }

// Collects what each job prints and writes it in input order.  A video's
// lines arrive while it runs: job i's are written as they come once every
// earlier job is done, and held until then.
class OutputQueue {
public:
    explicit OutputQueue(size_t count) : jobs_(count) {}

    void append(size_t index, std::string text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_[index].pending += text;
        }
        changed_.notify_all();
    }

    void finish(size_t index) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_[index].done = true;
        }
        changed_.notify_all();
    }

    // Writes job index's text to out as it comes, until the job is done.
    void drain(size_t index, std::FILE* out) {
        for (;;) {
            std::string text;
            bool done = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                Entry& job = jobs_[index];
                changed_.wait(lock, [&] { return job.done || !job.pending.empty(); });
                text.swap(job.pending);
                done = job.done;
            }
            if (!text.empty()) {
                std::fputs(text.c_str(), out);
                std::fflush(out);
            }
            if (done) return;
        }
    }

private:
    struct Entry {
        std::string pending;
        bool done = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> jobs_;
};

// Each frame is planned on its own size, since a stream may change size
// part way; one that outgrows the detector set up for the first stops the
// video rather than being cut.
bool detectVideoFrame(DetectorState& state, const Job& job, const DetectOptions& options, VideoFrame& frame,
                      OutputForm form, OutputQueue& queue, size_t index, std::string& error) {
    ImageReport report;
    report.file = job.path;
    report.frame = frame.index;
    report.timestamp = frame.timestamp;
    const ImageSize size{frame.image.width, frame.image.height};
    const ImagePlan plan = planImage(size, options, true);
    const std::string which = "frame " + std::to_string(frame.index) + ": ";
    const ImageSize largest = largestPass(plan.passes);
    if (largest.width > state.capacityWidth || largest.height > state.capacityHeight) {
        error = which + "the picture grew to " + sizeText(size) + " pixels, beyond the detector set up for " +
                sizeText(job.plan.original);
        return false;
    }
    const RgbImage image = std::move(frame.image);
    std::vector<uint8_t> detectorFrame;
    if (!detectPicture(state, image, plan, options.bias, report, detectorFrame)) {
        error = which + report.error;
        return false;
    }
    queue.append(index, form == OutputForm::jsonLines ? jsonLine(report) : detectionLines(report));
    return true;
}

// Tells how far a long video has got, every few seconds, when the error
// stream is a terminal that someone watches; a log or a pipe gets only the
// results and the errors.
class VideoProgress {
public:
    explicit VideoProgress(const std::string& file)
        : file_(file), shown_(::isatty(STDERR_FILENO) == 1), last_(std::chrono::steady_clock::now()) {}

    void frameDone(const VideoFrame& frame) {
        if (!shown_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kInterval) return;
        last_ = now;
        std::string text = "facescan: " + file_ + ": frame " + std::to_string(frame.index);
        if (frame.timestamp >= 0) {
            char at[96];
            const double seconds = double(frame.timestamp) / 1e9, length = double(frame.duration) / 1e9;
            if (frame.duration > 0)
                std::snprintf(at, sizeof at, ", %.1f s of %.1f s (%.0f%%)", seconds, length,
                              std::min(100.0, 100.0 * seconds / length));
            else
                std::snprintf(at, sizeof at, ", %.1f s", seconds);
            text += at;
        }
        std::fprintf(stderr, "%s\n", text.c_str());
    }

private:
    static constexpr std::chrono::seconds kInterval{2};
    std::string file_;
    bool shown_;
    std::chrono::steady_clock::time_point last_;
};

void detectVideo(DetectorState& state, const Job& job, const DetectOptions& options, OutputForm form,
                 OutputQueue& queue, size_t index, ImageReport& report) {
    VideoProgress progress(job.path);
    const FrameHandler onFrame = [&](VideoFrame& frame, std::string& error) {
        if (!detectVideoFrame(state, job, options, frame, form, queue, index, error)) return false;
        progress.frameDone(frame);
        return true;
    };
    decodeVideo(job.path, onFrame, report.error);
}

std::string defaultModel(std::string& error) {
    std::error_code ignored;
    if (fs::exists("korva.dat", ignored)) return "korva.dat";
    const std::string installed = installedModelPath(FACESCAN_INSTALLED_MODEL);
    if (fs::exists(installed, ignored)) return installed;
    error = "neither korva.dat here nor " + installed + " exists; give one with --model";
    return {};
}

// The loader reports each problem of a model file and goes on with what it
// could read, as the live program must.  Here a model with variables
// missing or cut short would find faces that are not there, or none, and
// report that as a result, so it is refused: a trial load on the smallest
// detector tells, before any input is looked at.
bool modelUsable(const std::string& path, std::string& error) {
    error = modelFileProblem(path);
    if (!error.empty()) return false;
    DetectorState probe{};
    const ModelLoad load = loadModelQuietly(probe, path, kWindow, kWindow);
    releaseModel(probe);
    printModelDiagnostics(stderr, "facescan", path, load.lines);
    if (load.damage > 0) {
        error = damagedModelText(load);
        return false;
    }
    if (!load.allocated) {
        error = "cannot set up the detector";
        return false;
    }
    return true;
}

std::string outputName(const std::string& image) {
    if (image == kStandardInputName) return "stdin-faces.png";
    return fs::path(image).stem().string() + "-faces.png";
}

// Decides where each annotated copy goes.  A directory takes one
// IMAGE-faces.png per image; any other path is one file for one image.
// Copies that would land on one another or on an input are refused before
// anything is written.
bool planOutputs(const DetectOptions& options, std::vector<Job>& jobs) {
    if (options.out.empty()) return true;
    std::error_code code;
    const bool namedDirectory = options.out.back() == '/';
    const bool directory = fs::is_directory(options.out, code);
    if (namedDirectory && !directory) {
        printError("--out " + options.out, "no such directory");
        return false;
    }
    if (!directory && jobs.size() > 1) {
        printError("--out " + options.out, "several images need a directory for their copies");
        return false;
    }
    std::map<std::string, std::string> taken;
    for (Job& job : jobs) {
        job.outPath = directory ? (fs::path(options.out) / outputName(job.path)).string() : options.out;
        const std::string key = fs::weakly_canonical(job.outPath, code).string();
        auto [where, added] = taken.emplace(code ? job.outPath : key, job.path);
        if (!added) {
            printError("--out", "the copies of " + where->second + " and " + job.path + " would both be " +
                                    job.outPath);
            return false;
        }
    }
    // The same file under another name, or a hard link to it, is found by
    // its device and inode.
    std::set<std::pair<dev_t, ino_t>> inputs;
    for (const Job& job : jobs) {
        struct stat status {};
        if (job.path != kStandardInputName && ::stat(job.path.c_str(), &status) == 0)
            inputs.emplace(status.st_dev, status.st_ino);
    }
    for (const Job& job : jobs) {
        struct stat status {};
        if (::stat(job.outPath.c_str(), &status) == 0 && inputs.count({status.st_dev, status.st_ino})) {
            printError("--out", job.outPath + " is one of the input images; it is not overwritten");
            return false;
        }
    }
    // Refused before any work, so that a run is not spent on copies that
    // cannot be written; the write itself checks again.
    for (const Job& job : jobs) {
        const std::string problem = outputPathProblem(job.outPath);
        if (!problem.empty()) {
            printError("--out " + job.outPath, problem);
            return false;
        }
    }
    return true;
}

// Loads one detector per thread.  The model's messages were shown by the
// trial load and are the same every time.
bool loadDetectors(std::vector<DetectorState>& states, const std::string& model, ImageSize capacity) {
    for (DetectorState& state : states) {
        if (!loadModelQuietly(state, model, capacity.width, capacity.height).allocated) return false;
    }
    return true;
}

void runWorker(DetectorState& state, const std::vector<Job>& jobs, const std::vector<size_t>& pending,
               std::atomic<size_t>& next, const DetectOptions& options, OutputForm form,
               std::vector<ImageReport>& reports, OutputQueue& queue) {
    for (size_t k = next++; k < pending.size(); k = next++) {
        const size_t index = pending[k];
        try {
            if (jobs[index].video) detectVideo(state, jobs[index], options, form, queue, index, reports[index]);
            else detectImage(state, jobs[index], options, reports[index]);
        } catch (const std::bad_alloc&) {
            reports[index].detected = false;
            reports[index].detections.clear();
            reports[index].error = "out of memory";
        }
        queue.finish(index);
    }
}

// A video's own lines have been written as they came; what remains is its
// outcome.
void printReport(const ImageReport& report, const Job& job, OutputForm form) {
    if (form == OutputForm::lines) printDetectionLines(report, stdout);
    if (form == OutputForm::jsonLines && (!job.video || !report.error.empty()))
        std::fputs(jsonLine(report).c_str(), stdout);
    std::fflush(stdout);
    const int64_t dropped = droppedCandidates(report);
    if (dropped > 0 && !job.video) {
        printError(report.file, "warning: " + std::to_string(dropped) +
                                    " first-stage windows did not fit the candidate list, so the coarsest "
                                    "levels (the largest faces) were not fully searched");
    }
    if (!report.error.empty()) printError(report.file, report.error);
}

// Standard input holds one picture, read whole before any detection.  It
// is not tried as a video: GStreamer would need to read it a second time.
bool probeStandardInput(Job& job, std::vector<uint8_t>& bytes, const DetectOptions& options, std::string& error) {
    if (!readStandardInput(bytes, error)) return false;
    ImageSize size;
    bool otherFormat = false;
    if (!probeImageData(bytes, size, error, &otherFormat)) {
        if (otherFormat) error += "; standard input is read as a still image only";
        return false;
    }
    job.plan = planImage(size, options, false);
    job.bytes = &bytes;
    return true;
}

// Files that are no image go to GStreamer, started on the first of them.
bool probeVideoFile(Job& job, const DetectOptions& options, bool& videoStarted, std::string& error) {
    std::string why;
    if (!videoStarted && !(videoStarted = startVideoDecoding(why))) {
        error += "; it cannot be tried as a video: " + why;
        return false;
    }
    ImageSize size;
    if (!probeVideo(job.path, size, why)) {
        error += " nor a video (" + why + ")";
        return false;
    }
    if (!job.outPath.empty()) {
        error = "a video gets no annotated copy; give it without --out";
        return false;
    }
    job.plan = planImage(size, options, true);
    job.video = true;
    return true;
}

} // namespace

int runDetectCommand(const DetectOptions& options) {
    std::string model = options.model;
    std::string why;
    if (model.empty() && (model = defaultModel(why)).empty()) {
        printError("no model", why);
        return kExitModel;
    }
    if (!modelUsable(model, why)) {
        printError("cannot use the model " + model, why);
        return kExitModel;
    }

    std::vector<Job> jobs;
    for (const std::string& path : options.images) jobs.push_back(Job{path, {}, {}});
    if (std::count(options.images.begin(), options.images.end(), kStandardInputName) > 1) {
        printError("-", "standard input can be read once only; give - once");
        return kExitUsage;
    }
    if (!planOutputs(options, jobs)) return kExitUsage;

    std::vector<ImageReport> reports(jobs.size());
    std::vector<size_t> pending;
    ImageSize capacity{kDefaultCapacityWidth, kDefaultCapacityHeight};
    bool videoStarted = false, anyVideo = false;
    std::vector<uint8_t> standardInput;
    for (size_t i = 0; i < jobs.size(); ++i) {
        reports[i].file = jobs[i].path;
        ImageSize size;
        bool otherFormat = false;
        if (jobs[i].path == kStandardInputName) {
            if (!probeStandardInput(jobs[i], standardInput, options, reports[i].error)) continue;
        } else if (probeImage(jobs[i].path, size, reports[i].error, &otherFormat)) {
            jobs[i].plan = planImage(size, options, false);
        } else if (!otherFormat || !probeVideoFile(jobs[i], options, videoStarted, reports[i].error)) {
            continue;
        }
        reports[i].error.clear();
        anyVideo = anyVideo || jobs[i].video;
        const ImageSize working = largestPass(jobs[i].plan.passes);
        if (!workingSizeAllowed(working)) {
            reports[i].error = "detecting at " + std::to_string(working.width) + " x " +
                               std::to_string(working.height) + " pixels needs a detector larger than the " +
                               std::to_string(kMaxWorkingPixels / 1000000) + " megapixels allowed; lower --upscale";
            continue;
        }
        capacity.width = std::max(capacity.width, working.width);
        capacity.height = std::max(capacity.height, working.height);
        pending.push_back(i);
    }
    // Several sizes share one capacity; one too large in total is refused too.
    if (int64_t(capacity.width) * capacity.height > kMaxWorkingPixels) {
        printError("these images", "together they need a detector of " + std::to_string(capacity.width) + " x " +
                                       std::to_string(capacity.height) +
                                       " pixels, more than allowed; run the wide and the tall ones apart");
        if (videoStarted) stopVideoDecoding();
        return kExitUsage;
    }
    // A video's frames cannot wait for a document that ends the run.
    const OutputForm form = options.jsonLines ? OutputForm::jsonLines
                            : !options.json ? OutputForm::lines
                            : anyVideo      ? OutputForm::jsonLines
                                            : OutputForm::jsonDocument;

    const size_t threadCount = std::min<size_t>(size_t(options.threads), pending.size());
    std::vector<DetectorState> states(threadCount);
    if (!loadDetectors(states, model, capacity)) {
        for (DetectorState& state : states) releaseModel(state);
        if (videoStarted) stopVideoDecoding();
        printError("cannot set up the detector", "no memory for frames of " + std::to_string(capacity.width) +
                                                     " x " + std::to_string(capacity.height) + " pixels");
        return kExitModel;
    }

    // Each detector its own pool: the stages of its frame are split into
    // ranges of candidates, which gives the same bits as one thread.
    std::vector<std::unique_ptr<WorkerPool>> pools;
    if (options.frameThreads > 1) {
        for (DetectorState& state : states) {
            pools.push_back(std::make_unique<WorkerPool>(options.frameThreads));
            state.workers = pools.back().get();
        }
    }

    OutputQueue queue(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        if (!reports[i].error.empty()) queue.finish(i);
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (DetectorState& state : states)
        threads.emplace_back(runWorker, std::ref(state), std::cref(jobs), std::cref(pending), std::ref(next),
                             std::cref(options), form, std::ref(reports), std::ref(queue));

    bool allProcessed = true;
    for (size_t i = 0; i < reports.size(); ++i) {
        queue.drain(i, stdout);
        printReport(reports[i], jobs[i], form);
        allProcessed = allProcessed && reports[i].error.empty();
    }
    for (std::thread& thread : threads) thread.join();
    for (DetectorState& state : states) releaseModel(state);
    if (videoStarted) stopVideoDecoding();

    if (form == OutputForm::jsonDocument) std::fputs(jsonDocument(model, options.bias, reports).c_str(), stdout);
    // Output that did not arrive is told, and made a failure, by main.
    return allProcessed ? kExitOk : kExitFailure;
}

} // namespace facescan::cli
