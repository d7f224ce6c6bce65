// facescan: the detector on the command line.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "apps/facescan/commands.h"
#include "apps/installed_model.h"
#include "io/output_file.h"

namespace {

// The text is shared: it is the footer of the program's own help and is appended to the footer of
// detect's help, so both state the same codes. A change in what run() or main() can return belongs
// here as well.
constexpr const char* kExitCodes =
    "Exit codes: 0 success, 1 some input failed or output was lost, 2 bad arguments, 3 model damaged or unreadable, or detector set-up failed.";

// The string is help text only and nothing reads values from it. The sizes, factors and limits it
// quotes are repeated by hand, so a change to the detector's behaviour or to an option in run()
// has to be carried over here.
constexpr const char* kDetectFooter =
    "Output: one line per face found,\n"
    "  IMAGE: left=L top=T width=W height=H x=X y=Y size=S score=C confidence=K\n"
    "where left, top, width and height are the box in the image as given (upright, in its own pixels,\n"
    "pixel i spanning [i, i + 1)), and x, y, size and score are the detector's own values: the window\n"
    "centre in the mirrored picture it works on, at its working size, the window side and the score.\n"
    "confidence is the highest score among the detections merged into the box: rank boxes by it.\n"
    "Images without faces print nothing.  With --json, one document instead: per image its size,\n"
    "the detector's frame size, firstStageCount, liveAfterStage (live candidates after each stage that\n"
    "ran), groups, droppedGroups, detectionsBeforeOverlaps, droppedCandidates (first-stage windows\n"
    "beyond the candidate list), passes (the same per pass) and the detections (x, y, size, score,\n"
    "confidence, candidateIndex, pass, box); images that failed carry an error.  Floats read back\n"
    "bit for bit.\n"
    "Files that are not PNG, JPEG or PNM go to GStreamer as videos; each frame is searched like an\n"
    "image, fitted the same way, and its lines read IMAGE: frame=N left=L ....  With --json and a\n"
    "video among the files, the output is one JSON object a line instead of a document: per image\n"
    "the object above, per video frame the same fields with frame (from 0) and timestamp (seconds of\n"
    "stream time, null when unknown), and per file that failed its error.  Frames are numbered by\n"
    "their timestamps, so frames that a damaged file lost leave their numbers out.  Once a video's\n"
    "frames are printed, missing frames and a video that stops before the length its container\n"
    "declares are reported as damage (exit status 1).  On a terminal, a long video's progress is\n"
    "shown on the error stream every two seconds.\n"
    "Images are searched at their own size up to 1920 x 1080 pixels (larger ones are shrunk to that\n"
    "many pixels by area averaging), in two passes: the picture itself and the picture shrunk by\n"
    "0.866, whose pyramid levels fall between the first's; boxes of the passes that overlap (IoU 0.3\n"
    "or more) are merged, the most confident kept.  A picture much larger than 640 x 480 is also\n"
    "searched fitted to 640 x 480, for faces larger than the detector's largest window.  The two\n"
    "passes cost about twice one.  --phases 1 runs one pass; --fit 640x480 searches the picture\n"
    "as the live program does (video frames always are, unless --native or --fit is given).\n"
    "--upscale enlarges the picture the detector sees.  --out writes the first pass's frame with the\n"
    "merged boxes and the thumbnail strip, as the live program draws them, as PNG; for a directory\n"
    "each copy is named IMAGE-faces.png.  Files that cannot be read are reported on the error stream\n"
    "and the others are still processed.\n";

// The enlargement is a whole factor; a fraction is refused for what it is
// rather than reported as out of range.
std::string wholeNumberFrom1To4(const std::string& text) {
    // The %c after the number catches anything left over, and only a count of exactly one passes.
    // "3" converts one item; "2.5" converts two, the 2 and the point; "two" converts none. Plain
    // %d would take "2.5" as 2.
    int value = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d%c", &value, &tail) != 1) return "expected a whole number from 1 to 4";
    // CLI11 reads an empty string from a check as acceptance and any other text as the error to
    // show, so 4 gives an empty string and 5 gives the message.
    return value >= 1 && value <= 4 ? std::string() : "expected a whole number from 1 to 4";
}

// Declared ahead so that main() can stand above the long definition. Both places are in the same
// unnamed namespace of this file, so they name one function.
int run(int argc, char** argv);

} // namespace

// Whatever the command, output that did not arrive is a failure.
int main(int argc, char** argv) {
    // run() is evaluated first, as an argument, so the command has finished writing before the
    // output is checked. It returns its status on each path instead of exiting, which lets help,
    // usage errors and both commands pass through this one call.
    return facescan::io::exitAfterOutput("facescan", run(argc, argv));
}

namespace {

int run(int argc, char** argv) {
    using namespace facescan::cli;
    CLI::App app{"facescan: finds upright frontal faces in images"};
    // Exactly one subcommand must be given. With none, parse() throws, and the catch below turns
    // that into the usage status.
    app.require_subcommand(1);
    // The two literals are joined at compile time, so FACESCAN_VERSION has to be defined as a
    // quoted string.
    app.set_version_flag("--version", "facescan " FACESCAN_VERSION);
    app.footer(kExitCodes);

    // The options bind to these fields by reference and parse() fills them in later, so the
    // structs have to live in run() itself, beyond the parsing.
    ModelOptions modelOptions;
    CLI::App* model = app.add_subcommand("model", "Print what a model file holds");
    model->add_option("FILE", modelOptions.file, "MAT level-4 model file")->required();

    DetectOptions detectOptions;
    CLI::App* detect =
        app.add_subcommand("detect", "Find faces in PNG, JPEG and binary PGM/PPM images and in video files");
    detect->add_option("IMAGE", detectOptions.images, "Images and videos to search; - reads one image from standard input")->required();
    detect->add_option("--model", detectOptions.model, std::string("Model file (default: ") + facescan::kModelLookupText + ")");
    detect->add_option("--bias", detectOptions.bias,
                       "User bias: each unit moves the last stage's threshold by 0.1; positive finds more");
    detect->add_flag("--json", detectOptions.json,
                     "Write JSON instead of lines: one document, or one object a line when videos are among the files");
    detect->add_flag("--json-lines", detectOptions.jsonLines,
                     "Write one JSON object a line, for each image and video frame as it is done");
    detect->add_option("--out", detectOptions.out,
                       "Annotated copy: a PNG file for one image, or a directory for several (images only)");
    // Range checks run inside parse(). A value such as 0 or 257 here throws there, so the command
    // never starts with it.
    detect->add_option("--threads", detectOptions.threads, "Files processed at once (a video's frames in turn)")
        ->check(CLI::Range(1, 256));
    detect->add_option("--frame-threads", detectOptions.frameThreads,
                       "Threads sharing the work of each frame (same results, less time per frame)")
        ->check(CLI::Range(1, 64));
    detect->add_flag("--native", detectOptions.native,
                     "Search video frames at their own size too (images always are, up to 1920 x 1080 pixels)");
    // The size is kept as text because one argument fills two fields. It stays empty when --fit is
    // not given, which is how the code after parsing tells the two cases apart.
    std::string fit;
    detect->add_option("--fit", fit, "Fit every picture into WxH first, as the live program does (e.g. 640x480)")
        ->check([](const std::string& text) {
            int w = 0, h = 0;
            char tail = 0;
            // Two conversions mean WxH and nothing after it: "640x480" gives 2, "640" gives 1 and
            // "640x480p" gives 3. The limits are tested only once both numbers are known to be
            // read.
            return std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) == 2 && w >= 19 && h >= 19 && w <= 4096 && h <= 4096
                       ? std::string()
                       : std::string("expected WxH, each side 19 to 4096");
        });
    detect->add_option("--phases", detectOptions.phases,
                       "1: one pass; 2: also the picture shrunk by 0.866 (default for images); 3: three pyramids "
                       "interleaved, shrunk by 0.909 and 0.825")
        ->check(CLI::Range(1, 3));
    // The check sees the raw text before CLI11 converts it to the field's type, so a fraction gets
    // the message of wholeNumberFrom1To4.
    detect->add_option("--upscale", detectOptions.upscale,
                       "Enlarge the picture by this factor before detection, to reach smaller faces")
        ->check(wholeNumberFrom1To4);
    // A subcommand has its own help page, which is why the exit codes are appended here in
    // addition to the program's footer.
    detect->footer(std::string(kDetectFooter) + kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also reports --help and --version by throwing. exit() prints the text or the error
        // and returns 0 for those two; its various non-zero codes are folded into kExitUsage, so
        // they cannot be mistaken for the statuses listed in kExitCodes.
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }
    // An App converts to true when it was named on the command line, and the rule of one
    // subcommand means that just one of these two tests can hold.
    if (*model) return runModelCommand(modelOptions);
    if (*detect) {
        // The check on --fit has already accepted this text, so the result of sscanf needs no test
        // and the trailing %c is left out. Without --fit, width and height keep the defaults of
        // DetectOptions.
        if (!fit.empty()) std::sscanf(fit.c_str(), "%dx%d", &detectOptions.fit.width, &detectOptions.fit.height);
        return runDetectCommand(detectOptions);
    }
    return kExitUsage;
}

} // namespace
