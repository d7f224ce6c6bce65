// Writes a few valid and slightly damaged model files as the fuzzer's seed
// corpus, into the directory given as the only argument.
#include <cstdio>
#include <string>
#include <vector>

#include "model/mat_writer.h"
#include "model/model_loader.h"

using facescan::MatVariable;

namespace {

std::vector<MatVariable> stage(int k, int nhidden, double scale, double bias) {
    std::vector<double> winput(size_t(nhidden) * 361);
    for (size_t i = 0; i < winput.size(); ++i) winput[i] = scale * double(int(i * 7919 % 255) - 127) / 127.0;
    std::vector<double> whidden(size_t(nhidden), 1.0);
    return {{facescan::stageVariableName(k, "nhidden"), 1, 1, {double(nhidden)}},
            {facescan::stageVariableName(k, "winput"), nhidden, 361, winput},
            {facescan::stageVariableName(k, "whidden"), nhidden, 1, whidden},
            {facescan::stageVariableName(k, "bias"), 1, 1, {bias}}};
}

std::vector<MatVariable> model(int stages, int nhidden) {
    std::vector<MatVariable> variables = {{"fb", 1, 1, {-0.4}}, {"nfullstages", 1, 1, {double(stages)}}};
    for (int k = 1; k <= stages; ++k) {
        for (MatVariable& v : stage(k, nhidden, 0.05 * k, 0.5)) variables.push_back(v);
    }
    return variables;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = facescan::writeMatFile(dir + "/empty-cascade.mat", {{"fb", 1, 1, {-100.0}}, {"nfullstages", 1, 1, {0.0}}});
    ok = facescan::writeMatFile(dir + "/one-stage.mat", model(1, 2)) && ok;
    ok = facescan::writeMatFile(dir + "/six-stages.mat", model(6, 1)) && ok;
    ok = facescan::writeMatFile(dir + "/pass-all.mat",
                                {{"fb", 1, 1, {100.0}}, {"nfullstages", 1, 1, {1.0}}, {"net01_nhidden", 1, 1, {0.0}},
                                 {"net01_bias", 1, 1, {1.0}}}) && ok;
    if (!ok) {
        std::perror("make_fuzz_seeds");
        return 1;
    }
    return 0;
}
