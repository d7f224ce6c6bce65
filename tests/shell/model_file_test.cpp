/*
 * Checks which path chooseModelFile settles on, using a set of names in place of the file system.
 */
#include "shell/model_file.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace facescan::shell {
namespace {

// Global because fakeExists is passed as a plain function; each case replaces the whole set.
std::set<std::string> existing;

bool fakeExists(const std::string& path) { return existing.count(path) != 0; }

TEST(ModelFileTest, OptionThenWorkingDirectoryThenInstalled) {
    struct Case {
        std::set<std::string> files;
        std::string option;
        std::string installed;
        std::string expected;
    };
    // The first case has both files, so order alone decides for the working directory. An option
    // is returned even when no such file exists, and an empty result means nothing was found.
    const Case cases[] = {
        {{"korva.dat", "/usr/share/facescan/korva.dat"}, "", "/usr/share/facescan/korva.dat", "korva.dat"},
        {{"/usr/share/facescan/korva.dat"}, "", "/usr/share/facescan/korva.dat", "/usr/share/facescan/korva.dat"},
        {{}, "", "/usr/share/facescan/korva.dat", ""},
        {{"korva.dat"}, "mine.dat", "/usr/share/facescan/korva.dat", "mine.dat"},
        {{}, "missing.dat", "", "missing.dat"},  // the loader then says what is wrong with it
        {{}, "", "", ""},
    };
    for (const Case& c : cases) {
        existing = c.files;
        EXPECT_EQ(chooseModelFile(c.option, c.installed, fakeExists), c.expected)
            << "option '" << c.option << "', " << c.files.size() << " files";
    }
}

} // namespace
} // namespace facescan::shell
