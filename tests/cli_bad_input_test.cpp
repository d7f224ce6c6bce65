// facescan with outputs it may not write, models it may not use and file
// names that would break its lines: each refused with its own message and
// exit status, nothing lost or overwritten on the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/image_io.h"
#include "tests/cli_support.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

namespace fs = std::filesystem;

const std::string kCommittedModel = std::string(FACESCAN_TEST_DIR) + "/../models/korva.dat";
const std::string kPhoto = std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png";

// A picture with one bright square that a model of zero weights, whose one
// stage scores every candidate 1, reports as a face.
io::RgbImage squareImage() {
    // Three bytes a pixel on a background of 20. The square covers columns and rows 10 to 29, so
    // its first byte is at (10 * 60 + 10) * 3 = 1830.
    io::RgbImage image{60, 60, std::vector<uint8_t>(60 * 60 * 3, 20)};
    for (int y = 10; y < 30; ++y)
        for (int x = 10; x < 30; ++x)
            for (int c = 0; c < 3; ++c) image.pixels[(size_t(y) * 60 + x) * 3 + c] = 230;
    return image;
}

// One stage of one unit. With input and output weights all zero, only the bias of 1.0 is left, so
// the score is 1 whatever the window shows.
std::vector<MatVariable> passAllModel() {
    std::vector<MatVariable> model = {scalar("fb", 1e6), scalar("nfullstages", 1)};
    for (MatVariable& v : stageVariables(1, 1, std::vector<double>(kWindowPixels, 0.0), {0.0}, 1.0))
        model.push_back(v);
    return model;
}

// SetUp gives every test a working model, pass.dat, and a readable picture, square.png, so the one
// thing a test spoils is the only reason for a refusal. The program runs inside dir, so the bare
// names in its arguments and messages are the files that path() names for the test.
class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to exist before the model and the picture are written into it.
        fs::create_directories(dir.path());
        writeModel(path("pass.dat"), passAllModel());
        std::string error;
        ASSERT_TRUE(io::writePngFile(path("square.png"), squareImage(), error)) << error;
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    RunResult run(const std::vector<std::string>& args) const { return runFacescan(args, dir.path()); }

    // Runs facescan with its standard output sent to target; the exit code
    // and the error output.
    RunResult runWithOutputTo(const std::vector<std::string>& args, const std::string& target) const {
        // Both redirections belong to facescan alone, and it starts only if the cd succeeds.
        std::string command = "cd " + quoted(dir.path()) + " && " + quoted(FACESCAN_FACESCAN_EXE);
        for (const std::string& arg : args) command += " " + quoted(arg);
        command += " >" + quoted(target) + " 2>" + quoted(path("stderr.txt"));
        const int status = std::system(command.c_str());
        RunResult result;
        // system() returns a wait status, not an exit code: an exit with 1 comes back as 256 on
        // Linux. The -1 for anything but a normal exit cannot be mistaken for a real code, which
        // lies between 0 and 255.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The output went to target, so out stays empty. The error file is left in dir, and the
        // next run truncates it.
        result.err = readText(path("stderr.txt"));
        return result;
    }

    TempFile dir{"bad-input"};
};

// The committed model cut short by 4.8 KB, an empty file and a PNG: each
// is refused by detect, and by model after it has shown what it read.
void writeDamagedModels(const std::string& cut, const std::string& empty, const std::string& png) {
    std::vector<unsigned char> bytes = readBytes(kCommittedModel);
    // Keeps the subtraction below from wrapping round to a huge size. A failed ASSERT returns from
    // the function it stands in, so this helper has to return void.
    ASSERT_GT(bytes.size(), 4800u);
    bytes.resize(bytes.size() - 4800);
    writeBytes(cut, bytes);
    writeBytes(empty, {});
    // A sound picture under a model's name: the refusal has to come from the content, not the
    // extension.
    writeBytes(png, readBytes(kPhoto));
}

// Status 2 stands for an argument that is refused, 3 for a model that cannot be used. All the
// files are made first and shared by the runs, and the checks after the loop show that they
// survived every one of them.
TEST_F(BadInputTest, EachBadInputHasItsMessageAndExitStatus) {
    writeDamagedModels(path("cut.dat"), path("empty.dat"), path("photo.dat"));
    // An ordinary open of a FIFO waits for somebody at the other end, and here there is nobody. A
    // program that opened it before looking at its type would hang the test.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    writeBytes(path("target.png"), {'k', 'e', 'e', 'p'});
    // The target is relative to the link's own folder, so the link leads to the target.png written
    // above.
    fs::create_symlink("target.png", path("link.png"));
    writeBytes(path("linked.png"), {'k', 'e', 'e', 'p'});
    // The second name raises the file's link count from 1 to 2, the number the message has to
    // give.
    fs::create_hard_link(path("linked.png"), path("other-name.png"));

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // cut.dat is run twice because one run prints two things to check, the loader's own line and
    // the final refusal. /dev/zero never ends, so it must be refused by type and not by reading
    // it. The 2.5 begins with an allowed number, so a parser that stopped at the dot would accept
    // it.
    const std::vector<Case> cases = {
        {{"detect", "--model", "pass.dat", "--out", "fifo", "square.png"}, 2, "facescan: --out fifo: it is a FIFO"},
        {{"detect", "--model", "pass.dat", "--out", "link.png", "square.png"},
         2,
         "facescan: --out link.png: it is a symbolic link"},
        {{"detect", "--model", "pass.dat", "--out", "/dev/null", "square.png"},
         2,
         "facescan: --out /dev/null: it is a device"},
        {{"detect", "--model", "pass.dat", "--out", "linked.png", "square.png"}, 2, "it has 2 hard links"},
        {{"detect", "--model", "cut.dat", "square.png"},
         3,
         "facescan: cannot use the model cut.dat: damaged or not a model file"},
        {{"detect", "--model", "cut.dat", "square.png"}, 3, "facescan: cut.dat: Unexpected end of file"},
        {{"detect", "--model", "empty.dat", "square.png"},
         3,
         "facescan: empty.dat: Did not find the variable \"fb\" inside the datafile."},
        {{"detect", "--model", "photo.dat", "square.png"},
         3,
         "facescan: photo.dat: Invalid file format, make sure you used the -v4 in matlab."},
        {{"detect", "--model", "fifo", "square.png"}, 3, "facescan: cannot use the model fifo: it is a FIFO"},
        {{"detect", "--model", "/dev/zero", "square.png"}, 3, "cannot use the model /dev/zero: it is a device"},
        {{"model", "cut.dat"}, 3, "facescan: cannot use the model cut.dat: damaged"},
        {{"model", "empty.dat"}, 3, "facescan: cannot use the model empty.dat: damaged"},
        {{"model", "photo.dat"}, 3, "facescan: cannot use the model photo.dat: damaged"},
        {{"model", "fifo"}, 3, "facescan: cannot use the model fifo: it is a FIFO"},
        {{"detect", "--model", "pass.dat", "--upscale", "2.5", "square.png"},
         2,
         "--upscale: expected a whole number from 1 to 4"},
    };
    for (const Case& c : cases) {
        const RunResult result = run(c.args);
        // Names the failing case by its last two arguments, such as "fifo square.png" or "model
        // cut.dat". Every case therefore needs at least two.
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // Nothing that was refused was touched.
    EXPECT_EQ(readText(path("target.png")), "keep");
    // The unchanged target shows that nothing was written through the link; this shows that the
    // link was not replaced by a new file either.
    EXPECT_TRUE(fs::is_symlink(path("link.png")));
    EXPECT_EQ(readText(path("linked.png")), "keep");
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

// Ten stages of six lines make 60 messages. The first 8 are printed, the ninth line counts the
// other 52, and the tenth is the refusal itself, hence 10 lines in all.
TEST_F(BadInputTest, TheLoadersLinesArePrefixedAndBounded) {
    // Ten stages of nothing: every stage variable is missing, six lines a
    // stage (a missing count and bias each add the index report).
    writeModel(path("hollow.dat"), {scalar("fb", 1.0), scalar("nfullstages", 10)});
    const RunResult result = run({"detect", "--model", "hollow.dat", "square.png"});
    EXPECT_EQ(result.exitCode, 3);
    const std::vector<std::string> errorLines = lines(result.err);
    // Must be an ASSERT, since entries 0, 8 and 9 are read below.
    ASSERT_EQ(errorLines.size(), 10u) << result.err;
    // rfind with position 0 looks at the start of the line only, so 0 means that the line begins
    // with the prefix.
    for (const std::string& line : errorLines) EXPECT_EQ(line.rfind("facescan: ", 0), 0u) << line;
    EXPECT_EQ(errorLines[0], "facescan: hollow.dat: Did not find the variable \"net01_nhidden\" inside the datafile.");
    EXPECT_NE(errorLines[8].find("hollow.dat: 52 more messages like these"), std::string::npos) << errorLines[8];
    EXPECT_EQ(errorLines[9].rfind("facescan: cannot use the model hollow.dat: damaged", 0), 0u) << errorLines[9];
}

// Unlike the hollow model above, this one has its unit count, 0, and its bias. The loader still
// reports the missing weights, but the run succeeds.
TEST_F(BadInputTest, AStageWithoutUnitsNeedsNoWeights) {
    // A MAT file cannot hold an empty weight matrix the reader would skip,
    // so such a stage has none: that is a model, not a damaged one.
    writeModel(path("bare.dat"), {scalar("fb", 100.0), scalar("nfullstages", 1), scalar("net01_nhidden", 0),
                                  scalar("net01_bias", 1.0)});
    const RunResult result = run({"detect", "--model", "bare.dat", "square.png"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("facescan: bare.dat: Did not find the variable \"net01_winput\""), std::string::npos)
        << result.err;
}

TEST_F(BadInputTest, AReplacedCopyKeepsItsPermissions) {
    writeBytes(path("private.png"), {'o', 'l', 'd'});
    // chmod sets the bits exactly, whereas the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod(path("private.png").c_str(), 0600), 0);
    const RunResult result = run({"detect", "--model", "pass.dat", "--out", "private.png", "square.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(stat(path("private.png").c_str(), &status), 0);
    // st_mode also holds the file type: 0100600 for a regular file, which the mask cuts to 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    io::RgbImage copy;
    std::string error;
    // The three bytes of "old" are no picture, so a readable one proves that the file was
    // replaced.
    EXPECT_TRUE(io::readImage(path("private.png"), copy, error)) << error;
}

TEST_F(BadInputTest, LostStandardOutputIsAFailureInEveryMode) {
    // /dev/full opens normally and fails each write with "no space left", so the loss shows only
    // if the program checks its writes and the final flush.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"detect", "--model", "pass.dat", "square.png"},
             {"detect", "--json", "--model", "pass.dat", "square.png"},
             {"model", "pass.dat"},
             {"detect", "--help"},
         }) {
        // The second argument differs in all four runs, so it is enough to tell them apart.
        SCOPED_TRACE(args[1]);
        const RunResult result = runWithOutputTo(args, "/dev/full");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("facescan: writing the standard output failed"), std::string::npos) << result.err;
    }
}

TEST_F(BadInputTest, AFileNameWithALineBreakStaysOnOneLine) {
    const std::string name = "two\nlines.png";
    fs::copy_file(path("square.png"), path(name));
    const RunResult result = run({"detect", "--model", "pass.dat", name});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Without any line the loop below would pass without checking anything.
    ASSERT_FALSE(result.out.empty());
    // The expected text holds a backslash and an n, not a line break. A raw name would split the
    // line into "two" and "lines.png: left=...", and neither part has this prefix.
    for (const std::string& line : lines(result.out)) EXPECT_EQ(line.rfind("two\\nlines.png: left=", 0), 0u) << line;

    writeBytes(path("bad\nname.png"), {'x'});
    const RunResult failed = run({"detect", "--model", "pass.dat", "bad\nname.png"});
    EXPECT_EQ(failed.exitCode, 1);
    // A raw line break in the name would make this two lines.
    ASSERT_EQ(lines(failed.err).size(), 1u) << failed.err;
    EXPECT_EQ(failed.err.rfind("facescan: bad\\nname.png: ", 0), 0u) << failed.err;
}

} // namespace
} // namespace facescan::test
