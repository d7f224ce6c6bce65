// The two Windows programs end to end, each started as its own process in
// the test's Wine prefix (or on Windows), with and without the test camera.
// The tests find the programs' windows and message boxes through Win32,
// read their texts, send them the user's messages, and read what the
// camera reports through its status block.  Waits count events; their
// deadlines only bound a run that has gone wrong.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/mat_writer.h"
#include "shell/error_texts.h"
#include "tests/win32/fake_camera/fake_camera_status.h"

namespace facescan::win32test {
namespace {

using fakecamera::FakeCameraStatus;

// The upper limit in milliseconds for each wait on a program, a box or a title. Reaching it makes
// the wait report failure.
constexpr DWORD kDeadlineMs = 30000;
// At 50 ms a poll, a wait that fails after 30000 ms has tested its condition about 600 times.
constexpr DWORD kPollMs = 50;

// Build paths are Unix paths under Wine; its drive Z: is the Unix root.
std::string windowsPath(const char* path) {
    // "/build/a.exe" becomes "Z:\build\a.exe", while "C:/build/a.exe" has no leading slash and
    // only gets its separators turned round. An empty path stays empty.
    std::string result(path);
    if (!result.empty() && result[0] == '/') result = "Z:" + result;
    for (char& c : result)
        if (c == '/') c = '\\';
    return result;
}

const std::string kFacescan160 = windowsPath(FACESCAN160_EXE);
const std::string kFacescan320 = windowsPath(FACESCAN320_EXE);
const std::string kFakeCameraDll = windowsPath(FACESCAN_FAKE_CAMERA_DLL);

// Polls a condition until it holds. The condition is tested before the clock, so it runs at least
// once, and one that comes true during the last sleep still counts. The deadline cannot interrupt
// a condition that itself blocks.
template <typename Condition> bool eventually(Condition condition, DWORD deadlineMs = kDeadlineMs) {
    const ULONGLONG end = GetTickCount64() + deadlineMs;
    while (!condition()) {
        if (GetTickCount64() > end) return false;
        Sleep(kPollMs);
    }
    return true;
}

// Runs a command line to its end; the exit code, or -1 when it could not run.
int runCommand(std::string commandLine) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The string is taken by value because CreateProcess wants a writable command line. With no
    // application name given, the first token of the line names the program, and the system
    // searches for it.
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    // The value -1 stands for a failed start, a wait that ran out and an unreadable exit code
    // alike, so callers compare with the code they expect.
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, kDeadlineMs) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &code))
        code = static_cast<DWORD>(-1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// The /s switch keeps regsvr32 from showing boxes that nobody would answer. It exits with 0 on
// success, and the quotes keep a path with spaces in one piece.
int registerCamera() { return runCommand("regsvr32.exe /s \"" + kFakeCameraDll + "\""); }
int unregisterCamera() { return runCommand("regsvr32.exe /u /s \"" + kFakeCameraDll + "\""); }

// The buffer starts zeroed, so a window that is gone or has no text gives an empty string. Longer
// texts are cut to 1023 characters.
std::string windowText(HWND window) {
    char text[1024] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

std::string className(HWND window) {
    char name[256] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

// Carries the filter into the enumeration callback and the matches out of it, since EnumWindows
// passes on just one LPARAM. The class name is borrowed and must outlive the search.
struct WindowSearch {
    DWORD processId;
    const char* className;
    std::vector<HWND> found;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM context) {
    auto& search = *reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Inside this callback className(window) is the function above and search.className the wanted
    // name. The string comparison is by content and case-sensitive.
    if (owner == search.processId && className(window) == search.className) search.found.push_back(window);
    return TRUE;
}

// EnumWindows also reports hidden and owned top-level windows, so a preview window that was never
// shown is still found. The result is a snapshot, and its handles may go stale once the program
// acts.
std::vector<HWND> topWindows(DWORD processId, const char* windowClass) {
    WindowSearch search{processId, windowClass, {}};
    EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The text of a message box: its longest static control (the other one
// holds the icon).
BOOL CALLBACK longestStatic(HWND child, LPARAM context) {
    auto& text = *reinterpret_cast<std::string*>(context);
    if (className(child) == "Static") {
        const std::string candidate = windowText(child);
        // Only a strictly longer text replaces the one held, so the search needs no knowledge of
        // the order in which the box made its controls.
        if (candidate.size() > text.size()) text = candidate;
    }
    return TRUE;
}

struct MessageBoxSeen {
    HWND window;
    std::string caption;
    std::string text;
    HWND owner;
};

// Has to run while the box is still open, because caption, owner and text are all read from live
// windows. The owner is null for a box that was opened without one.
MessageBoxSeen describeBox(HWND box) {
    MessageBoxSeen seen{box, windowText(box), {}, GetWindow(box, GW_OWNER)};
    EnumChildWindows(box, longestStatic, reinterpret_cast<LPARAM>(&seen.text));
    return seen;
}

// The title's figures: "-= %02d fps, %d x %d, #%04d, b=%2d =-".
struct Title {
    // The defaults of -1 cannot pass for a live rate, size or figure. The bias may really be
    // negative, so its default of 0 tells nothing, and only a successful parse makes it
    // meaningful.
    int fps = -1;
    int width = -1;
    int height = -1;
    int figure = -1;
    int bias = 0;
};

bool parseTitle(const std::string& text, Title& title) {
    // Success means that all five numbers were read. %d skips padding and reads decimal, so
    // "#0012" gives 12 and "b= 1" gives 1. A text that matches only in part may still have
    // overwritten the first fields of the title.
    return std::sscanf(text.c_str(), "-= %d fps, %d x %d, #%d, b=%d =-", &title.fps, &title.width, &title.height,
                       &title.figure, &title.bias) == 5;
}

// One run of a program, ended (killed if need be) when the object goes.
class Program {
public:
    Program(const std::string& exe, const std::string& folder, const std::string& arguments = "") {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        // The executable is quoted here, but the arguments are appended as they are, so a caller
        // quotes values with spaces itself, as in --source "Facescan Test Camera".
        std::string commandLine = "\"" + exe + "\"" + (arguments.empty() ? "" : " " + arguments);
        // A null environment hands the child the test's environment as it is at this moment, so
        // the camera's variables must be set before a Program is constructed. The folder becomes
        // the working directory, where the program finds its model.
        started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                                  &startup, &process_) != 0;
    }
    ~Program() {
        if (!started_) return;
        // TerminateProcess only starts the ending, so the wait that follows is needed before the
        // folder and the status block are taken away. Tests declare those before the Program,
        // which makes the Program go first.
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
        WaitForSingleObject(process_.hProcess, kDeadlineMs);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    // A copy would close the same two handles a second time.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return started_; }
    DWORD id() const { return process_.dwProcessId; }

    HWND mainWindow() const {
        // The window is found by its class, shown or not; null means it is not there yet or has
        // already gone. It is looked up afresh at each call.
        const std::vector<HWND> windows = topWindows(id(), "PREVIEW_WND");
        return windows.empty() ? nullptr : windows.front();
    }
    // "#32770" is the system's window class for dialogs, which message boxes use as well.
    std::vector<HWND> boxes() const { return topWindows(id(), "#32770"); }

    // The exit code once the process has ended, or -1 at the deadline.
    int exitCode() const {
        // The open process handle keeps the exit code readable after the program has ended, so
        // this can be called more than once.
        DWORD code = 0;
        if (WaitForSingleObject(process_.hProcess, kDeadlineMs) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_.hProcess, &code))
            return -1;
        return static_cast<int>(code);
    }
    bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

private:
    bool started_ = false;
    PROCESS_INFORMATION process_{};
};

// Waits for the one message box of the program and presses its OK button.
// A box is read once it is shown: its controls are made before that.
bool answerBox(const Program& program, MessageBoxSeen& seen) {
    // Exactly one box must exist and be visible; two boxes at once never satisfy this.
    auto shown = [&] {
        const std::vector<HWND> boxes = program.boxes();
        return boxes.size() == 1 && IsWindowVisible(boxes.front());
    };
    // The end of the program also stops the wait, so a program that exits without a box fails at
    // once and not after 30 seconds. The list is then read again to tell the two outcomes apart.
    if (!eventually([&] { return shown() || !program.running(); })) return false;
    const std::vector<HWND> boxes = program.boxes();
    if (boxes.size() != 1) return false;
    seen = describeBox(boxes.front());
    // Posting returns without waiting for the box to close, and WM_COMMAND with IDOK is what a
    // click on the button would send. The description has to be taken before this, while the box
    // still exists.
    PostMessageA(seen.window, WM_COMMAND, IDOK, 0);
    return true;
}

// A working folder with a model that lets every non-flat window through,
// so that the face of the test camera's picture gets boxes.
class WorkFolder {
public:
    WorkFolder() {
        // The process id separates test runs that share the temporary folder, and the counter
        // separates the folders within one run. GetTempPath ends its result with a backslash, so
        // none is added.
        static int counter = 0;
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        path_ = std::string(base) + "facescan-win32-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++);
        std::filesystem::create_directories(path_);
        // Each variable is a 1 x 1 matrix. The order matters: the damaged-model test cuts the end
        // of the file and relies on net01_bias being written last.
        auto scalar = [](const char* name, double value) { return MatVariable{name, 1, 1, {value}}; };
        written_ = writeMatFile(path_ + "\\korva.dat", {scalar("fb", 100.0), scalar("nfullstages", 1.0),
                                                        scalar("net01_nhidden", 0.0), scalar("net01_bias", 1.0)});
    }
    ~WorkFolder() {
        // The overload with an error code does not throw when a file is still in use, which
        // matters in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    bool written() const { return written_; }

private:
    std::string path_;
    bool written_ = false;
};

// The camera's status block, shared with the program through its name in
// the environment, which the programs inherit.
class CameraStatus {
public:
    CameraStatus() {
        static int counter = 0;
        const std::string name =
            "facescan-fake-camera-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
        // The block is backed by the paging file and starts zeroed, so every counter begins at 0.
        // The test holds the mapping open, so the figures remain readable after the program has
        // ended.
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(FakeCameraStatus),
                                      name.c_str());
        if (mapping_ != nullptr)
            status_ = static_cast<FakeCameraStatus*>(
                MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, sizeof(FakeCameraStatus)));
        // The variable holds one name, so the block constructed last is the one that programs
        // started afterwards report to.
        SetEnvironmentVariableA(fakecamera::kStatusVariable, name.c_str());
    }
    ~CameraStatus() {
        // The variable is removed, not set back to an earlier name. Once an inner block has gone,
        // later programs no longer report to an outer one.
        SetEnvironmentVariableA(fakecamera::kStatusVariable, nullptr);
        if (status_ != nullptr) UnmapViewOfFile(status_);
        if (mapping_ != nullptr) CloseHandle(mapping_);
    }
    CameraStatus(const CameraStatus&) = delete;
    CameraStatus& operator=(const CameraStatus&) = delete;

    bool open() const { return status_ != nullptr; }
    // Neither accessor checks for null, so a test asserts open() before it reads a field. The view
    // is const because the tests only read the block.
    const FakeCameraStatus& operator*() const { return *status_; }
    const FakeCameraStatus* operator->() const { return status_; }

private:
    HANDLE mapping_ = nullptr;
    FakeCameraStatus* status_ = nullptr;
};

// A null argument deletes the variable, which brings back the camera's defaults. The settings
// reach only programs started after the call.
void configureCamera(const char* formats, const char* subtype) {
    SetEnvironmentVariableA(fakecamera::kFormatsVariable, formats);
    SetEnvironmentVariableA(fakecamera::kSubtypeVariable, subtype);
}

// The title once it shows frames of width x height with a rate and, when
// detected is set, a first-stage figure: frames have reached SampleCB and
// the detector.
bool waitForLiveTitle(const Program& program, int width, int height, Title& title, bool detected = true) {
    return eventually([&] {
        // The window is looked up at each poll because it may not exist at first. The title keeps
        // the last figures parsed, even when the wait fails.
        const HWND window = program.mainWindow();
        return window != nullptr && parseTitle(windowText(window), title) && title.width == width &&
               title.height == height && title.fps > 0 && (title.figure > 0) == detected;
    });
}

bool waitForBias(HWND window, int bias) {
    Title title;
    return eventually([&] { return parseTitle(windowText(window), title) && title.bias == bias; });
}

void turnWheel(HWND window, int delta) {
    // The delta travels in the high word: -120 becomes 0xFF88, giving a wParam of 0xFF880000. The
    // message is sent and not posted, so each turn has been handled before the next one goes out,
    // unless the deadline passes.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(window, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(static_cast<SHORT>(delta))),
                        MAKELPARAM(100, 100), SMTO_NORMAL, kDeadlineMs, &ignored);
}

// What the screen shows of the window's client area.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<RGBQUAD> pixels;   // top row first

    // Rows lie one after another without gaps: in a shot 160 wide, at(5, 2) is pixel 2 * 160 + 5 =
    // 325. The coordinates are not checked.
    const RGBQUAD& at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

bool captureClient(HWND window, Screenshot& shot) {
    RECT client{};
    POINT origin{0, 0};
    // A client rectangle starts at 0, 0, so right and bottom are its width and height. An empty
    // one is refused, since no bitmap could be made for it.
    if (!GetClientRect(window, &client) || !ClientToScreen(window, &origin) || client.right <= 0 ||
        client.bottom <= 0)
        return false;
    shot.width = client.right;
    shot.height = client.bottom;
    shot.pixels.assign(static_cast<size_t>(shot.width) * shot.height, RGBQUAD{});
    // The pixels come from the screen and not from the window's own DC, so whatever covers the
    // window is captured too.
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = shot.width;
    // A negative height makes the bitmap top-down, so row 0 is the top row, as at() expects. At 32
    // bits a pixel the rows need no padding, which allows the single memcpy below.
    info.bmiHeader.biHeight = -shot.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool copied = false;
    if (bitmap != nullptr) {
        HGDIOBJ previous = SelectObject(memory, bitmap);
        copied = BitBlt(memory, 0, 0, shot.width, shot.height, screen, origin.x, origin.y, SRCCOPY) != 0;
        // GDI may batch its drawing, so the copy must be completed before the bitmap's memory is
        // read directly.
        GdiFlush();
        if (copied) std::memcpy(shot.pixels.data(), bits, shot.pixels.size() * sizeof(RGBQUAD));
        // A bitmap cannot be deleted while it is selected into a DC, so the earlier one goes back
        // first.
        SelectObject(memory, previous);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return copied;
}

// Counts matches in the top rows only; a row count beyond the height covers the whole shot.
int countPixels(const Screenshot& shot, int rows, bool (*matches)(const RGBQUAD&)) {
    int count = 0;
    for (int y = 0; y < rows && y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) count += matches(shot.at(x, y)) ? 1 : 0;
    return count;
}

// The limits allow for shades near pure red: (220, 40, 40) counts, (220, 80, 40) does not.
bool isBoxRed(const RGBQUAD& p) { return p.rgbRed >= 200 && p.rgbGreen <= 60 && p.rgbBlue <= 60; }

// Thumbnails are grey patches of the face; the picture's own top is flat
// grey 128 and the face itself is skin-coloured.
bool isThumbnailGrey(const RGBQUAD& p) {
    const bool grey = p.rgbRed == p.rgbGreen && p.rgbGreen == p.rgbBlue;
    // The band from 112 to 144, 16 either side of the flat grey 128, is left out so that the
    // background is not counted.
    return grey && (p.rgbRed < 112 || p.rgbRed > 144);
}

// Whether the Running Object Table lists a graph of the process, under
// "FilterGraph %08x pid %08x".
bool graphInRot(DWORD processId) {
    IRunningObjectTable* table = nullptr;
    if (FAILED(GetRunningObjectTable(0, &table))) return false;
    IEnumMoniker* monikers = nullptr;
    bool found = false;
    wchar_t suffix[32];
    // For process 0x1a2c the suffix is " pid 00001a2c", 13 characters that the buffer holds
    // easily.
    wsprintfW(suffix, L" pid %08x", static_cast<unsigned>(processId));
    if (SUCCEEDED(table->EnumRunning(&monikers))) {
        IMoniker* moniker = nullptr;
        IBindCtx* context = nullptr;
        if (SUCCEEDED(CreateBindCtx(0, &context))) {
            while (!found && monikers->Next(1, &moniker, nullptr) == S_OK) {
                LPOLESTR name = nullptr;
                if (SUCCEEDED(moniker->GetDisplayName(context, nullptr, &name)) && name != nullptr) {
                    const std::wstring text(name);
                    // The length is tested before the comparison because text.size() -
                    // wcslen(suffix) would wrap round for a shorter name and make compare throw.
                    found = text.find(L"FilterGraph ") != std::wstring::npos &&
                            text.size() >= wcslen(suffix) &&
                            text.compare(text.size() - wcslen(suffix), wcslen(suffix), suffix) == 0;
                    // GetDisplayName allocates the name for the caller, so it is freed at each
                    // turn, as the moniker is released whether it matched or not.
                    CoTaskMemFree(name);
                }
                moniker->Release();
            }
            context->Release();
        }
        monikers->Release();
    }
    table->Release();
    return found;
}

// Expects the whole refusal: one box owned by a hidden preview window, then exit code 0. The
// caller must have unregistered the camera before this.
void expectNoCameraPath(const std::string& exe) {
    WorkFolder folder;
    ASSERT_TRUE(folder.written());
    Program program(exe, folder.path());
    ASSERT_TRUE(program.started()) << exe;
    MessageBoxSeen box{};
    ASSERT_TRUE(answerBox(program, box)) << exe << ": exactly one message box";
    EXPECT_EQ(box.caption, shell::kNoDeviceCaption);
    EXPECT_EQ(box.text, shell::kNoDeviceText);
    const HWND window = program.mainWindow();
    EXPECT_NE(window, nullptr) << "the box is owned by the preview window";
    EXPECT_EQ(box.owner, window);
    EXPECT_FALSE(window != nullptr && IsWindowVisible(window)) << "the window is never shown";
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(DamagedModel, IsRefusedBeforeAnyWindowOrBox) {
    WorkFolder folder;
    ASSERT_TRUE(folder.written());
    // The last variable, the stage's bias, cut short.
    const std::string model = folder.path() + "\\korva.dat";
    // The 8 bytes removed are the size of one double, the value of the last scalar.
    std::filesystem::resize_file(model, std::filesystem::file_size(model) - 8);
    for (const std::string& exe : {kFacescan160, kFacescan320}) {
        Program program(exe, folder.path());
        ASSERT_TRUE(program.started()) << exe;
        EXPECT_EQ(program.exitCode(), 3) << exe;
        EXPECT_TRUE(program.boxes().empty());
    }
}

TEST(WithoutCamera, InformationBoxThenExitZero) {
    // The result is ignored on purpose: a camera that was not registered is no reason to fail
    // here.
    unregisterCamera();
    for (const std::string& exe : {kFacescan160, kFacescan320}) expectNoCameraPath(exe);
}

class WithCamera : public ::testing::Test {
protected:
    // The folder and the status block are members, so they exist before this runs, and GoogleTest
    // builds a new fixture for each test, so every test starts with zeroed counters.
    void SetUp() override {
        ASSERT_EQ(registerCamera(), 0) << "regsvr32 " << kFakeCameraDll;
        ASSERT_TRUE(folder.written());
        ASSERT_TRUE(status.open());
        configureCamera("640x480,320x240,160x120", "RGB24");
    }
    void TearDown() override {
        unregisterCamera();
        configureCamera(nullptr, nullptr);
    }

    // Closes the window as the user does: it goes at once, the graph is
    // released, the program ends with 0.
    void closeAndExpectCleanExit(const Program& program, HWND window) {
        PostMessageA(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(eventually([&] { return !IsWindow(window); })) << "the window disappears";
        // Waiting for the exit code comes before reading the block, because the camera may write
        // to it until its process has ended.
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(program.boxes().empty());
        EXPECT_EQ(status->filtersAlive, 0) << "the graph released the camera";
        EXPECT_EQ(status->state, fakecamera::kStateStopped);
    }

    WorkFolder folder;
    CameraStatus status;
};

// Each case gives the formats on offer and the size the program must end up with. Where no offered
// width matches, SetFormat must not be called, so the camera connects with its first format, 640 x
// 480 in the fourth case.
TEST_F(WithCamera, EachProgramAsksForItsCaptureWidth) {
    struct Case {
        const char* what;
        const std::string* exe;
        const char* formats;
        int setFormatCalls;
        int width;
        int height;
        bool detected;
    };
    const Case cases[] = {
        {"facescan160 of 640, 320, 160", &kFacescan160, "640x480,320x240,160x120", 1, 160, 120, true},
        {"facescan320 of 640, 320, 160", &kFacescan320, "640x480,320x240,160x120", 1, 320, 240, true},
        {"two of the width: the first", &kFacescan160, "640x480,160x120,160x90", 1, 160, 120, true},
        {"none of the width: the device's own format", &kFacescan160, "640x480,352x288", 0, 640, 480, true},
        {"larger than the detector takes: shown unprocessed", &kFacescan320, "1280x720", 0, 1280, 720, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh block for each case keeps the counts of one run out of the next. It is declared
        // before the program so that it outlives it.
        CameraStatus runStatus;
        ASSERT_TRUE(runStatus.open());
        configureCamera(c.formats, "RGB24");
        Program program(*c.exe, folder.path());
        ASSERT_TRUE(program.started());
        Title title;
        ASSERT_TRUE(waitForLiveTitle(program, c.width, c.height, title, c.detected))
            << "title: " << windowText(program.mainWindow());
        EXPECT_EQ(runStatus->setFormatCalls, c.setFormatCalls);
        if (c.setFormatCalls > 0) {
            EXPECT_EQ(runStatus->formatWidth, c.width);
            EXPECT_EQ(runStatus->formatHeight, c.height);
            // The field counts units of 100 ns: 10000 * 100 ns is 1 ms.
            EXPECT_EQ(runStatus->requestedFrameTime, 10000) << "1 ms a frame";
        }
        EXPECT_EQ(runStatus->connectedWidth, c.width);
        EXPECT_EQ(runStatus->connectedHeight, c.height);
        EXPECT_TRUE(program.boxes().empty());
        const HWND window = program.mainWindow();
        PostMessageA(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_EQ(runStatus->filtersAlive, 0);
    }
}

TEST_F(WithCamera, LiveSession) {
    Program program(kFacescan160, folder.path());
    ASSERT_TRUE(program.started());
    Title title;
    ASSERT_TRUE(waitForLiveTitle(program, 160, 120, title)) << "title: " << windowText(program.mainWindow());
    const HWND window = program.mainWindow();

    // The title in the program's own format, padded as it is written.
    const std::string text = windowText(window);
    Title now;
    ASSERT_TRUE(parseTitle(text, now)) << text;
    char expected[100];
    std::snprintf(expected, sizeof expected, "-= %02d fps, %d x %d, #%04d, b=%2d =-", now.fps, now.width, now.height,
                  now.figure, now.bias);
    EXPECT_EQ(text, expected);

    // The window as created.
    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window, &outer));
    EXPECT_EQ(outer.right - outer.left, 390);
    EXPECT_EQ(outer.bottom - outer.top, 340);
    const LONG style = GetWindowLongA(window, GWL_STYLE);
    EXPECT_EQ(style & (WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_TRUE(graphInRot(program.id())) << "the running graph is in the Running Object Table";

    // Boxes and thumbnails drawn into the frames that the preview shows.
    Screenshot shot;
    EXPECT_TRUE(eventually([&] {
        return captureClient(window, shot) && countPixels(shot, shot.height, isBoxRed) > 20 &&
               countPixels(shot, shot.height / 6, isThumbnailGrey) > 20;
    })) << "red boxes and grey thumbnails on the screen";

    // The wheel: whole notches only, nothing carried over.
    turnWheel(window, 120);
    turnWheel(window, 120);
    turnWheel(window, -120);
    EXPECT_TRUE(waitForBias(window, 1)) << windowText(window);
    EXPECT_NE(windowText(window).find("b= 1 =-"), std::string::npos) << windowText(window);
    // Four turns of 30 add up to a whole notch but must count for nothing, so eleven notches down
    // lead from 1 to -10. Carrying the fractions over would end at -9.
    for (int i = 0; i < 4; ++i) turnWheel(window, 30);
    for (int i = 0; i < 11; ++i) turnWheel(window, -120);
    EXPECT_TRUE(waitForBias(window, -10)) << "fine-wheel turns are not accumulated: " << windowText(window);
    EXPECT_NE(windowText(window).find("b=-10 =-"), std::string::npos) << windowText(window);

    // Minimising stops the graph: no frame after the stop; the title keeps
    // its figures.  Restoring runs it again.
    const LONG runsBefore = status->runCalls;
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(eventually([&] { return status->state == fakecamera::kStateStopped; })) << "the graph stopped";
    EXPECT_TRUE(IsIconic(window));
    // Read only after the camera has reported its stop, so any later increase would be a frame
    // sent by a stopped graph.
    const LONG framesAtStop = status->framesSent;
    Title stoppedTitle;
    ASSERT_TRUE(parseTitle(windowText(window), stoppedTitle));
    // A fixed pause, because the absence of frames is not an event that can be waited for.
    Sleep(1200);
    EXPECT_EQ(status->framesSent, framesAtStop) << "no frame while minimised";
    Title laterTitle;
    ASSERT_TRUE(parseTitle(windowText(window), laterTitle));
    EXPECT_EQ(laterTitle.fps, stoppedTitle.fps);
    EXPECT_EQ(laterTitle.width, stoppedTitle.width);

    ShowWindow(window, SW_RESTORE);
    EXPECT_TRUE(eventually([&] { return status->state == fakecamera::kStateRunning && status->runCalls > runsBefore; }))
        << "the graph runs again";
    EXPECT_TRUE(eventually([&] { return status->framesSent > framesAtStop + 5; })) << "frames flow again";
    EXPECT_TRUE(program.boxes().empty());

    closeAndExpectCleanExit(program, window);
}

// Closing a minimised window releases the stopped graph without stopping it
// a second time, which would start the camera again and, under Wine, keep
// the graph and the camera alive past the program's end.
TEST_F(WithCamera, ClosingWhileMinimisedReleasesTheCamera) {
    Program program(kFacescan320, folder.path());
    ASSERT_TRUE(program.started());
    Title title;
    ASSERT_TRUE(waitForLiveTitle(program, 320, 240, title)) << "title: " << windowText(program.mainWindow());
    const HWND window = program.mainWindow();
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(eventually([&] { return status->state == fakecamera::kStateStopped; })) << "the graph stopped";
    // The count is taken once the stop has been reported, so only a further stop during closing
    // could raise it.
    const LONG stops = status->stopCalls;
    closeAndExpectCleanExit(program, window);
    EXPECT_EQ(status->stopCalls, stops) << "the stopped camera is not started and stopped again";
}

// The options are the Linux programs': the model and the threads, and a
// camera named by the name Windows lists it under.
TEST_F(WithCamera, OptionsOfTheLinuxProgramsWork) {
    // With the model under another name, a program that ignored --model would not find its default
    // file. The relative name works because the folder is the program's working directory.
    std::filesystem::rename(folder.path() + "\\korva.dat", folder.path() + "\\other.dat");
    struct Case {
        const char* what;
        const char* arguments;
    };
    const Case cases[] = {
        {"a model named with --model", "--model other.dat"},
        {"two threads", "--model other.dat --threads 2"},
        {"the second search", "--model other.dat --phases 2"},
        {"the test camera by its name", "--model other.dat --source \"Facescan Test Camera\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Program program(kFacescan320, folder.path(), c.arguments);
        ASSERT_TRUE(program.started());
        Title title;
        EXPECT_TRUE(waitForLiveTitle(program, 320, 240, title)) << "title: " << windowText(program.mainWindow());
        EXPECT_TRUE(program.boxes().empty());
        PostMessageA(program.mainWindow(), WM_CLOSE, 0, 0);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_EQ(status->filtersAlive, 0);
    }
}

TEST_F(WithCamera, BadOptionsAndUnknownCamerasAreRefused) {
    // These tests pin the exit codes: 2 for bad options and 3 for a model that cannot be read,
    // both without a box. An unknown camera is reported in a box instead, and the program then
    // ends with 0.
    for (const char* arguments : {"--threads 0", "--phases 3", "--no-such-option", "--model"}) {
        Program program(kFacescan160, folder.path(), arguments);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.exitCode(), 2) << arguments;
        EXPECT_TRUE(program.boxes().empty()) << arguments;
    }
    for (const char* arguments : {"--model missing.dat", "--model ."}) {
        Program program(kFacescan160, folder.path(), arguments);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.exitCode(), 3) << arguments << ": a model that cannot be read";
        EXPECT_TRUE(program.boxes().empty()) << arguments;
    }
    Program program(kFacescan160, folder.path(), "--source \"No Such Camera\"");
    ASSERT_TRUE(program.started());
    MessageBoxSeen box{};
    ASSERT_TRUE(answerBox(program, box)) << "exactly one message box";
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the text free.
    EXPECT_EQ(box.text.rfind(shell::kDeviceAccessText, 0), 0u) << box.text;
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(status->filtersAlive, 0);
}

TEST_F(WithCamera, SourceWithoutRgb24CannotBeRendered) {
    // Wine has no converter from YUY2 to the grabber's RGB24, so the render
    // step fails and reports; on Windows a converter would be inserted.
    configureCamera("640x480,320x240,160x120", "YUY2");
    Program program(kFacescan160, folder.path());
    ASSERT_TRUE(program.started());
    MessageBoxSeen box{};
    ASSERT_TRUE(answerBox(program, box)) << "exactly one message box";
    EXPECT_EQ(box.caption, "");
    EXPECT_EQ(box.text.rfind("Couldn't render the video capture stream.  hr=0x", 0), 0u) << box.text;
    // Unlike the box for a missing camera, this one has no owner window.
    EXPECT_EQ(box.owner, nullptr);
    const HWND window = program.mainWindow();
    EXPECT_FALSE(window != nullptr && IsWindowVisible(window)) << "the window is never shown";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(status->filtersAlive, 0);
}

TEST_F(WithCamera, UnregisteringBringsBackTheNoCameraPath) {
    // SetUp has just registered the camera, so this must succeed, unlike the clean-up call in
    // TearDown, whose result is ignored.
    ASSERT_EQ(unregisterCamera(), 0);
    expectNoCameraPath(kFacescan320);
}

TEST(ProgramFiles, CarryTheIconAsResource100) {
    for (const std::string& exe : {kFacescan160, kFacescan320}) {
        // Loading as a data file maps the executable for its resources without running any of its
        // code.
        HMODULE module = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << exe;
        EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(100), reinterpret_cast<LPCSTR>(RT_GROUP_ICON)), nullptr)
            << exe;
        FreeLibrary(module);
    }
}

} // namespace
} // namespace facescan::win32test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The Running Object Table is read through COM.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // All tests run between the COM calls on this thread, which graphInRot needs for its table and
    // bind context.
    const int result = RUN_ALL_TESTS();
    // Only a successful CoInitializeEx, S_FALSE included, must be balanced by CoUninitialize.
    if (SUCCEEDED(com)) CoUninitialize();
    return result;
}
