// Writer of MATLAB level-4 MAT files of full real double matrices, the form
// the model loader reads.  Used by the trainer and by tests.
#pragma once

#include <string>
#include <vector>

namespace facescan {

struct MatVariable {
    std::string name;
    int rows;
    int cols;
    std::vector<double> elements; // column-major, rows x cols values
};

// Appends the variable's header, name and elements to bytes.
void appendMatVariable(std::vector<unsigned char>& bytes, const MatVariable& variable);

// Writes the variables, in order, to a new file.  Returns false, with errno
// set by the failing call, when the file cannot be written completely.
bool writeMatFile(const std::string& fileName, const std::vector<MatVariable>& variables);

} // namespace facescan
