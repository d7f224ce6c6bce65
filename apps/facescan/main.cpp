// facescan: the detector on the command line.
#include <CLI/CLI.hpp>

#include "apps/facescan/commands.h"

namespace {

constexpr const char* kExitCodes =
    "Exit codes: 0 success, 1 some input failed, 2 bad arguments, 3 model or detector set-up failed.";

constexpr const char* kDetectFooter =
    "Output: one line per face found,\n"
    "  IMAGE: left=L top=T width=W height=H x=X y=Y size=S score=C\n"
    "where left, top, width and height are the box in the image as given (upright, in its own pixels,\n"
    "pixel i spanning [i, i + 1)), and x, y, size and score are the detector's own values: the window\n"
    "centre in the mirrored picture it works on, at its working size, the window side and the score.\n"
    "Images without faces print nothing.  With --json, one document instead: per image its size,\n"
    "the detector's frame size, firstStageCount, liveAfterStage (live candidates after each stage that\n"
    "ran), groups, droppedGroups, detectionsBeforeOverlaps and the detections (x, y, size, score,\n"
    "candidateIndex, box); images that failed carry an error.  Floats read back bit for bit.\n"
    "Files that are not PNG, JPEG or PNM go to GStreamer as videos; each frame is searched like an\n"
    "image, fitted the same way, and its lines read IMAGE: frame=N left=L ....  With --json and a\n"
    "video among the files, the output is one JSON object a line instead of a document: per image\n"
    "the object above, per video frame the same fields with frame (from 0) and timestamp (seconds of\n"
    "stream time, null when unknown), and per file that failed its error.  A video that stops before\n"
    "the length its container declares is reported as truncated once its frames are printed.\n"
    "Images larger than 640 x 480 are shrunk to fit by area averaging unless --native is given;\n"
    "--upscale then enlarges the picture the detector sees.  --out writes the frame as the live\n"
    "program shows it, boxes and thumbnail strip included, at the detector's working size, as PNG;\n"
    "for a directory each copy is named IMAGE-faces.png.  Files that cannot be read are reported on\n"
    "the error stream and the others are still processed.\n";

} // namespace

int main(int argc, char** argv) {
    using namespace facescan::cli;
    CLI::App app{"facescan: finds upright frontal faces in images"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "facescan " FACESCAN_VERSION);
    app.footer(kExitCodes);

    ModelOptions modelOptions;
    CLI::App* model = app.add_subcommand("model", "Print what a model file holds");
    model->add_option("FILE", modelOptions.file, "MAT level-4 model file")->required();

    DetectOptions detectOptions;
    CLI::App* detect =
        app.add_subcommand("detect", "Find faces in PNG, JPEG and binary PGM/PPM images and in video files");
    detect->add_option("IMAGE", detectOptions.images, "Images and videos to search")->required();
    detect->add_option("--model", detectOptions.model,
                       "Model file (default: korva.dat in the working directory if present, else the "
                       "installed model)");
    detect->add_option("--bias", detectOptions.bias,
                       "User bias: each unit moves the last stage's threshold by 0.1; positive finds more");
    detect->add_flag("--json", detectOptions.json,
                     "Write JSON instead of lines: one document, or one object a line when videos are among the files");
    detect->add_option("--out", detectOptions.out,
                       "Annotated copy: a PNG file for one image, or a directory for several (images only)");
    detect->add_option("--threads", detectOptions.threads, "Files processed at once (a video's frames in turn)")
        ->check(CLI::Range(1, 256));
    detect->add_option("--frame-threads", detectOptions.frameThreads,
                       "Threads sharing the candidate stages of each frame (same results, less time per frame)")
        ->check(CLI::Range(1, 64));
    detect->add_flag("--native", detectOptions.native,
                     "Detect at the image's own size (up to 4096 x 4096) instead of fitting 640 x 480");
    detect->add_option("--upscale", detectOptions.upscale,
                       "Enlarge the picture by this factor before detection, to reach smaller faces")
        ->check(CLI::Range(1, 4));
    detect->footer(std::string(kDetectFooter) + kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (*model) return runModelCommand(modelOptions);
    if (*detect) return runDetectCommand(detectOptions);
    return kExitUsage;
}
