// The programs' side of loading a model.  The loader goes on with whatever
// a damaged file holds, as the live detector is meant to; a program that
// reports faces decides from the loader's messages whether what it loaded
// is the model the file was meant to be, and refuses it if not.
#pragma once

#include <cstdio>
#include <string>

#include "detector/detector_state.h"
#include "model/diagnostics.h"

namespace facescan {

// Why path cannot be read as a file, or an empty string when it can: it
// must exist and be a regular file.  It is opened without blocking, so a
// FIFO or a device is refused instead of waited on (or read for ever).
std::string regularFileProblem(const std::string& path);

// The same for a model file.
std::string modelFileProblem(const std::string& path);

struct ModelLoad {
    bool allocated = false;          // loadModel's own result
    std::vector<Diagnostic> lines;   // the loader's messages, in order
    int damage = 0;                  // how many of them tell of missing or cut-short data
};

// Loads the model with the loader's messages captured instead of written.
ModelLoad loadModelQuietly(DetectorState& state, const std::string& path, int32_t capacityWidth,
                           int32_t capacityHeight);

// Writes the captured messages to out, each as "PROGRAM: PATH: message".
// A badly damaged file gives one line for nearly every variable; after the
// first few only their number is told.
void printModelDiagnostics(std::FILE* out, const char* program, const std::string& path,
                           const std::vector<Diagnostic>& lines);

// Why a model with damage is not used, to follow "PROGRAM: ... PATH: ".
std::string damagedModelText(const ModelLoad& load);

// Loads the model for a caller that reports faces and so cannot use a
// damaged one: an empty string when the state holds the whole model, else
// why not, as "cannot use the model PATH: why" (the loader's first
// complaint included), with nothing left allocated.
std::string loadWholeModel(DetectorState& state, const std::string& path, int32_t capacityWidth,
                           int32_t capacityHeight);

} // namespace facescan
