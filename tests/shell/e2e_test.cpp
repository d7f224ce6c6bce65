// The live programs end to end: each test starts facescan160 or facescan320
// on a fake camera (the test plugin, through GST_PLUGIN_PATH) and drives its
// window through the X server as a user would: wheel, minimise, restore,
// close, message boxes, and a screenshot compared with what the detector
// draws.  Tests that need a display are skipped without one.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detector/process_frame.h"
#include "model/model_loader.h"
#include "tests/shell/shell_test_support.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Runs the programs as child processes and judges them from outside, by their window, error
// stream, exit code and the fake camera's trace file. A fixture prepares a working folder and an
// environment, Program forks and collects the child, and XSession finds the child's window and
// sends it input. A test usually starts a program, waits until its title shows the expected frame
// size, acts on the window, polls for the effect and closes it expecting exit code 0. Child and
// display run at their own pace, so nearly every expectation is polled with a time limit rather
// than checked at once.
extern char** environ;

namespace facescan::shelltest {
namespace {

using namespace std::chrono_literals;

// The client size the screenshot test insists on. A 320 x 240 picture is stretched to it by
// 390/320 across and 340/240 down, so the two factors differ.
constexpr int kClientWidth = 390;
constexpr int kClientHeight = 340;

// Polls every 20 ms. The condition is tried before the clock is read, so it runs at least once and
// once more after the last sleep. It may have side effects: callers use it to reap a child or to
// keep the window just found. The limit does not interrupt a condition that itself blocks.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A program started with its own environment, working folder and output
// files; killed if a test leaves it running.
class Program {
public:
    // Builds the whole environment and argument list before fork, so the child has only system
    // calls left to make. A failure in the child shows up as its exit code: 126 when the output
    // files or the folder cannot be set up, 127 when the executable cannot be run.
    Program(const std::string& executable, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, const std::vector<std::string>& unset,
            const std::string& folder)
        : out_(folder + "/stdout.txt"), err_(folder + "/stderr.txt") {
        // A map keeps one value for each name. The order is inherited variables, then removals,
        // then the test's own values, so a name both unset and given ends up set.
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const char* equals = std::strchr(*entry, '=');
            // Splits at the first equals sign, so A=b=c gives the name A and the value b=c.
            if (equals != nullptr) variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
        }
        for (const auto& name : unset) variables.erase(name);
        for (const auto& [name, value] : environment) variables[name] = value;
        std::vector<std::string> envStrings;
        for (const auto& [name, value] : variables) envStrings.push_back(name + "=" + value);
        std::vector<char*> envp;
        // The pointers lead into the strings of envStrings, so they are taken only after the last
        // push_back; a later reallocation would leave them dangling. The argument list below
        // follows the same rule.
        for (auto& text : envStrings) envp.push_back(text.data());
        // execve finds the end of both arrays by a null pointer.
        envp.push_back(nullptr);
        std::vector<std::string> argStrings{executable};
        argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : argStrings) argv.push_back(text.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Opened before chdir, so a relative folder would still resolve against the test's own
            // directory. O_TRUNC drops the text of an earlier run in the same folder.
            const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0) _exit(126);
            // No search through PATH, and the call comes after chdir, so a relative executable
            // path would be looked up in the working folder.
            execve(executable.c_str(), argv.data(), envp.data());
            // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers
            // the child copied from the test process, which would otherwise run or be written
            // twice.
            _exit(127);
        }
    }

    ~Program() {
        // Once waitExit has reaped the child its process id may belong to another process, so the
        // signal is sent only while the child is still uncollected. The wait afterwards leaves no
        // zombie behind.
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // Means started and not yet collected by waitExit; the system is not asked.
    bool running() const { return pid_ > 0 && !exited_; }

    // The exit code, or -1 when the program had not ended within limit (it is then killed).
    int waitExit(std::chrono::milliseconds limit = 10000ms) {
        // A child can be reaped only once, so the first result is kept for later calls.
        if (exited_) return code_;
        int status = 0;
        const bool ended = waitFor(
            [&] {
                // With WNOHANG waitpid returns 0 while the child still runs, so only its own id
                // counts as ended.
                const pid_t result = waitpid(pid_, &status, WNOHANG);
                return result == pid_;
            },
            limit);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exited_ = true;
            code_ = -1;
            return code_;
        }
        exited_ = true;
        // Death by a signal becomes 128 plus its number, as in a shell: SIGTERM, 15, gives 143. It
        // can therefore not be mistaken for a clean exit with 0.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
    }

    std::string output() const { return readFile(out_); }
    std::string errors() const { return readFile(err_); }

private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// The test's own connection to the X server.
class XSession {
public:
    XSession() : display_(XOpenDisplay(nullptr)) {
        // Windows come and go while the test looks at them; a query about
        // one just gone is answered as about no window, not fatally.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XSession() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }

    // Only direct children of the root window, from the bottom of the stack to the top. A window
    // manager that puts windows into frames of its own would hide the programs' windows from this
    // list.
    std::vector<Window> topLevelWindows() {
        std::vector<Window> windows;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0) {
            windows.assign(children, children + count);
            if (children != nullptr) XFree(children);
        }
        return windows;
    }

    // The window's title, whichever of the title properties and encodings it uses.
    std::string name(Window window) {
        // The EWMH title is asked first and the older WM_NAME only when that is missing or empty.
        for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
            const std::string text = textProperty(window, XInternAtom(display_, property, False));
            if (!text.empty()) return text;
        }
        return {};
    }

    // Returns an empty string for a window that is gone, a property that is not set, or one that
    // is not made of bytes (format 8).
    std::string textProperty(Window window, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        // The length of 1024 counts 32-bit units, so up to 4096 bytes are read. AnyPropertyType
        // accepts both Latin-1 and UTF-8 titles.
        if (XGetWindowProperty(display_, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr && format == 8)
            text.assign(reinterpret_cast<const char*>(data), items);
        if (data != nullptr) XFree(data);
        return text;
    }

    // Gives -1 when the window names no process, which can match no started program.
    long processOf(Window window) {
        // True asks for the atom only if it already exists; when no client has created it, no
        // window can carry the property.
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", True);
        if (pidAtom == None) return -1;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        // Xlib hands out format 32 items as C longs, which are 8 bytes on 64-bit Linux, so the
        // value is read through an unsigned long and not a 32-bit type.
        if (XGetWindowProperty(display_, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr && items == 1 && format == 32)
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr) XFree(data);
        return pid;
    }

    // The program's window (the one with its process id and a size of its own).
    Window windowOf(pid_t pid) {
        // The window is found whether or not it is mapped, so a minimised or never shown window
        // counts too. Callers that need it on screen ask viewable as well; 0 means none.
        for (Window window : topLevelWindows())
            if (processOf(window) == pid) return window;
        return 0;
    }

    // Searches by exact title across the windows of all processes, since a message box may belong
    // to a process other than the program's. Unmapped windows are passed over.
    Window windowNamed(const std::string& wanted) {
        for (Window window : topLevelWindows())
            if (name(window) == wanted && viewable(window)) return window;
        return 0;
    }

    bool viewable(Window window) {
        XWindowAttributes attributes;
        // IsViewable requires the window and all its ancestors to be mapped; it says nothing about
        // other windows lying on top. A window already gone counts as not viewable.
        return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    // Positive notches turn the wheel away from the user, negative ones towards them: 2 sends
    // button 4 twice, -11 sends button 5 eleven times.
    void wheel(Window window, int notches) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display_, window, &attributes);
        // XTest events go to whatever lies under the pointer, as real ones do, so the pointer must
        // be over the window first.
        XWarpPointer(display_, None, window, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
        const unsigned button = notches > 0 ? 4 : 5;  // 4 turns the wheel away from the user
        for (int i = 0; i < std::abs(notches); ++i) {
            XTestFakeButtonEvent(display_, button, True, 0);
            XTestFakeButtonEvent(display_, button, False, 0);
            // Pushes each notch to the server before the pause; without it the requests could wait
            // in Xlib's buffer and arrive in one burst.
            XSync(display_, False);
            std::this_thread::sleep_for(30ms);
        }
    }

    void minimise(Window window) {
        // Unmaps the window directly, so no window manager has to be running to carry out the
        // request.
        XUnmapWindow(display_, window);
        XSync(display_, False);
    }

    void restore(Window window) {
        XMapWindow(display_, window);
        XSync(display_, False);
    }

    // What a window manager sends when the close button is pressed.
    void close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window. The program is thus asked to close and does its own clean-up.
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

    void pressReturn(Window window) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display_, window, &attributes);
        XWarpPointer(display_, None, window, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
        // Key events go to the window holding the input focus, which nobody else sets when no
        // window manager runs. RevertToPointerRoot gives the focus a valid place once the box has
        // closed.
        XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
        const KeyCode key = XKeysymToKeycode(display_, XK_Return);
        XTestFakeKeyEvent(display_, key, True, 0);
        XTestFakeKeyEvent(display_, key, False, 0);
        XSync(display_, False);
    }

    // The window's client area as packed RGB, top row first.
    std::vector<uint8_t> screenshot(Window window, int& width, int& height) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display_, window, &attributes);
        width = attributes.width;
        height = attributes.height;
        std::vector<uint8_t> rgb;
        XImage* image = XGetImage(display_, window, 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr) return rgb;
        rgb.resize(static_cast<size_t>(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                uint8_t* out = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                // Shifts each channel down by the trailing zeros of its mask: a red mask of
                // 0xff0000 has 16, so pixel 0x123456 gives red 0x12. The cast to a byte assumes
                // channels of at most 8 bits.
                out[0] = static_cast<uint8_t>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
                out[1] = static_cast<uint8_t>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
                out[2] = static_cast<uint8_t>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
            }
        XDestroyImage(image);
        return rgb;
    }

private:
    Display* display_;
};

// Counts finished lines only, so a line still being written does not count. The tests take growth
// of the camera's trace file as the sign that frames are delivered.
int lineCount(const std::string& path) {
    const std::string text = readFile(path);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// A title as the program writes it: "-= %02d fps, %d x %d, #%04d, b=%2d =-".
struct Title {
    int width;
    int height;
    int bias;
};

// Reads a title back; false unless it is exactly in the program's format.
bool readTitle(const std::string& text, Title& title) {
    int rate = 0, figure = 0;
    // sscanf alone is too lenient: it skips spaces, accepts missing zeros and still returns 5 when
    // the closing text is absent. Printing the numbers again and comparing catches these, so "-= 7
    // fps" is refused because the program would write 07.
    if (std::sscanf(text.c_str(), "-= %d fps, %d x %d, #%d, b=%d =-", &rate, &title.width, &title.height, &figure,
                    &title.bias) != 5)
        return false;
    char rewritten[128];
    std::snprintf(rewritten, sizeof rewritten, "-= %02d fps, %d x %d, #%04d, b=%2d =-", rate, title.width,
                  title.height, figure, title.bias);
    return text == rewritten;
}

// Everything one run of a program needs: a working folder with the model
// and the picture, the fake camera and the environment pointing at them.
class LiveProgramTest : public ::testing::Test {
protected:
    // The model and the picture lie in the folder that becomes the program's working folder, and
    // run serves as its runtime directory. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        folder = std::make_unique<TempDir>("e2e");
        std::filesystem::create_directories(folder->file("run"));
        writePassAllModel(folder->file("korva.dat"));
        face = drawFace(320, 240);
        ASSERT_TRUE(writePng(folder->file("face.png"), face));
    }

    // Runs while the program object still exists, so its error stream can still be read and
    // printed beside the failure.
    void TearDown() override {
        if (program != nullptr && HasFailure())
            std::fprintf(stderr, "program errors:\n%s\n", program->errors().c_str());
    }

    // Also creates the session that the window helpers use; in a test that does not call it,
    // screen stays null and those helpers must not be used.
    bool needDisplay() {
        screen = std::make_unique<XSession>();
        return screen->open();
    }

    std::map<std::string, std::string> environment(const std::string& devices) {
        // In a sanitizer build the programs are not checked for leaks: SDL's
        // D-Bus and X libraries keep allocations until exit.  The capture
        // tests check the pipeline code for leaks in-process.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Added after the caller's options because the later setting wins, so leak checking is off
        // even where the caller turned it on.
        const std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        // The plugin scan runs inside the program, so a sanitizer build loads
        // the sanitized test plugin too.
        std::map<std::string, std::string> variables{{"ASAN_OPTIONS", asanOptions},
                {"GST_PLUGIN_PATH", FACESCAN_FAKE_PLUGIN_DIR},
                {"GST_REGISTRY", FACESCAN_TEST_REGISTRY},
                {"GST_REGISTRY_FORK", "no"},
                {"FACESCAN_FAKE_DEVICES", devices},
                {"FACESCAN_FAKE_TRACE", folder->file("trace.txt")},
                {"SDL_RENDER_DRIVER", "software"},
                {"XDG_RUNTIME_DIR", folder->file("run")}};
        if (!fault.empty()) variables["FACESCAN_FAKE_FAULT"] = fault;
        return variables;
    }

    // The new program is started before the assignment destroys the old one, and both write to the
    // same output files. Read errors only after a sign that the new program is up, such as its
    // title or its exit, or text of the previous run may still be there.
    void start(const char* executable, const std::string& devices, const std::vector<std::string>& arguments = {},
               const std::vector<std::string>& unset = {}) {
        program = std::make_unique<Program>(executable, arguments, environment(devices), unset, folder->path());
    }

    // Joins the formats and the picture into one device entry, such as 320x240@30:BGR= followed by
    // the path of face.png.
    std::string faceDevices(const std::string& capabilities) const {
        return capabilities + "=" + folder->file("face.png");
    }

    // Waits for the program's window to be shown with a title of the given
    // frame size and bias.
    Window waitForTitle(int width, int height, int bias = 0, std::chrono::milliseconds limit = 15000ms) {
        Window window = 0;
        auto shown = [&] {
            Title title{};
            return window != 0 && readTitle(screen->name(window), title) && title.width == width &&
                   title.height == height && title.bias == bias;
        };
        waitFor(
            [&] {
                // Looked up anew in each round, because the window may not exist yet when the wait
                // begins.
                window = screen->windowOf(program->pid());
                return window != 0 && screen->viewable(window) && shown();
            },
            limit);
        if (!shown()) {
            ADD_FAILURE() << "no window titled for " << width << " x " << height << ", b=" << bias
                          << "; title: " << (window != 0 ? screen->name(window) : "(no window)");
            return 0;
        }
        return window;
    }

    // The exit is awaited before the other two checks, as the window and the registration go only
    // while the program shuts down. is_empty throws for a missing path, so the facescan folder
    // itself must have been created and must remain.
    void closeAndExpectExitZero(Window window) {
        screen->close(window);
        EXPECT_EQ(program->waitExit(), 0) << program->errors();
        EXPECT_EQ(screen->windowOf(program->pid()), 0u) << "the window is gone";
        EXPECT_TRUE(std::filesystem::is_empty(folder->file("run/facescan"))) << "the registration was removed";
    }

    // Members are destroyed in reverse order, so the program is stopped before the X session and
    // the folder object it depends on go away.
    std::unique_ptr<TempDir> folder;
    std::unique_ptr<XSession> screen;
    std::unique_ptr<Program> program;
    Picture face;
    std::string fault;   // FACESCAN_FAKE_FAULT for the programs started, none when empty
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// leave the test body itself.
#define REQUIRE_DISPLAY()                                                      \
    if (!needDisplay()) GTEST_SKIP() << "no X display (the CI runs these under xvfb-run)"

// What the detector draws into the face picture, shown upright: RGB, top row first.
std::vector<uint8_t> expectedPicture(const Picture& face, const std::string& model, int& detections) {
    static DetectorState state;
    EXPECT_TRUE(loadModel(state, model.c_str(), 640, 480));
    const size_t rowBytes = static_cast<size_t>(face.width) * 3;
    std::vector<uint8_t> frame(face.bgr.size());
    // The detector's frame is stored bottom row first: of 240 rows, picture row 0 is copied to row
    // 239.
    for (int row = 0; row < face.height; ++row)
        std::memcpy(&frame[(face.height - 1 - row) * rowBytes], &face.bgr[row * rowBytes], rowBytes);
    int firstStage = 0;
    FrameTrace trace{};
    EXPECT_EQ(processFrame(state, frame.data(), face.width, face.height, firstStage, 0, &trace), FrameStatus::ok);
    detections = trace.detections;
    releaseModel(state);
    // Turns the rows back and swaps BGR to RGB: for k = 0, red, the byte at x*3 + 2 is read.
    std::vector<uint8_t> upright(frame.size());
    for (int row = 0; row < face.height; ++row)
        for (int x = 0; x < face.width; ++x)
            for (int k = 0; k < 3; ++k)
                upright[(row * face.width + x) * 3 + k] = frame[(face.height - 1 - row) * rowBytes + x * 3 + 2 - k];
    return upright;
}

// Accepts values within 5 of pure red: 250, 5, 5 passes and 249, 0, 0 does not.
bool isRed(const uint8_t* rgb) { return rgb[0] >= 250 && rgb[1] <= 5 && rgb[2] <= 5; }

struct ShotCounts {
    int pixels;
    int red;
    int black;
};

// Pixels comes from the window's size, so a failed screenshot gives the full count with no red and
// no black. Black means each channel below 8.
ShotCounts countShot(XSession& screen, Window window) {
    int width = 0, height = 0;
    const std::vector<uint8_t> shot = screen.screenshot(window, width, height);
    ShotCounts counts{width * height, 0, 0};
    for (size_t i = 0; i + 2 < shot.size(); i += 3) {
        counts.red += isRed(&shot[i]);
        counts.black += shot[i] < 8 && shot[i + 1] < 8 && shot[i + 2] < 8;
    }
    return counts;
}

// Allows a difference of 2 in each channel: 100 against 102 is similar, 100 against 103 is not.
bool similar(const uint8_t* a, const uint8_t* b) {
    for (int k = 0; k < 3; ++k)
        if (std::abs(int(a[k]) - int(b[k])) > 2) return false;
    return true;
}

// With the candidate stages on one thread and shared between three, the
// window shows the same.
TEST_F(LiveProgramTest, ShowsTheFaceWithRedBoxesAndTheThumbnailStrip) {
    REQUIRE_DISPLAY();
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--threads", "3"}}) {
    SCOPED_TRACE(arguments.empty() ? "one thread" : "three threads");
    start(FACESCAN320_EXE, faceDevices("640x480@30:BGR,320x240@30:BGR,160x120@30:BGR"), arguments);
    const Window window = waitForTitle(320, 240);
    ASSERT_NE(window, 0u);
    std::this_thread::sleep_for(700ms);
    int width = 0, height = 0;
    const std::vector<uint8_t> shot = screen->screenshot(window, width, height);
    ASSERT_EQ(width, kClientWidth);
    ASSERT_EQ(height, kClientHeight);
    int detections = 0;
    const std::vector<uint8_t> expected = expectedPicture(face, folder->file("korva.dat"), detections);
    ASSERT_GT(detections, 0) << "the fixture must give the detector something to find";

    // Each window pixel shows the picture pixel under it, stretched, give or
    // take one picture pixel where the scaling rounds the other way.
    auto matches = [&](int x, int y, bool (*test)(const uint8_t*, const uint8_t*)) {
        const uint8_t* shown = &shot[(static_cast<size_t>(y) * width + x) * 3];
        // Maps a window pixel back to the picture: x = 100 gives 100*320/390 = 82 and y = 170
        // gives 170*240/340 = 120. The 3 x 3 pixels around (82, 120) are then tried, leaving out
        // those beyond the edge.
        const int fx = x * face.width / width, fy = y * face.height / height;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int sx = fx + dx, sy = fy + dy;
                if (sx < 0 || sy < 0 || sx >= face.width || sy >= face.height) continue;
                if (test(shown, &expected[(static_cast<size_t>(sy) * face.width + sx) * 3])) return true;
            }
        return false;
    };
    int redShown = 0, redMisplaced = 0, mismatched = 0, stripPixels = 0, stripMismatched = 0;
    // At most 320/20 = 16 thumbnails are expected in a picture 320 wide, however many faces were
    // found.
    const int thumbnails = std::min(detections, face.width / 20);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* shown = &shot[(static_cast<size_t>(y) * width + x) * 3];
            if (isRed(shown)) {
                ++redShown;
                if (!matches(x, y, [](const uint8_t*, const uint8_t* e) { return isRed(e); })) ++redMisplaced;
            }
            const bool same = matches(x, y, similar);
            mismatched += !same;
            const int fx = x * face.width / width, fy = y * face.height / height;
            // Counted in picture pixels: three thumbnails make a strip 57 wide and 19 high.
            if (fy < 19 && fx < 19 * thumbnails) {
                ++stripPixels;
                stripMismatched += !same;
            }
        }
    int redExpected = 0;
    for (size_t i = 0; i < expected.size(); i += 3) redExpected += isRed(&expected[i]);
    EXPECT_GT(redExpected, 0) << "boxes are drawn";
    // Both scale factors are above 1, so each picture pixel covers at least one window pixel and
    // the count of red ones cannot shrink.
    EXPECT_GE(redShown, redExpected) << "every box pixel appears, enlarged";
    EXPECT_EQ(redMisplaced, 0) << "red only where the boxes are";
    EXPECT_GT(stripPixels, 0);
    // The strip has its own limit because the overall one would hide it. A single 19 x 19
    // thumbnail covers about 620 window pixels, while one percent of 390 x 340 allows 1326 wrong
    // ones.
    EXPECT_LE(stripMismatched, stripPixels / 100) << thumbnails << " thumbnails along the top";
    EXPECT_LE(mismatched, width * height / 100) << "the picture as the detector drew it";
    closeAndExpectExitZero(window);
    }
}

TEST_F(LiveProgramTest, WheelMovesTheBiasShownInTheTitle) {
    REQUIRE_DISPLAY();
    start(FACESCAN320_EXE, faceDevices("640x480@30:BGR,320x240@30:BGR,160x120@30:BGR"));
    const Window window = waitForTitle(320, 240);
    ASSERT_NE(window, 0u);
    // Two up and one down leave a bias of 1; the eleven down that follow take it to -10, which
    // also tries a number wider than the two places of the title format.
    screen->wheel(window, 2);
    screen->wheel(window, -1);
    EXPECT_NE(waitForTitle(320, 240, 1, 3000ms), 0u);
    screen->wheel(window, -11);
    EXPECT_NE(waitForTitle(320, 240, -10, 3000ms), 0u);
    EXPECT_EQ(screen->name(window).substr(screen->name(window).size() - 8), "b=-10 =-");
    closeAndExpectExitZero(window);
}

TEST_F(LiveProgramTest, MinimisingStopsCaptureAndRestoringRunsItAgain) {
    REQUIRE_DISPLAY();
    start(FACESCAN320_EXE, faceDevices("320x240@30:BGR"));
    const Window window = waitForTitle(320, 240);
    ASSERT_NE(window, 0u);
    const std::string trace = folder->file("trace.txt");
    // Delivery must be seen first, or the silence after minimising would prove nothing.
    ASSERT_TRUE(waitFor([&] { return lineCount(trace) > 10; })) << "the camera delivers";
    screen->minimise(window);
    // Lets frames already on their way be finished before the count is taken. In the second that
    // follows, a camera still running at 30 frames a second would add about 30 lines.
    std::this_thread::sleep_for(600ms);
    const int stopped = lineCount(trace);
    const std::string title = screen->name(window);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(lineCount(trace), stopped) << "no frame while minimised";
    EXPECT_EQ(screen->name(window), title) << "the title keeps its last figures";
    screen->restore(window);
    EXPECT_TRUE(waitFor([&] { return lineCount(trace) > stopped + 10; }, 5000ms)) << "capture runs again";
    closeAndExpectExitZero(window);
    const int closed = lineCount(trace);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lineCount(trace), closed);
}

TEST_F(LiveProgramTest, EachProgramAsksForItsWidth) {
    REQUIRE_DISPLAY();
    struct Case {
        const char* executable;
        const char* capabilities;
        int width, height;
    };
    // The first camera offers a 160-wide format, so that one is used. In the last case 1280 x 720
    // is halved, the largest scale that fits 640 x 480, which gives 640 x 360.
    const Case cases[] = {
        {FACESCAN160_EXE, "640x480:BGR,320x240:BGR,160x120:BGR", 160, 120},
        {FACESCAN320_EXE, "640x480:BGR", 640, 480},  // no capability of its width: the device keeps its format
        {FACESCAN160_EXE, "1280x720:BGR", 640, 360}, // fitted into 640 x 480, shape kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.executable) + " on " + c.capabilities);
        start(c.executable, faceDevices(c.capabilities));
        const Window window = waitForTitle(c.width, c.height);
        ASSERT_NE(window, 0u);
        closeAndExpectExitZero(window);
    }
}

TEST_F(LiveProgramTest, NoCameraShowsTheInformationAndNeverTheWindow) {
    REQUIRE_DISPLAY();
    start(FACESCAN320_EXE, "");
    Window box = 0;
    ASSERT_TRUE(waitFor([&] { return (box = screen->windowNamed("No Video Capture Hardware")) != 0; }))
        << program->errors();
    // The program may have created its preview window without showing it, so both no window and an
    // unmapped one are accepted.
    const Window window = screen->windowOf(program->pid());
    if (window != 0) {
        EXPECT_FALSE(screen->viewable(window)) << "the preview window is never shown";
    }
    EXPECT_NE(program->errors().find("No video capture device was detected.\n\nThis sample requires"),
              std::string::npos);
    screen->pressReturn(box);
    // Having no camera is information and not a failure, so the exit code is 0.
    EXPECT_EQ(program->waitExit(), 0);
}

TEST_F(LiveProgramTest, EndOfAVideoFileIsToldAndTheWindowStaysClosable) {
    REQUIRE_DISPLAY();
    ASSERT_TRUE(writeVideoFile(folder->file("clip.avi"), 160, 120, 45));
    start(FACESCAN320_EXE, "", {"--source", folder->file("clip.avi")});
    const Window window = waitForTitle(160, 120);
    ASSERT_NE(window, 0u);
    Window box = 0;
    ASSERT_TRUE(waitFor([&] { return (box = screen->windowNamed("End of Video")) != 0; })) << program->errors();
    EXPECT_NE(program->errors().find("The video source has ended."), std::string::npos);
    // The clip is a white ball on black: the last frame shows it still.
    const ShotCounts behindTheBox = countShot(*screen, window);
    EXPECT_GT(behindTheBox.pixels - behindTheBox.black, behindTheBox.pixels / 100) << "the last frame stays shown";
    screen->pressReturn(box);
    // The box must be gone before the window is checked and closed, so that the closing is tried
    // with no box in front.
    ASSERT_TRUE(waitFor([&] { return screen->windowNamed("End of Video") == 0; })) << "the box was dismissed";
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(screen->viewable(window));
    closeAndExpectExitZero(window);
}

// A still image as the source is shown with its detections until the
// window is closed; its end after the one frame is not told.
TEST_F(LiveProgramTest, AStillImageSourceStaysShownWithItsDetections) {
    REQUIRE_DISPLAY();
    start(FACESCAN320_EXE, "", {"--source", folder->file("face.png")});
    const Window window = waitForTitle(320, 240);
    ASSERT_NE(window, 0u);
    std::this_thread::sleep_for(1500ms);  // three title ticks, each of which collects the end
    EXPECT_EQ(screen->windowNamed("End of Video"), 0u);
    EXPECT_EQ(program->errors().find("has ended"), std::string::npos) << program->errors();
    const ShotCounts shown = countShot(*screen, window);
    EXPECT_GT(shown.red, 0) << "the boxes are drawn";
    EXPECT_LT(shown.black, shown.pixels / 10) << "the picture, not a black window";
    closeAndExpectExitZero(window);
}

// SIGINT and SIGTERM end the program as closing the window does, also while
// a message box is up (which waits for its own process) and the window
// behind it takes no events.
TEST_F(LiveProgramTest, QuitSignalsEndTheProgramEvenDuringAMessageBox) {
    REQUIRE_DISPLAY();
    ASSERT_TRUE(writeVideoFile(folder->file("clip.avi"), 160, 120, 20));
    // Four runs: each signal with and without a box. The short clip brings up the box by reaching
    // its end; the camera runs on without one.
    for (const int signal : {SIGINT, SIGTERM}) {
        for (const bool boxUp : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (boxUp ? ", a box up" : ", no box"));
            if (boxUp) start(FACESCAN320_EXE, "", {"--source", folder->file("clip.avi")});
            else start(FACESCAN320_EXE, faceDevices("320x240@30:BGR"));
            ASSERT_NE(waitForTitle(boxUp ? 160 : 320, boxUp ? 120 : 240), 0u);
            if (boxUp) {
                ASSERT_TRUE(waitFor([&] { return screen->windowNamed("End of Video") != 0; })) << program->errors();
            }
            kill(program->pid(), signal);
            // A signal left to its default action would give 130 for SIGINT or 143 for SIGTERM; 0
            // shows that the program caught it and ended in order.
            EXPECT_EQ(program->waitExit(5000ms), 0) << program->errors();
            // The box is a process of its own and may vanish a little after the program, hence a
            // wait of its own.
            EXPECT_TRUE(waitFor([&] { return screen->windowNamed("End of Video") == 0; }, 3000ms)) << "the box is gone";
            EXPECT_EQ(screen->windowOf(program->pid()), 0u);
            EXPECT_TRUE(std::filesystem::is_empty(folder->file("run/facescan"))) << "the registration was removed";
        }
    }
}

// After a fault of the camera the window still answers: the wheel moves
// the bias and the title timer shows it.
TEST_F(LiveProgramTest, DeviceFaultsAreToldAndTheWindowStaysResponsive) {
    REQUIRE_DISPLAY();
    struct Case {
        const char* fault;
        const char* box;    // caption of the box shown, null when none is
        const char* told;   // what the error stream says
    };
    // The first two rows repeat one fault to check two parts of its message: the text with its
    // code, and the detail naming the element.
    const Case cases[] = {
        {"error@20", "", "The video source has stopped with an error.  hr=0x82030009"},
        {"error@20", "", "(facescanfakesource0: Could not read from resource.)"},
        {"end@20", "End of Video", "The video source has ended."},
        // The format asked of the camera holds it to 320 x 240; another size
        // cannot be taken on and stops the stream.
        {"resize@20:640x480", "", "The video source has stopped with an error."},
        {"stall@20", nullptr, "the video source has delivered no frame for 3000 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fault = c.fault;
        start(FACESCAN320_EXE, faceDevices("640x480@30:BGR,320x240@30:BGR"));
        const Window window = waitForTitle(320, 240);
        ASSERT_NE(window, 0u);
        // The error stream is checked first, for every fault; a box is looked for only in the
        // cases that name one.
        ASSERT_TRUE(waitFor([&] { return program->errors().find(c.told) != std::string::npos; })) << program->errors();
        if (c.box != nullptr) {
            Window box = 0;
            ASSERT_TRUE(waitFor([&] {
                box = screen->windowNamed(c.box);
                // The search goes by title alone, so the preview window is ruled out explicitly.
                // The wait for the box to go makes the same exception.
                return box != 0 && box != window;
            })) << "a box titled \"" << c.box << "\"";
            screen->pressReturn(box);
            ASSERT_TRUE(waitFor([&] { return screen->windowNamed(c.box) == 0 || screen->windowNamed(c.box) == window; }))
                << "the box was dismissed";
        }
        EXPECT_TRUE(program->running());
        // Each case starts a fresh program with bias 0, so two notches must show as 2.
        screen->wheel(window, 2);
        EXPECT_NE(waitForTitle(320, 240, 2, 3000ms), 0u) << "the wheel and the title timer still work";
        closeAndExpectExitZero(window);
    }
}

TEST_F(LiveProgramTest, AStalledCameraThatRecoversIsToldBothWays) {
    REQUIRE_DISPLAY();
    // The stall has to outlast the 3000 ms after which the program reports a silent source, and
    // end early enough for the recovery to fall within the 10 second wait below.
    fault = "stall@20+150";  // five seconds at 30 frames a second
    start(FACESCAN320_EXE, faceDevices("320x240@30:BGR"));
    const Window window = waitForTitle(320, 240);
    ASSERT_NE(window, 0u);
    const std::string trace = folder->file("trace.txt");
    ASSERT_TRUE(waitFor([&] { return program->errors().find("delivered no frame") != std::string::npos; }))
        << program->errors();
    // Taken once the stall has been reported, so any further line comes from the camera delivering
    // again.
    const int stalled = lineCount(trace);
    EXPECT_TRUE(waitFor([&] { return program->errors().find("frames arrive again") != std::string::npos; }))
        << program->errors();
    EXPECT_GT(lineCount(trace), stalled) << "the camera delivers again";
    closeAndExpectExitZero(window);
}

TEST_F(LiveProgramTest, ACameraThatChangesItsOwnFormatIsFollowed) {
    REQUIRE_DISPLAY();
    // No 320-wide capability: the camera keeps its own format, whatever it becomes.
    fault = "resize@20:320x240";
    start(FACESCAN320_EXE, faceDevices("640x480@30:BGR"));
    // Seeing the first size proves that the program began with 640 x 480, so the second title
    // shows a change and not the starting format.
    ASSERT_NE(waitForTitle(640, 480), 0u);
    const Window window = waitForTitle(320, 240);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(program->errors().find("stopped with an error"), std::string::npos) << program->errors();
    screen->wheel(window, -1);
    EXPECT_NE(waitForTitle(320, 240, -1, 3000ms), 0u);
    closeAndExpectExitZero(window);
}

TEST_F(LiveProgramTest, WithoutADisplayTheErrorGoesToTheErrorStream) {
    // Removing these variables leaves SDL no display to find, even on a desktop. The test
    // therefore needs no X server, and does not use screen.
    start(FACESCAN320_EXE, faceDevices("320x240"), {}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    EXPECT_EQ(program->waitExit(), 1);
    const std::string errors = program->errors();
    EXPECT_NE(errors.find("facescan320: Couldn't open the display!  hr=0x83000001\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("(SDL_Init: "), std::string::npos) << "SDL's own text follows: " << errors;
}

TEST_F(LiveProgramTest, ADamagedOrNonRegularModelIsRefusedBeforeAnyWindow) {
    // The pass-all model without its bias: a variable missing.
    {
        // The inner block closes the file before a program is started, so the shortened model is
        // completely written by then.
        std::ofstream cut(folder->file("cut.dat"), std::ios::binary);
        const std::string whole = [&] {
            std::ifstream in(folder->file("korva.dat"), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        cut << whole.substr(0, whole.size() - 8);
    }
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // program that hung on it would be killed by waitExit and give -1 instead of 3.
    ASSERT_EQ(mkfifo(folder->file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string model;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"cut.dat", "facescan320: cannot use the model cut.dat: damaged or not a model file"},
             {"fifo", "facescan320: cannot use the model fifo: it is a FIFO, not a regular file"}}) {
        SCOPED_TRACE(c.model);
        // The bare file names resolve because the program runs inside the folder. No display is
        // required, so the refusal must come before one is opened.
        start(FACESCAN320_EXE, faceDevices("320x240"), {"--model", c.model});
        EXPECT_EQ(program->waitExit(), 3);
        EXPECT_NE(program->errors().find(c.message), std::string::npos) << program->errors();
    }
}

TEST_F(LiveProgramTest, HelpAndBadArguments) {
    start(FACESCAN160_EXE, "", {"--help"});
    EXPECT_EQ(program->waitExit(), 0);
    const std::string help = program->output();
    for (const char* word : {"--source", "--model", "--threads", "--phases", "Exit codes"})
        EXPECT_NE(help.find(word), std::string::npos) << word << " in:\n" << help;
    // Each list breaks one rule: an unknown option, a thread count of 0 and a value that --phases
    // does not accept. All must end with 2, apart from the 1 for a missing display and the 3 for a
    // bad model.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--no-such-option"}, {"--threads", "0"}, {"--phases", "3"}}) {
        start(FACESCAN160_EXE, "", bad);
        EXPECT_EQ(program->waitExit(), 2) << bad[0];
    }
}

} // namespace
} // namespace facescan::shelltest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already removed its own options from the argument list, so GStreamer sees
    // only what is left. It must be initialised before any test in this process uses it.
    gst_init(&argc, &argv);
    return RUN_ALL_TESTS();
}
