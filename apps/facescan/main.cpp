// facescan: the detector on the command line.
#include <CLI/CLI.hpp>

#include "apps/facescan/commands.h"

int main(int argc, char** argv) {
    using namespace facescan::cli;
    CLI::App app{"facescan: finds upright frontal faces in images"};
    app.require_subcommand(1);
    app.footer("Exit codes: 0 success, 1 some input failed, 2 bad arguments, 3 model or detector set-up failed.");

    ModelOptions modelOptions;
    CLI::App* model = app.add_subcommand("model", "Print what a model file holds");
    model->add_option("FILE", modelOptions.file, "MAT level-4 model file")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (*model) return runModelCommand(modelOptions);
    return kExitUsage;
}
