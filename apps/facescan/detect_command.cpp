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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/facescan/commands.h"
#include "apps/facescan/detect_report.h"
#include "io/image_io.h"
#include "io/video_io.h"
#include "detector/process_frame.h"
#include "detector/worker_pool.h"
#include "apps/installed_model.h"
#include "model/mat_file.h"
#include "detector/overlay_drawing.h"
#include "io/still_image.h"
#include "model/model_loader.h"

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

ImageSize largestPass(const ImagePlan& plan) {
    ImageSize largest{0, 0};
    for (ImageSize pass : plan.passes) {
        largest.width = std::max(largest.width, pass.width);
        largest.height = std::max(largest.height, pass.height);
    }
    return largest;
}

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

void printError(const std::string& what, const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "facescan: %s: %s\n", what.c_str(), why.c_str());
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

// The picture at one pass's size, resized from the original each time.
bool passImage(const RgbImage& original, ImageSize size, RgbImage& out) {
    if (size.width == original.width && size.height == original.height) {
        out = original;
        return true;
    }
    if (size.width <= original.width && size.height <= original.height) return shrinkImage(original, size.width, size.height, out);
    return enlargeImage(original, size.width, size.height, out);
}

// What one pass found, in the report's terms.
void addPass(const DetectorState& state, ImageSize working, ImageSize original, int pass, const FrameTrace& trace,
             int firstStageCount, ImageReport& report) {
    report.passes.push_back(PassReport{working, firstStageCount, trace});
    for (int32_t i = 0; i < state.detectionCount; ++i) {
        const Detection& d = state.detections[i];
        ReportedDetection reported{d, stillBox(d, working, original, pass, i), {}};
        std::copy(state.candidates[d.candidateIndex].patch, state.candidates[d.candidateIndex].patch + kWindowPixels,
                  reported.patch.begin());
        report.detections.push_back(reported);
    }
}

// The merged boxes drawn into the first pass's frame, as the live program
// draws its own: each box where the detector would have put it, and the
// thumbnails of the first ones along the top.
void drawMerged(const ImageReport& report, ImageSize working, std::vector<uint8_t>& frame) {
    std::vector<Candidate> patches(report.detections.size());
    std::vector<Detection> boxes;
    const double sx = double(working.width) / report.size.width;
    const double sy = double(working.height) / report.size.height;
    for (size_t i = 0; i < report.detections.size(); ++i) {
        const StillBox& b = report.detections[i].box;
        std::copy(report.detections[i].patch.begin(), report.detections[i].patch.end(), patches[i].patch);
        Detection d{};
        d.x = float(working.width - 0.5 - (b.left + b.width / 2) * sx);
        d.y = float((b.top + b.height / 2) * sy - 0.5);
        d.size = float(std::sqrt(b.width * sx * b.height * sy));
        d.candidateIndex = int32_t(i);
        boxes.push_back(d);
        int cx, cy, r;
        if (boxPlacement(d, working.width, working.height, cx, cy, r)) drawBox(frame.data(), working.width, working.height, cx, cy, r);
    }
    drawThumbnails(frame.data(), working.width, working.height, patches.data(), boxes.data(), int32_t(boxes.size()));
}

// Runs the detector on one picture at every planned size and merges what
// the passes find; frame receives the first pass's frame with the boxes
// drawn.
bool detectPicture(DetectorState& state, const RgbImage& image, const ImagePlan& plan, int bias, ImageReport& report,
                   std::vector<uint8_t>& frame) {
    report.size = plan.original;
    report.detectorSize = plan.passes.front();
    const bool several = plan.passes.size() > 1;
    std::vector<uint8_t> passFrame;
    for (size_t p = 0; p < plan.passes.size(); ++p) {
        const ImageSize working = plan.passes[p];
        RgbImage scaled;
        if (!passImage(image, working, scaled)) {
            report.error = "cannot resize the picture";
            return false;
        }
        passFrame = bottomUpBgrFrame(scaled);
        if (p == 0 && several) frame = passFrame;
        FrameTrace trace{};
        int firstStageCount = 0;
        const FrameStatus status = processFrame(state, passFrame.data(), working.width, working.height, firstStageCount,
                                                bias, &trace);
        if (status != FrameStatus::ok) {
            report.error = frameStatusText(status);
            return false;
        }
        if (p == 0) {
            report.firstStageCount = firstStageCount;
            report.trace = trace;
            if (!several) frame = std::move(passFrame);
        }
        addPass(state, working, plan.original, int(p), trace, firstStageCount, report);
    }
    if (several) {
        std::vector<StillBox> boxes;
        for (const ReportedDetection& d : report.detections) boxes.push_back(d.box);
        std::vector<ReportedDetection> merged;
        for (const StillBox& box : mergePasses(boxes)) {
            for (const ReportedDetection& d : report.detections) {
                if (d.box.pass == box.pass && d.box.index == box.index) merged.push_back(d);
            }
        }
        report.detections = std::move(merged);
        drawMerged(report, plan.passes.front(), frame);
    }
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
    const ImageSize largest = largestPass(plan);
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

void detectVideo(DetectorState& state, const Job& job, const DetectOptions& options, OutputForm form,
                 OutputQueue& queue, size_t index, ImageReport& report) {
    const FrameHandler onFrame = [&](VideoFrame& frame, std::string& error) {
        return detectVideoFrame(state, job, options, frame, form, queue, index, error);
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
// could read, as the live program must.  A file that is not a model at all,
// without even the first-stage threshold and the stage count, is refused
// here instead of running a detector that silently finds nothing.
bool modelUsable(const std::string& path, std::string& error) {
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    std::fclose(probe);
    std::error_code code;
    if (fs::is_directory(path, code)) {
        error = "is a directory";
        return false;
    }
    MatFile file(path.c_str());
    for (const char* name : {"fb", "nfullstages"}) {
        if (file.findVariable(name).count() < 1) {
            error = std::string("not a model file: it holds no variable ") + name;
            return false;
        }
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
    return true;
}

// Loads one detector per thread.  The model's diagnostics, if any, are the
// same for every load and are shown once: later loads write them nowhere.
bool loadDetectors(std::vector<DetectorState>& states, const std::string& model, ImageSize capacity) {
    for (size_t i = 0; i < states.size(); ++i) {
        std::fflush(stderr);
        int savedError = -1;
        if (i > 0) {
            const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (quiet >= 0) {
                savedError = ::dup(STDERR_FILENO);
                if (savedError >= 0) ::dup2(quiet, STDERR_FILENO);
                ::close(quiet);
            }
        }
        const bool loaded = loadModel(states[i], model.c_str(), capacity.width, capacity.height);
        std::fflush(stderr);
        if (savedError >= 0) {
            ::dup2(savedError, STDERR_FILENO);
            ::close(savedError);
        }
        if (!loaded) return false;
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
        const ImageSize working = largestPass(jobs[i].plan);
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
    const OutputForm form = !options.json ? OutputForm::lines
                            : anyVideo    ? OutputForm::jsonLines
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
    if (std::fflush(stdout) != 0) {
        printError("standard output", std::strerror(errno));
        return kExitFailure;
    }
    return allProcessed ? kExitOk : kExitFailure;
}

} // namespace facescan::cli
