// facescan-eval run as a program: inputs it must refuse, and results that
// do not arrive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace facescan::tools {
namespace {

namespace fs = std::filesystem;

// Inside single quotes the shell expands nothing, but a quote cannot be escaped there either, so
// each one closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// A file that cannot be opened reads as an empty string, so a comparison with "" catches a missing
// file as well as an empty one.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own directory with one photo, its ground truth and some unusable inputs. The
// program is started from inside it, which is why the tests pass bare names such as gt.txt.
class EvalProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        fs::copy_file(FACESCAN_SAMPLE_DIR "/astronaut.png", dir + "/photo.png");
        std::ofstream(dir + "/gt.txt") << "photo.png 183 84 264 165\n";
        std::ofstream(dir + "/empty-gt.txt");
        const std::string model = readText(FACESCAN_COMMITTED_MODEL);
        // The model must be longer than 4800 bytes: with a shorter one the subtraction would wrap,
        // substr would keep the whole text and cut.dat would not be cut.
        std::ofstream(dir + "/cut.dat", std::ios::binary) << model.substr(0, model.size() - 4800);
        // Nothing writes to this FIFO, so a program that opened it for plain blocking reading
        // would hang instead of reporting it.
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir); }

    struct Result {
        int exitCode;
        std::string err;
    };

    // The redirections belong to the program and not to cd, so a relative out is resolved inside
    // dir. Each run overwrites stderr.txt, so the result holds the messages of that run alone.
    Result run(const std::vector<std::string>& args, const std::string& out = "/dev/null") const {
        std::string command = "cd " + quoted(dir) + " && " + quoted(FACESCAN_EVAL_EXE) + " --no-frames --threads 1";
        for (const std::string& arg : args) command += " " + quoted(arg);
        command += " >" + quoted(out) + " 2>" + quoted(dir + "/stderr.txt");
        const int status = std::system(command.c_str());
        // WEXITSTATUS has a meaning only after a normal exit; -1 stands for the rest and equals no
        // status the tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(dir + "/stderr.txt")};
    }

    // The process id keeps test programs that run at the same time apart; within one process
    // TearDown clears the name for the next test.
    const std::string dir = (fs::temp_directory_path() / ("facescan-eval-" + std::to_string(getpid()))).string();
};

TEST_F(EvalProgramTest, BadInputsHaveTheirMessageAndExitStatus) {
    const std::string model = FACESCAN_COMMITTED_MODEL;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // Status 1 stands for data that cannot be read or written, 2 for a bad argument and 3 for an
    // unusable model. The cut model is listed twice because a case looks for one message and both
    // must appear.
    const std::vector<Case> cases = {
        {{"--model", model, ".", "."}, 1, "cannot read .: it is a directory, not a regular file"},
        {{"--model", model, "/dev/null", "."}, 1, "cannot read /dev/null: it is a device, not a regular file"},
        {{"--model", model, "/dev/zero", "."}, 1, "cannot read /dev/zero: it is a device, not a regular file"},
        {{"--model", model, "fifo", "."}, 1, "cannot read fifo: it is a FIFO, not a regular file"},
        {{"--model", model, "empty-gt.txt", "."}, 1, "facescan-eval: the ground truth empty-gt.txt names no photo"},
        {{"--model", "cut.dat", "gt.txt", "."}, 3, "facescan-eval: cut.dat: Unexpected end of file"},
        {{"--model", "cut.dat", "gt.txt", "."}, 3, "facescan-eval: cannot use the model cut.dat: damaged"},
        {{"--model", "fifo", "gt.txt", "."}, 3, "facescan-eval: cannot use the model fifo: it is a FIFO"},
        {{"--model", model, "--roc", "no-such-dir/curve", "gt.txt", "."}, 1, "cannot write no-such-dir/curve.csv"},
        {{"--model", model, "--upscale", "2.5", "gt.txt", "."}, 2, "expected a whole number from 1 to 4"},
    };
    for (const Case& c : cases) {
        // Each argument list ends with the ground truth and the image folder, so the last but one
        // names the input in a failure report.
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        const Result result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST_F(EvalProgramTest, OutputsAreWrittenOnlyWhereTheyMayBe) {
    const std::string model = FACESCAN_COMMITTED_MODEL;
    // The link leads to the ground truth, so a program that wrote through it would destroy gt.txt;
    // the last check of this part compares the contents for that reason.
    fs::create_symlink("gt.txt", dir + "/roc.csv");
    const Result linked = run({"--model", model, "--roc", "roc", "gt.txt", "."});
    EXPECT_EQ(linked.exitCode, 1);
    EXPECT_NE(linked.err.find("cannot write roc.csv: it is a symbolic link"), std::string::npos) << linked.err;
    EXPECT_EQ(readText(dir + "/gt.txt"), "photo.png 183 84 264 165\n");

    const Result written = run({"--model", model, "--roc", "curve", "gt.txt", "."});
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_NE(readText(dir + "/curve.csv"), "");
    // A PNG file starts with a byte outside ASCII, hence the offset of 1. With a missing or empty
    // image substr throws, which also fails the test.
    EXPECT_EQ(readText(dir + "/curve.png").substr(1, 3), "PNG");

    // Writes to /dev/full fail as if the disk were full. The arguments are those of the run that
    // has just succeeded, so status 1 can come only from the lost output.
    if (access("/dev/full", W_OK) == 0) {
        const Result lost = run({"--model", model, "--roc", "curve", "gt.txt", "."}, "/dev/full");
        EXPECT_EQ(lost.exitCode, 1);
        EXPECT_NE(lost.err.find("facescan-eval: writing the standard output failed"), std::string::npos) << lost.err;
    }
}

} // namespace
} // namespace facescan::tools
