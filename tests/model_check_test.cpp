// What the programs learn from the loader about a model file: which of its
// messages tell of damage, and files that must not be waited on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "model/diagnostics.h"
#include "model/mat_file.h"
#include "model/model_check.h"
#include "model/model_loader.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

// Builds small model files, writes them to disk and checks how the loader judges them. The damaged
// variants are copies of one sound single-stage list with one variable removed or cut short, so a
// single change explains each result. Loading through loadModelQuietly hands back a damage count,
// while plain loadModel writes its lines to the error stream. The later tests cover which kinds of
// file are opened at all and how text is escaped for printing.
std::vector<MatVariable> oneStageModel() {
    std::vector<MatVariable> model = {scalar("fb", 1.0), scalar("nfullstages", 1)};
    for (MatVariable& v : stageVariables(1, 1, std::vector<double>(kWindowPixels, 0.5), {1.0}, 0.0))
        model.push_back(v);
    return model;
}

// The list is taken by value, so the caller's own list keeps its variables. A name that matches
// nothing gives the list back unchanged.
std::vector<MatVariable> without(std::vector<MatVariable> model, const std::string& name) {
    std::erase_if(model, [&](const MatVariable& v) { return v.name == name; });
    return model;
}

TEST(ModelCheck, DamageIsTellingMissingOrShortVariables) {
    TempFile file{"model.dat"};
    struct Case {
        std::string what;
        std::vector<MatVariable> model;
        bool damaged;
    };
    std::vector<MatVariable> shortWeights = oneStageModel();
    // One unit needs 361 input weights, so the 1 x 10 replacement is found under its name but is
    // 351 values short.
    for (MatVariable& v : shortWeights)
        if (v.name == "net01_winput") v = MatVariable{"net01_winput", 1, 10, std::vector<double>(10, 0.5)};
    // The last case marks the limit of the rule: with net01_nhidden at 0 no weights are needed, so
    // their absence is not damage.
    const std::vector<Case> cases = {
        {"whole", oneStageModel(), false},
        {"no fb", without(oneStageModel(), "fb"), true},
        {"no bias", without(oneStageModel(), "net01_bias"), true},
        {"no hidden weights", without(oneStageModel(), "net01_whidden"), true},
        {"input weights cut short", shortWeights, true},
        {"a stage without units and weights",
         {scalar("fb", 1.0), scalar("nfullstages", 1), scalar("net01_nhidden", 0), scalar("net01_bias", 0.5)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeModel(file.path(), c.model);
        DetectorState state{};
        const ModelLoad load = loadModelQuietly(state, file.path(), 64, 48);
        // Damage does not fail the load: allocated is true for the broken files too, so a caller
        // has to look at damage as well.
        EXPECT_TRUE(load.allocated);
        EXPECT_EQ(load.damage > 0, c.damaged);
        releaseModel(state);
    }
}

TEST(ModelCheck, WithoutACaptureTheLoaderWritesItsLinesAsDesigned) {
    TempFile file{"model.dat"};
    writeModel(file.path(), without(oneStageModel(), "net01_bias"));
    DetectorState state{};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loadModel(state, file.path().c_str(), 64, 48));
    const std::string err = testing::internal::GetCapturedStderr();
    releaseModel(state);
    EXPECT_EQ(err, "Did not find the variable \"net01_bias\" inside the datafile.\n"
                   "A(0,0) is not valid, needs to lie in [0,-1]x[0,-1].\n");
}

TEST(ModelCheck, OnlyRegularFilesAreOpened) {
    TempFile dir{"files"};
    std::filesystem::create_directories(dir.path());
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here;
    // /dev/zero never reaches an end.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    writeModel(dir.path() + "/model.dat", oneStageModel());
    struct Case {
        std::string path;
        std::string problem; // empty: usable
    };
    for (const Case& c : std::vector<Case>{{dir.path() + "/model.dat", ""},
                                           {fifo, "it is a FIFO, not a regular file"},
                                           {dir.path(), "it is a directory, not a regular file"},
                                           {"/dev/zero", "it is a device, not a regular file"},
                                           {dir.path() + "/missing", "No such file or directory"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(modelFileProblem(c.path), c.problem);
        // The reader itself neither blocks on nor reads them.
        DiagnosticCapture capture;
        const MatFile file(c.path.c_str());
        // The reader must open exactly those paths for which modelFileProblem returned an empty
        // string.
        EXPECT_EQ(file.isOpen(), c.problem.empty());
    }
}

TEST(ModelCheck, ControlCharactersArePrintedAsEscapes) {
    struct Case {
        std::string text;
        std::string printed;
    };
    // The explicit length 10 keeps the zero byte and what follows it; a plain literal would end at
    // "nul". The two bytes of the accented letter pass through unchanged.
    for (const Case& c : std::vector<Case>{{"plain name.png", "plain name.png"},
                                           {"two\nlines", "two\\nlines"},
                                           {"tab\there\r", "tab\\there\\r"},
                                           {std::string("nul\0bell\a\x7f", 10), "nul\\x00bell\\x07\\x7f"},
                                           {"caf\xc3\xa9", "caf\xc3\xa9"}}) {
        EXPECT_EQ(printableText(c.text), c.printed);
    }
}

} // namespace
} // namespace facescan::test
